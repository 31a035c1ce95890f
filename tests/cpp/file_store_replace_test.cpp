// Writes put a new file in place of the old one: a failure (a full disk, a name too long, a
// killed writer) never leaves a mixed, cut or changed file, a hard link elsewhere keeps its
// text, a link inside the root stays a link, and readers and listings always see one whole
// version with its own sidecar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/core_error.h"
#include "metadata/sha256.h"
#include "platform/staged_file.h"
#include "platform/unique_fd.h"
#include "storage/file_store.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::run_threads;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;

class FileStoreReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  void write_ok(std::string_view path, std::string_view content, std::optional<LineRange> range = std::nullopt) {
    auto written = store_.write(path, range, content, "tester", "d");
    ASSERT_TRUE(written.has_value()) << path << ": " << format_error(written.error());
  }

  // The stored record of `path` as a listing shows it (exactly one expected).
  FileMetadata listed_record(const std::string& path) {
    auto listing = store_.list(std::nullopt);
    EXPECT_TRUE(listing.has_value());
    FileMetadata found;
    int seen = 0;
    for (const FileMetadata& file : listing->files) {
      if (file.relative_path == path) {
        found = file;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 1) << path;
    return found;
  }

  ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  FileStore store_{root_, ".meta.yaml"};
};

TEST_F(FileStoreReplaceTest, AHardLinkElsewhereKeepsItsTextAndPermissionBitsAreKept) {
  write_raw(scratch_.path() / "outside.txt", "outside\n");
  fs::create_hard_link(scratch_.path() / "outside.txt", root_ / "linked.txt");
  write_ok("linked.txt", "inside\n");
  write_ok("linked.txt", "ranged\n", LineRange{2, 2});
  EXPECT_EQ(slurp(scratch_.path() / "outside.txt"), "outside\n");
  EXPECT_EQ(slurp(root_ / "linked.txt"), "inside\nranged\n");

  write_ok("private.txt", "x");
  fs::permissions(root_ / "private.txt", static_cast<fs::perms>(0640));
  write_ok("private.txt", "y");
  EXPECT_EQ(fs::status(root_ / "private.txt").permissions(), static_cast<fs::perms>(0640));
}

TEST_F(FileStoreReplaceTest, ALinkToAFileInsideStaysALink) {
  write_ok("real/a.txt", "one\n");
  fs::create_symlink("real/a.txt", root_ / "alias.txt");
  fs::create_symlink(root_ / "real/a.txt", root_ / "absolute.txt");
  write_ok("alias.txt", "two\n");
  write_ok("absolute.txt", "three\n", LineRange{2, 2});
  EXPECT_TRUE(fs::is_symlink(root_ / "alias.txt"));
  EXPECT_TRUE(fs::is_symlink(root_ / "absolute.txt"));
  EXPECT_EQ(slurp(root_ / "real/a.txt"), "two\nthree\n");
  EXPECT_EQ(store_.read("alias.txt", std::nullopt).value_or(""), "two\nthree\n");
}

TEST_F(FileStoreReplaceTest, ALastSegmentTooLongForItsSidecarChangesNothing) {
  const std::string name(250, 'n');  // fits as a file name; with ".meta.yaml" it does not
  write_raw(root_ / name, "old");
  for (const std::string& path : {name, "new/dir/" + name}) {
    auto written = store_.write(path, std::nullopt, "new", "u", "d");
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error().kind(), ErrorKind::Io);
    EXPECT_EQ(written.error().io().code(), ENAMETOOLONG);
  }
  EXPECT_EQ(slurp(root_ / name), "old");
  EXPECT_EQ(tree(root_), std::set<std::string>{name});
}

