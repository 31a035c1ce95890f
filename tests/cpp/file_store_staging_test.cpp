// The store's staging files: fresh names that no two calls share, no lock waited for but the
// data file's own, nothing standing at a staging-form name disturbs another name, such names are
// refused and left out of listings, and a listing takes a killed writer's leftovers away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error/core_error.h"
#include "metadata/sha256.h"
#include "platform/staging_name.h"
#include "platform/unique_fd.h"
#include "storage/file_store.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::bounded_children;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;

constexpr const char* kSuffix = ".meta.yaml";
constexpr const char* kUserStagingName = ".velmora-a5dbb1755b285de7.tmp";

std::string outcome(const Result<void>& result) { return result ? "" : format_error(result.error()); }

// Runs `calls` on a thread of its own; false where it has not ended within `limit` (the thread
// is then left behind, detached, and the test fails).
bool finishes_within(std::chrono::seconds limit, std::function<void()> calls) {
  std::packaged_task<void()> task(std::move(calls));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

class FileStoreStagingTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  void write_ok(std::string_view path, std::string_view content) {
    auto written = store_.write(path, std::nullopt, content, "tester", "d");
    ASSERT_TRUE(written.has_value()) << path << ": " << format_error(written.error());
  }
  testing_support::ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  FileStore store_{root_, kSuffix};
};

TEST(StagingNameTest, TheFormIsExactAndEachNameFresh) {
  // The "~" form is an earlier build's, for a suffix that the name would otherwise end with.
  for (const char* name :
       {".velmora-0123456789abcdef.tmp", ".velmora-a5dbb1755b285de7.tmp", ".velmora-0123456789abcdef.tmp~"}) {
    EXPECT_TRUE(is_staging_name(name)) << name;
  }
  for (const char* name : {"velmora-0123456789abcdef.tmp", ".velmora-0123456789ABCDEF.tmp",
                           ".velmora-0123456789abcde.tmp", ".velmora-0123456789abcdef0.tmp",
                           ".velmora-0123456789abcdef.tmp~~", ".velmora-0123456789abcdeg.tmp", ".velmora-.tmp", ""}) {
    EXPECT_FALSE(is_staging_name(name)) << name;
  }
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = new_staging_name();
    EXPECT_TRUE(is_staging_name(name)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 1000u);
}

// A staging file is made locked: another open of it cannot lock it without waiting.
TEST(StagingNameTest, AStagingFileIsMadeLockedUnderANewName) {
  testing_support::ScratchDir scratch;
  UniqueFd dir(::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto first = create_staging_file(dir.get(), 0600);
  auto second = create_staging_file(dir.get(), 0600);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->name, second->name);
  UniqueFd other(::open((scratch.path() / first->name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(tree(scratch.path()), (std::set<std::string>{first->name, second->name}));
}

// A sweep removes exactly one thing: a regular file at a staging name that nobody holds locked
// (a hard link of another file loses only that name). A file held locked, a directory, a
// symbolic link and a FIFO stay.
TEST(StagingNameTest, ASweepRemovesOnlyUnlockedRegularFiles) {
  testing_support::ScratchDir scratch;
  const fs::path dir_path = scratch.path();
  UniqueFd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  const std::string leftover = new_staging_name(), held = new_staging_name(), directory = new_staging_name(),
                    link = new_staging_name(), fifo = new_staging_name(), hard_link = new_staging_name();
  write_raw(dir_path / leftover, "left behind");
  write_raw(dir_path / held, "in use");
  UniqueFd holder(::open((dir_path / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  write_raw(dir_path / directory / "inside.txt", "mine");
  write_raw(dir_path / "target.txt", "target");
  fs::create_symlink("target.txt", dir_path / link);
  ASSERT_EQ(::mkfifo((dir_path / fifo).c_str(), 0600), 0);
  fs::create_hard_link(dir_path / "target.txt", dir_path / hard_link);
  for (const std::string& name : {leftover, held, directory, link, fifo, hard_link}) {
    sweep_staging_leftover(dir.get(), name);
  }
  // (tree() shows a symbolic link under its target's name.)
  EXPECT_EQ(tree(dir_path), (std::set<std::string>{held, directory, directory + "/inside.txt", fifo, "target.txt"}));
  EXPECT_TRUE(fs::is_symlink(dir_path / link));
  EXPECT_EQ(slurp(dir_path / held), "in use");
  EXPECT_EQ(slurp(dir_path / "target.txt"), "target");
}

// A listing leaves staging-form names out (a directory of that form is not entered) and takes
// away what a sweep takes away, in every folder it walks.
TEST_F(FileStoreStagingTest, AListingLeavesStagingNamesOutAndSweepsLeftovers) {
  write_ok("a.txt", "a\n");
  write_ok("sub/b.txt", "b\n");
  const std::string leftover = new_staging_name(), directory = new_staging_name(), link = new_staging_name();
  write_raw(root_ / "sub" / leftover, "left behind");
  write_raw(root_ / leftover, "relative_path: x\n");
  // A sidecar inside a staging-form directory: never listed.
  write_raw(root_ / directory / "c.txt", "c\n");
  fs::copy_file(root_ / "a.txt.meta.yaml", root_ / directory / "c.txt.meta.yaml");
  fs::create_symlink("a.txt", root_ / link);
  auto listing = store_.list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  EXPECT_EQ(testing_support::listed_paths(*listing), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(tree(root_), (std::set<std::string>{"a.txt", "a.txt.meta.yaml", "sub", "sub/b.txt", "sub/b.txt.meta.yaml",
                                                directory, directory + "/c.txt", directory + "/c.txt.meta.yaml"}));
  EXPECT_TRUE(fs::is_symlink(root_ / link));
}

// Paths with a component of the staging form are refused as sidecar names are: write and
// list(scope) before touching the file system, read and remove after resolution, whatever
// stands there.
TEST_F(FileStoreStagingTest, StagingFormPathsAreNotFound) {
  write_raw(root_ / "c" / kUserStagingName, "made from outside\n");
  write_raw(root_ / kUserStagingName / "x.txt", "inside\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("c/") + kUserStagingName, std::string("c/") + kUserStagingName},
      {std::string("./c/../c/") + kUserStagingName, std::string("c/") + kUserStagingName},
      {std::string(kUserStagingName) + "/x.txt", std::string(kUserStagingName) + "/x.txt"},
      {"new/.velmora-0000000000000000.tmp/y.txt", "new/.velmora-0000000000000000.tmp/y.txt"},
  };
  for (const auto& [path, normalized] : cases) {
    const std::string expected = "not found: " + normalized;
    auto read = store_.read(path, std::nullopt);
    EXPECT_EQ(read ? std::string("read it") : format_error(read.error()), expected) << path;
    EXPECT_EQ(outcome(store_.write(path, std::nullopt, "x", "u", "d")), expected) << path;
    EXPECT_EQ(outcome(store_.write(path, LineRange{1, 1}, "x", "u", "d")), expected) << path;
    EXPECT_EQ(outcome(store_.remove(path)), expected) << path;
    auto listed = store_.list(std::string_view(path));
    EXPECT_EQ(listed ? std::string("listed it") : format_error(listed.error()), expected) << path;
  }
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_EQ(slurp(root_ / "c" / kUserStagingName), "made from outside\n");
  EXPECT_EQ(slurp(root_ / kUserStagingName / "x.txt"), "inside\n");
  // A name whose sidecar would have the staging form, with a suffix that makes it so.
  FileStore tmp_suffixed(root_, ".tmp");
  EXPECT_EQ(outcome(tmp_suffixed.write(".velmora-0123456789abcdef", std::nullopt, "x", "u", "d")),
            "not found: .velmora-0123456789abcdef");
}

// Whatever stands at a staging-form name beside a stored file (a user's file, a directory, a
// symbolic link, a hard link of the data file itself) makes no write, ranged write or remove of
// the stored file fail, hang or touch it.
TEST_F(FileStoreStagingTest, NothingAtAStagingNameDisturbsAnotherName) {
  for (const char* kind : {"file", "directory", "symlink", "hard link of the data file"}) {
    SCOPED_TRACE(kind);
    const std::string what = kind;
    fs::remove_all(root_);
    fs::create_directories(root_);
    write_ok("notes/a.txt", "start\n");
    std::vector<fs::path> outside;
    for (const std::string& name : {std::string(kUserStagingName), new_staging_name()}) {
      const fs::path at = root_ / "notes" / name;
      if (what == "file") write_raw(at, "precious\n");
      if (what == "directory") write_raw(at / "x", "precious\n");
      if (what == "symlink") fs::create_symlink("a.txt", at);
      if (what == "hard link of the data file") fs::create_hard_link(root_ / "notes/a.txt", at);
      outside.push_back(at);
    }
    auto identity = [](const fs::path& path) {
      struct stat info {};
      ::lstat(path.c_str(), &info);
      return std::to_string(info.st_ino) + ":" + std::to_string(info.st_mode);
    };
    std::vector<std::string> before;
    for (const fs::path& at : outside) before.push_back(identity(at));
    const std::string result = bounded_children(1, std::chrono::seconds(20), [&](int) {
      std::string outcomes;
      for (int round = 0; round < 3; ++round) {
        outcomes += outcome(store_.write("notes/a.txt", std::nullopt, "whole\n", "u", "d")) + "|";
        outcomes += outcome(store_.write("notes/a.txt", LineRange{2, 2}, "second\n", "u", "d")) + "|";
        outcomes += outcome(store_.remove("notes/a.txt")) + "|";
        outcomes += outcome(store_.write("notes/a.txt", LineRange{1, 1}, "new\n", "u", "d")) + "|";
      }
      return outcomes;
    });
    EXPECT_EQ(result, "||||||||||||");
    EXPECT_EQ(slurp(root_ / "notes/a.txt"), "new\n");
    for (std::size_t i = 0; i < outside.size(); ++i) {
      EXPECT_EQ(identity(outside[i]), before[i]) << outside[i];
      std::string expected_text = what == "hard link of the data file" ? "start\n" : "precious\n";
      if (what == "file" || what == "hard link of the data file") {
        EXPECT_EQ(slurp(outside[i]), expected_text);
      } else if (what == "directory") {
        EXPECT_EQ(slurp(outside[i] / "x"), expected_text);
      }
    }
  }
}

// Two names whose 64-bit FNV-1a values collide (so did their sidecars' names), written at once
// by many processes and threads: every call ends, and each name reads back its own text.
TEST_F(FileStoreStagingTest, NamesWithCollidingHashesWriteAtOnce) {
  const std::vector<std::string> names = {"c/ce7dd112e94b22f7", "c/82ebe009d977e913", "c/a0ea9a40c9487867",
                                          "c/57d8f025f3d10acf"};
  for (const std::string& name : names) write_ok(name, name + "\n");
  const std::string failures = bounded_children(8, std::chrono::seconds(120), [&](int p) {
    std::atomic<int> failed{0};
    std::string first_failure;
    std::mutex mutex;
    testing_support::run_threads(4, [&](int t) {
      for (int i = 0; i < 40; ++i) {
        const std::string& name = names[(p + t + i) % names.size()];
        const std::string text = name + "\nby " + std::to_string(p) + "." + std::to_string(t) + "\n";
        auto written = store_.write(name, std::nullopt, text, "u", "d");
        auto read = store_.read(name, std::nullopt);
        std::string problem;
        if (!written) problem = "write " + name + ": " + format_error(written.error());
        if (!read) problem = "read " + name + ": " + format_error(read.error());
        if (read && !read->starts_with(name + "\n")) problem = "read " + name + " gave " + *read;
        if (!problem.empty()) {
          std::lock_guard lock(mutex);
          if (failed.fetch_add(1) == 0) first_failure = problem + "\n";
        }
      }
    });
    return first_failure;
  });
  EXPECT_EQ(failures, "");
  auto listing = store_.list(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->file_count, names.size());
  for (const FileMetadata& record : listing->files) {
    EXPECT_EQ(record.sha256, sha256_hex(slurp(root_ / record.relative_path))) << record.relative_path;
  }
}

// A peer process holding a shared or an exclusive lock on a sidecar for ten seconds holds up no
// write or read of its file.
TEST_F(FileStoreStagingTest, APeersLockOnASidecarHoldsUpNothing) {
  write_ok("x.txt", "one\n");
  for (const int mode : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(mode == LOCK_SH ? "shared" : "exclusive");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
      const int fd = ::open((root_ / "x.txt.meta.yaml").c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, mode) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::sleep(10);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::string outcomes;
    const bool finished = finishes_within(std::chrono::seconds(3), [&] {
      outcomes += outcome(store_.write("x.txt", std::nullopt, "two\n", "u", "d")) + "|";
      outcomes += outcome(store_.write("x.txt", LineRange{2, 2}, "three\n", "u", "d")) + "|";
      auto read = store_.read("x.txt", std::nullopt);
      outcomes += read ? *read : format_error(read.error());
    });
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    ASSERT_TRUE(finished) << "a peer's lock on the sidecar held up a write or read";
    EXPECT_EQ(outcomes, "||two\nthree\n");
  }
}

// Processes and threads writing, range-writing and removing one name, or three, at once: no call
// fails, no read returns a text that no writer wrote, and once all is quiet no sidecar is left
// without its data file.
TEST_F(FileStoreStagingTest, WritesRangedWritesAndRemovesOfOneNameNeverFail) {
  for (const int name_count : {1, 3}) {
    SCOPED_TRACE(std::to_string(name_count) + " names");
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failures = bounded_children(6, std::chrono::seconds(120), [&](int p) {
      std::mutex mutex;
      std::string failures;
      const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      testing_support::run_threads(4, [&](int t) {
        auto note = [&](const std::string& what) {
          std::lock_guard lock(mutex);
          if (failures.size() < 2000) failures += what + "\n";
        };
        for (int i = 0; std::chrono::steady_clock::now() < stop_at; ++i) {
          const std::string name = "r/n" + std::to_string((p + t + i) % name_count) + ".txt";
          const std::string line = "line " + std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i);
          Result<void> done;
          switch ((p + t * 3 + i) % 4) {
            case 0:
              done = store_.write(name, std::nullopt, line + "\n" + line + "\n", "u", "d");
              break;
            case 1:
              done = store_.write(name, LineRange{2, 2}, line + "\n", "u", "d");
              break;
            case 2:
              done = store_.remove(name);
              if (!done && done.error().kind() == ErrorKind::NotFound) done = {};
              break;
            default: {
              auto read = store_.read(name, std::nullopt);
              if (!read && read.error().kind() != ErrorKind::NotFound) note("read: " + format_error(read.error()));
              if (read) {
                // Every line is one that some writer wrote.
                std::size_t at = 0;
                while (at < read->size()) {
                  std::size_t feed = read->find('\n', at);
                  if (feed == std::string::npos) feed = read->size();
                  if (!read->substr(at, feed - at).starts_with("line ")) note("read a text nobody wrote: " + *read);
                  at = feed + 1;
                }
              }
            }
          }
          if (!done) note(name + ": " + format_error(done.error()));
        }
      });
      return failures;
    });
    EXPECT_EQ(failures, "");
    for (const std::string& entry : tree(root_)) {
      if (entry.ends_with(kSuffix)) {
        EXPECT_TRUE(fs::exists(root_ / entry.substr(0, entry.size() - std::string(kSuffix).size())))
            << "a sidecar without its data file: " << entry;
      }
      EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
    }
  }
}

// A remove whose sidecar's name holds a directory (or nothing) removes the data file and
// touches nothing else.
TEST_F(FileStoreStagingTest, ARemoveWithADirectoryAtTheSidecarsNameRemovesTheDataFile) {
  write_ok("a.txt", "a\n");
  fs::remove(root_ / "a.txt.meta.yaml");
  write_raw(root_ / "a.txt.meta.yaml" / "inside", "kept\n");
  EXPECT_EQ(outcome(store_.remove("a.txt")), "");
  EXPECT_EQ(tree(root_), (std::set<std::string>{"a.txt.meta.yaml", "a.txt.meta.yaml/inside"}));
  write_raw(root_ / "b.txt", "b\n");
  EXPECT_EQ(outcome(store_.remove("b.txt")), "");
  EXPECT_EQ(tree(root_), (std::set<std::string>{"a.txt.meta.yaml", "a.txt.meta.yaml/inside"}));
}

// The old file's extended attributes go to the new data file and the new sidecar.
TEST_F(FileStoreStagingTest, AWriteKeepsExtendedAttributes) {
  write_ok("a.txt", "a\n");
  for (const char* name : {"a.txt", "a.txt.meta.yaml"}) {
    if (::setxattr((root_ / name).c_str(), "user.x", "kept", 4, 0) != 0) {
      GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    }
  }
  write_ok("a.txt", "b\n");
  ASSERT_TRUE(store_.write("a.txt", LineRange{2, 2}, "c\n", "u", "d").has_value());
  for (const char* name : {"a.txt", "a.txt.meta.yaml"}) {
    char value[16] = {};
    EXPECT_EQ(::getxattr((root_ / name).c_str(), "user.x", value, sizeof value), 4) << name;
    EXPECT_EQ(std::string(value), "kept") << name;
  }
}

// Near a full disk, a write that finds no space while replaced files wait for the closer lets it
// finish and tries once more: back-to-back overwrites of a file of more than a third of the disk
// all succeed.
TEST_F(FileStoreStagingTest, AFullDiskWaitsForReplacedFilesToBeFreed) {
  const fs::path mount_point = scratch_.path() / "small";
  fs::create_directories(mount_point);
  if (::geteuid() != 0 || ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  FileStore small(mount_point, kSuffix);
  std::string failures;
  const std::string big(std::size_t{6} * 1024 * 1024, 'x');
  for (int i = 0; i < 60; ++i) {
    auto written = small.write("big.txt", std::nullopt, big, "u", "d");
    if (!written) failures += format_error(written.error()) + "\n";
  }
  wait_for_deferred_closes();
  ::umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace velmora