TEST_F(FileStoreReplaceTest, ReadersSeeOneWholeVersionAndEverySidecarMatchesItsText) {
  write_ok("shared.txt", "start\n");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = store_.read("shared.txt", std::nullopt);
      ASSERT_TRUE(text.has_value()) << format_error(text.error());
      if (*text == "start\n") continue;
      ASSERT_FALSE(text->empty());
      EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos) << "a mixed text";
      EXPECT_EQ((text->size() - 1000) % 977, 0u) << "a cut text";
    }
  });
  // A listing during the rewrites finds the file every time.
  std::thread lister([&] {
    while (!stop.load()) {
      auto listing = store_.list(std::nullopt);
      ASSERT_TRUE(listing.has_value());
      EXPECT_EQ(listing->file_count, 1u);
    }
  });
  run_threads(3, [&](int id) {
    for (int round = 0; round < 150; ++round) {
      // Each version is one letter repeated; their lengths differ.
      const std::string text(1000 + 977 * ((id * 7 + round) % 11), static_cast<char>('a' + id));
      auto written = store_.write("shared.txt", std::nullopt, text, "u", "d");
      EXPECT_TRUE(written.has_value()) << format_error(written.error());
    }
  });
  stop = true;
  reader.join();
  lister.join();
  const FileMetadata record = listed_record("shared.txt");
  EXPECT_EQ(record.sha256, sha256_hex(slurp(root_ / "shared.txt")));
  EXPECT_EQ(tree(root_), (std::set<std::string>{"shared.txt", "shared.txt.meta.yaml"}));
}

// A killed writer leaves the old version or the new one, whole, never a mix or a cut file.
TEST_F(FileStoreReplaceTest, AWriterKilledMidWayLeavesOneWholeVersion) {
  constexpr std::size_t kSize = 8 << 20;
  write_ok("big.txt", std::string(kSize, 'a'));
  for (int round = 0; round < 12; ++round) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      for (int version = 0;; ++version) {
        const std::string text(kSize + 4096 * (version % 5), static_cast<char>('b' + version % 20));
        (void)store_.write("big.txt", std::nullopt, text, "u", "d");
      }
    }
    ::usleep(static_cast<useconds_t>(5000 + 7919 * round % 40000));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    const std::string text = slurp(root_ / "big.txt");
    ASSERT_GE(text.size(), kSize) << "round " << round;
    EXPECT_EQ(text.find_first_not_of(text.front()), std::string::npos) << "round " << round << ": mixed";
    if (text.front() != 'a') {
      EXPECT_EQ((text.size() - kSize) / 4096, static_cast<std::size_t>((text.front() - 'b') % 5)) << "round " << round;
    }
  }
  // The store still reads and writes it; a temporary file of a killed writer is never listed.
  EXPECT_TRUE(store_.read("big.txt", std::nullopt).has_value());
  write_ok("big.txt", "small\n");
  EXPECT_EQ(store_.list(std::nullopt)->file_count, 1u);
}

// A full disk (a small tmpfs): neither the data file nor its sidecar changes, and nothing is
// left behind.
TEST_F(FileStoreReplaceTest, AFullDiskChangesNothing) {
  const fs::path small = scratch_.path() / "small";
  fs::create_directories(small);
  if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const FileStore store(small, ".meta.yaml");
  const std::string old_text(1 << 20, 'o');
  ASSERT_TRUE(store.write("a.txt", std::nullopt, old_text, "u", "old").has_value());
  const std::string old_sidecar = slurp(small / "a.txt.meta.yaml");

  auto too_big = store.write("a.txt", std::nullopt, std::string(5 << 20, 'n'), "u", "new");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind(), ErrorKind::Io);
  EXPECT_EQ(too_big.error().io().code(), ENOSPC);
  EXPECT_EQ(store.read("a.txt", std::nullopt).value_or(""), old_text);
  EXPECT_EQ(slurp(small / "a.txt.meta.yaml"), old_sidecar);
  EXPECT_EQ(tree(small), (std::set<std::string>{"a.txt", "a.txt.meta.yaml"}));

  // Fill the disk, then free one page: the new data file fits, its sidecar does not.
  {
    const int filler = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    const off_t size = ::lseek(filler, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(filler, size - 4096), 0);
    ::close(filler);
  }
  auto no_room = store.write("a.txt", std::nullopt, "short new text\n", "u", "new");
  ASSERT_FALSE(no_room.has_value());
  EXPECT_EQ(no_room.error().io().code(), ENOSPC);
  EXPECT_EQ(store.read("a.txt", std::nullopt).value_or(""), old_text);
  EXPECT_EQ(slurp(small / "a.txt.meta.yaml"), old_sidecar);
  EXPECT_EQ(tree(small), (std::set<std::string>{"a.txt", "a.txt.meta.yaml", "filler"}));
  auto listing = store.list(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->file_count, 1u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Both ways of staging a file: under a fresh staging name, and (where the process may name it
// later) without any name. Each places a new name only where none is, replaces an existing one
// whole (the old file kept under the staging name until it is let go or put back), and leaves
// nothing behind when dropped.
TEST(StagedFileTest, PlacesNewNamesReplacesOldOnesUndoesAndLeavesNothingWhenDropped) {
  testing_support::ScratchDir scratch;
  const fs::path dir_path = scratch.path();
  UniqueFd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  for (const bool unnamed : {false, true}) {
    const std::string tag = unnamed ? "unnamed-" : "named-";
    const std::string taken = tag + "taken";
    write_raw(dir_path / taken, "old");
    {
      auto staged = StagedFile::create(dir.get(), taken, nullptr, false, unnamed);
      ASSERT_TRUE(staged.has_value());
      ASSERT_TRUE(staged->write("new").has_value());
      auto placed = staged->place_new();
      ASSERT_TRUE(placed.has_value());
      EXPECT_FALSE(*placed);
      ASSERT_TRUE(staged->exchange_with_target().has_value());
      EXPECT_EQ(slurp(dir_path / taken), "new");
      EXPECT_EQ(slurp(dir_path / staged->staging_name()), "old");
      ASSERT_TRUE(staged->undo_placement().has_value());
    }
    EXPECT_EQ(slurp(dir_path / taken), "old");
    {
      auto staged = StagedFile::create(dir.get(), taken, nullptr, false, unnamed);
      ASSERT_TRUE(staged.has_value());
      ASSERT_TRUE(staged->write("new").has_value());
      ASSERT_TRUE(staged->exchange_with_target().has_value());
      staged->drop_previous();
    }
    EXPECT_EQ(slurp(dir_path / taken), "new");
    {
      struct stat previous {};
      previous.st_mode = S_IFREG | 0600;
      previous.st_uid = ::geteuid();
      previous.st_gid = ::getegid();
      const FileStatus previous_status(previous);
      const FileToReplace old_file{previous_status, -1};
      auto staged = StagedFile::create(dir.get(), tag + "fresh", &old_file, false, unnamed);
      ASSERT_TRUE(staged.has_value());
      ASSERT_TRUE(staged->write("fresh").has_value());
      auto placed = staged->place_new();
      ASSERT_TRUE(placed.has_value() && *placed);
    }
    EXPECT_EQ(slurp(dir_path / (tag + "fresh")), "fresh");
    EXPECT_EQ(fs::status(dir_path / (tag + "fresh")).permissions(), static_cast<fs::perms>(0600));
    {
      auto staged = StagedFile::create(dir.get(), tag + "undone", nullptr, false, unnamed);
      ASSERT_TRUE(staged.has_value());
      ASSERT_TRUE(staged->write("undone").has_value());
      ASSERT_TRUE(staged->place_new().has_value());
      ASSERT_TRUE(staged->undo_placement().has_value());
    }
    {
      auto dropped = StagedFile::create(dir.get(), tag + "dropped", nullptr, false, unnamed);
      ASSERT_TRUE(dropped.has_value());
      ASSERT_TRUE(dropped->write("lost").has_value());
    }
  }
  EXPECT_EQ(tree(dir_path), (std::set<std::string>{"named-fresh", "named-taken", "unnamed-fresh", "unnamed-taken"}));
}

}  // namespace
}  // namespace velmora
