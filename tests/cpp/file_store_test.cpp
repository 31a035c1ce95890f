#include "storage/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error/core_error.h"
#include "metadata/sidecar.h"
#include "platform/deferred_close.h"
#include "platform/file_lock.h"
#include "platform/fork_private_fd.h"
#include "storage/file_store_write.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing_support::listed_paths;
using testing_support::run_threads;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;

namespace fs = std::filesystem;

constexpr const char* kSuffix = ".meta.yaml";

// A sidecar's record as the store wrote it, and a record written where a test wants one.
std::optional<FileMetadata> read_record(const fs::path& path) {
  auto record = deserialize_metadata(slurp(path));
  if (!record) return std::nullopt;
  return std::move(*record);
}

void write_record(const FileMetadata& record, const fs::path& path) { write_raw(path, *serialize_metadata(record)); }

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "data";
    outside_ = scratch_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  void write_ok(std::string_view path, std::string_view content, std::optional<LineRange> range = std::nullopt) {
    auto result = store_.write(path, range, content, "tester", "a file");
    ASSERT_TRUE(result.has_value()) << path << ": " << format_error(result.error());
  }

  std::string read_ok(std::string_view path) {
    auto result = store_.read(path, std::nullopt);
    EXPECT_TRUE(result.has_value()) << path << ": " << format_error(result.error());
    return result.value_or("");
  }

  FileListing list_ok(std::optional<std::string_view> scope = std::nullopt) {
    auto result = store_.list(scope);
    EXPECT_TRUE(result.has_value()) << format_error(result.error());
    return result.value_or(FileListing{});
  }

  template <typename T>
  static void expect_error(const Result<T>& result, ErrorKind kind, const std::string& display) {
    ASSERT_FALSE(result.has_value()) << "expected: " << display;
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(format_error(result.error()), display);
  }

  ScratchDir scratch_;
  fs::path root_;
  fs::path outside_;
  FileStore store_{scratch_.path() / "data", kSuffix};
};

// A child made by fork() while a call holds a file's lock (another thread's os.fork(), a
// fork-start worker pool) must not keep the lock for its whole life.
TEST(WholeFileLockTest, AChildMadeByForkDoesNotKeepTheLock) {
  ScratchDir dir;
  const fs::path file = dir.path() / "a.txt";
  write_raw(file, "x");
  for (LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
    ForkPrivateFd handle = ForkPrivateFd::open([&] { return ::open(file.c_str(), O_RDWR | O_CLOEXEC); });
    ASSERT_TRUE(handle.valid());
    ASSERT_TRUE(lock_whole_file(handle.get(), mode).has_value());
    const pid_t child = ::fork();
    if (child == 0) {
      ::sleep(30);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    handle.reset();
    // The child lets go of it as soon as it runs (its fork handler closes the description).
    UniqueFd other(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int locked = -1;
    while ((locked = ::flock(other.get(), LOCK_EX | LOCK_NB)) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(locked, 0) << "the child made by fork() kept the lock";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// Children made by fork() that sleep until they are killed: they stand for another thread's
// os.fork() or a fork-start worker pool.
class SleepingChildren {
 public:
  SleepingChildren() = default;
  SleepingChildren(const SleepingChildren&) = delete;
  SleepingChildren& operator=(const SleepingChildren&) = delete;
  ~SleepingChildren() { kill_all(); }

  void fork_one() {
    const pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    children_.push_back(child);
  }
  void kill_all() {
    for (pid_t child : children_) ::kill(child, SIGKILL);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
    children_.clear();
  }

 private:
  std::vector<pid_t> children_;
};

// Runs `calls` on a thread of its own and reports whether they finished within a generous
// time. Should they hang (a lock kept by a child), the children are killed so they end.
bool finishes_while_children_live(SleepingChildren& children, const std::function<void()>& calls) {
  std::packaged_task<void()> task(calls);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) children.kill_all();
  runner.join();
  return finished;
}

// A child made by fork() while a write holds its staged files (the new data file, locked, is in
// place and its sidecar staged; the old data file waits under a staging name) must hold up
// none of the later calls on that name.
TEST_F(FileStoreTest, AChildMadeByForkDuringAWriteHoldsUpNoLaterCall) {
  SleepingChildren children;
  const WriteFaults fork_at_placement{[&] {
    children.fork_one();
    return std::optional<IoError>();
  }};
  for (const char* content : {"new file\n", "replaced\n"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(
        write_stored_file(store_, "a.txt", std::nullopt, content, "tester", "a file", fork_at_placement).has_value());
    const bool finished = finishes_while_children_live(children, [&] {
      EXPECT_EQ(read_ok("a.txt"), content);
      write_ok("a.txt", content);
      write_ok("a.txt", "x\n", LineRange{1, 1});
      EXPECT_EQ(read_ok("a.txt"), "x\n");
      write_ok("a.txt", content);
    });
    EXPECT_TRUE(finished) << "a child made by fork() held up a later call";
  }
  const bool finished = finishes_while_children_live(children, [&] {
    ASSERT_TRUE(store_.remove("a.txt").has_value());
    write_ok("a.txt", "again\n");
    EXPECT_EQ(read_ok("a.txt"), "again\n");
  });
  EXPECT_TRUE(finished) << "a child made by fork() held up a later call";
  EXPECT_EQ(tree(root_), (std::set<std::string>{"a.txt", "a.txt.meta.yaml"}));
}

// Children made by fork() at any moment while writes, reads and removes of one name go on
// (each may come in the middle of an open, a lock, a placement or a remove) hold up none of
// the calls that follow.
TEST_F(FileStoreTest, ChildrenMadeByForkAtAnyMomentHoldUpNoLaterCall) {
  SleepingChildren children;
  std::atomic<bool> stop{false};
  std::promise<void> stopped;
  std::thread worker([&] {
    for (int round = 0; !stop.load(); ++round) {
      write_ok("b.txt", round % 2 == 0 ? "one\n" : "two\n");
      (void)store_.read("b.txt", std::nullopt);
      if (round % 3 == 0) {
        EXPECT_TRUE(store_.remove("b.txt").has_value());
      }
    }
    write_ok("b.txt", "last\n");
    EXPECT_EQ(read_ok("b.txt"), "last\n");
    EXPECT_TRUE(store_.remove("b.txt").has_value());
    stopped.set_value();
  });
  for (int i = 0; i < 40; ++i) {
    children.fork_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  const bool finished = stopped.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) children.kill_all();
  worker.join();
  EXPECT_TRUE(finished) << "a child made by fork() held up a later call";
  EXPECT_TRUE(tree(root_).empty());
}

// The descriptors of replaced files are closed off the caller's path, but closed all the same:
// none is left open once the closer has run, and a file never waits for them.
TEST_F(FileStoreTest, ReplacedFilesAreClosedOnceTheCloserHasRun) {
  write_ok("c.txt", "first\n");
  wait_for_deferred_closes();
  const std::size_t registered = fork_private_fd_count();
  for (int round = 0; round < 3 * static_cast<int>(kDeferredCloseQueue); ++round) {
    write_ok("c.txt", "round " + std::to_string(round) + "\n");
    if (round % 2 == 0) write_ok("c.txt", "x\n", LineRange{1, 1});
    EXPECT_EQ(read_ok("c.txt"), round % 2 == 0 ? "x\n" : "round " + std::to_string(round) + "\n");
  }
  wait_for_deferred_closes();
  EXPECT_EQ(fork_private_fd_count(), registered);
  EXPECT_EQ(tree(root_), (std::set<std::string>{"c.txt", "c.txt.meta.yaml"}));
}

// A write keeps the data file's and the sidecar's permission bits whatever the umask, and gives
// the new files no bit that the old ones lacked.
TEST_F(FileStoreTest, AWriteKeepsThePermissionBitsUnderEveryUmask) {
  struct Case {
    mode_t umask;
    mode_t data;
    mode_t sidecar;
  };
  const Case cases[] = {{022, 0644, 0644}, {022, 0640, 0600}, {077, 0644, 0664}, {077, 0600, 0640},
                        {002, 0604, 0666}, {0, 0755, 0444},   {022, 0400, 0600}, {077, 0777, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " data " << c.data << " sidecar "
                                    << c.sidecar);
    // Only root may write a data file that its owner may not write (the lock asks for writing).
    if (::geteuid() != 0 && (c.data & S_IWUSR) == 0) continue;
    write_ok("m.txt", "old\n");
    fs::permissions(root_ / "m.txt", static_cast<fs::perms>(c.data));
    fs::permissions(root_ / "m.txt.meta.yaml", static_cast<fs::perms>(c.sidecar));
    const mode_t saved = ::umask(c.umask);
    auto written = store_.write("m.txt", std::nullopt, "new\n", "tester", "a file");
    auto ranged = store_.write("m.txt", LineRange{1, 1}, "newer\n", "tester", "a file");
    ::umask(saved);
    ASSERT_TRUE(written.has_value()) << format_error(written.error());
    ASSERT_TRUE(ranged.has_value()) << format_error(ranged.error());
    struct stat data, sidecar;
    ASSERT_EQ(::stat((root_ / "m.txt").c_str(), &data), 0);
    ASSERT_EQ(::stat((root_ / "m.txt.meta.yaml").c_str(), &sidecar), 0);
    EXPECT_EQ(data.st_mode & 07777, c.data);
    EXPECT_EQ(sidecar.st_mode & 07777, c.sidecar);
    EXPECT_EQ(slurp(root_ / "m.txt"), "newer\n");
    ASSERT_TRUE(store_.remove("m.txt").has_value());
  }
}

// A file that was put there without a sidecar is written as any existing file: its bits kept, a
// hard link of it keeping the old text, a link inside the root leading to it followed.
TEST_F(FileStoreTest, AFileWithoutASidecarIsWrittenAsAnExistingFile) {
  write_raw(root_ / "bare.txt", "old\n");
  fs::permissions(root_ / "bare.txt", static_cast<fs::perms>(0640));
  ASSERT_EQ(::link((root_ / "bare.txt").c_str(), (root_ / "other.txt").c_str()), 0);
  fs::create_symlink("bare.txt", root_ / "link.txt");
  write_ok("bare.txt", "new\n");
  struct stat info;
  ASSERT_EQ(::stat((root_ / "bare.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(root_ / "bare.txt"), "new\n");
  EXPECT_EQ(slurp(root_ / "other.txt"), "old\n");
  write_ok("link.txt", "through the link\n");
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(slurp(root_ / "bare.txt"), "through the link\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"bare.txt", "bare.txt.meta.yaml", "link.txt", "link.txt.meta.yaml", "other.txt"}));
}

TEST_F(FileStoreTest, WriteReadListRoundTrip) {
  write_ok("notes/a.txt", "hello\nworld\n");
  EXPECT_TRUE(fs::is_directory(root_ / "notes"));
  EXPECT_EQ(slurp(root_ / "notes/a.txt"), "hello\nworld\n");
  EXPECT_TRUE(fs::is_regular_file(root_ / "notes/a.txt.meta.yaml"));
  EXPECT_EQ(read_ok("notes/a.txt"), "hello\nworld\n");
  EXPECT_EQ(read_ok("/notes/./x/../a.txt"), "hello\nworld\n");

  FileListing listing = list_ok();
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].relative_path, "notes/a.txt");
  EXPECT_EQ(listing.files[0].created_by, "tester");
  EXPECT_EQ(listing.files[0].desc, "a file");
  EXPECT_EQ(listing.files[0].size_bytes, 12u);
  EXPECT_EQ(listing.file_count, 1u);
  EXPECT_EQ(listing.total_size_bytes, 12u);
  EXPECT_FALSE(listing.scope.has_value());
}

TEST_F(FileStoreTest, ReadSelectsRanges) {
  write_ok("a.txt", "1\n2\n3\n4\n");
  auto result = store_.read("a.txt", std::vector<LineRange>{{1, 1}, {3, 9}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "1\n3\n4\n");
}

TEST_F(FileStoreTest, WritesReplaceTheWholeContent) {
  struct Case {
    std::string before;
    std::optional<LineRange> range;
    std::string content;
    std::string after;
  };
  const Case cases[] = {
      {"a long old text\nwith lines\n", std::nullopt, "short", "short"},
      {"a\nb\nc\n", LineRange{2, 2}, "X\n", "a\nX\nc\n"},
      {"a\nb\nc\n", LineRange{1, 9}, "", ""},
      {"a\nb\n", LineRange{10, 10}, "z\n", "a\nb\nz\n"},
      {"x\n", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    write_ok("f.txt", c.before);
    write_ok("f.txt", c.content, c.range);
    EXPECT_EQ(slurp(root_ / "f.txt"), c.after);
    auto listing = list_ok();
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.files[0].size_bytes, c.after.size());
  }
}

TEST_F(FileStoreTest, RangedWriteToAMissingFileStoresTheContentAlone) {
  write_ok("new/file.txt", "only\n", LineRange{5, 7});
  EXPECT_EQ(read_ok("new/file.txt"), "only\n");
}

TEST_F(FileStoreTest, EachOperationCanonicalisesTheRootAnew) {
  // The store keeps nothing between calls: a root link re-pointed between two operations
  // leads the next one to the new directory, whole (data file, sidecar and checks alike).
  const fs::path second = scratch_.path() / "second";
  fs::create_directories(second);
  const fs::path root_link = scratch_.path() / "root-link";
  fs::create_directory_symlink(root_, root_link);
  const FileStore linked(root_link, kSuffix);
  ASSERT_TRUE(linked.write("a.txt", std::nullopt, "first", "tester", "d").has_value());

  fs::remove(root_link);
  fs::create_directory_symlink(second, root_link);
  expect_error(linked.read("a.txt", std::nullopt), ErrorKind::NotFound, "not found: a.txt");
  ASSERT_TRUE(linked.write("a.txt", std::nullopt, "second", "tester", "d").has_value());
  EXPECT_EQ(slurp(second / "a.txt"), "second");
  EXPECT_TRUE(fs::is_regular_file(second / "a.txt.meta.yaml"));
  EXPECT_EQ(slurp(root_ / "a.txt"), "first");
  ASSERT_TRUE(linked.remove("a.txt").has_value());
  EXPECT_FALSE(fs::exists(second / "a.txt.meta.yaml"));
  EXPECT_TRUE(fs::exists(root_ / "a.txt.meta.yaml"));
}

TEST_F(FileStoreTest, EmptyContentStoresAnEmptyFile) {
  write_ok("empty.txt", "");
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);
  EXPECT_EQ(read_ok("empty.txt"), "");
  EXPECT_EQ(list_ok().files.at(0).size_bytes, 0u);
}

TEST_F(FileStoreTest, SidecarNamesAreNotStoredFiles) {
  write_ok("a.txt", "x");
  expect_error(store_.read("a.txt.meta.yaml", std::nullopt), ErrorKind::NotFound, "not found: a.txt.meta.yaml");
  expect_error(store_.remove("./a.txt.meta.yaml"), ErrorKind::NotFound, "not found: a.txt.meta.yaml");
  expect_error(store_.write("a.txt.meta.yaml", std::nullopt, "y", "u", "d"), ErrorKind::NotFound,
               "not found: a.txt.meta.yaml");
  EXPECT_TRUE(fs::exists(root_ / "a.txt.meta.yaml"));

  // write and list refuse before touching the file system: even a missing root is no Io.
  FileStore missing_root(scratch_.path() / "missing", kSuffix);
  expect_error(missing_root.write("x.meta.yaml", std::nullopt, "y", "u", "d"), ErrorKind::NotFound,
               "not found: x.meta.yaml");
  expect_error(missing_root.list("docs/x.meta.yaml"), ErrorKind::NotFound, "not found: docs/x.meta.yaml");

  // read and remove resolve first: an escaping sidecar name is a PathEscape.
  fs::create_directory_symlink(outside_, root_ / "out");
  write_raw(outside_ / "s.meta.yaml", "x");
  const std::string escape = "path escapes workspace: " + (root_ / "out/s.meta.yaml").string();
  expect_error(store_.read("out/s.meta.yaml", std::nullopt), ErrorKind::PathEscape, escape);
  expect_error(store_.remove("out/s.meta.yaml"), ErrorKind::PathEscape, escape);
}

TEST_F(FileStoreTest, MissingFilesAndDirectories) {
  fs::create_directories(root_ / "dir");
  expect_error(store_.read("missing.txt", std::nullopt), ErrorKind::NotFound, "not found: missing.txt");
  expect_error(store_.remove("missing.txt"), ErrorKind::NotFound, "not found: missing.txt");
  expect_error(store_.read("dir", std::nullopt), ErrorKind::NotFound, "not found: dir");
  expect_error(store_.remove("dir/"), ErrorKind::NotFound, "not found: dir");
  expect_error(store_.read("", std::nullopt), ErrorKind::NotFound, "not found: ");

  expect_error(store_.write("dir", std::nullopt, "x", "u", "d"), ErrorKind::Io,
               "io error: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(root_ / "dir.meta.yaml"));

  // A regular file where a directory is needed: it stands where the directory would be made.
  write_ok("plain.txt", "x");
  expect_error(store_.write("plain.txt/child.txt", std::nullopt, "x", "u", "d"), ErrorKind::Io,
               "io error: File exists (os error 17)");
}

TEST_F(FileStoreTest, EscapesAreRefused) {
  fs::create_directory_symlink(outside_, root_ / "out");
  write_raw(outside_ / "secret.txt", "secret");
  const std::string secret = "path escapes workspace: " + (root_ / "out/secret.txt").string();
  expect_error(store_.read("out/secret.txt", std::nullopt), ErrorKind::PathEscape, secret);
  expect_error(store_.write("out/secret.txt", std::nullopt, "x", "u", "d"), ErrorKind::PathEscape, secret);
  expect_error(store_.remove("out/secret.txt"), ErrorKind::PathEscape, secret);
  expect_error(store_.write("out/new.txt", std::nullopt, "x", "u", "d"), ErrorKind::PathEscape,
               "path escapes workspace: " + (root_ / "out/new.txt").string());
  expect_error(store_.list("out"), ErrorKind::PathEscape, "path escapes workspace: " + (root_ / "out").string());
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(tree(outside_), std::set<std::string>{"secret.txt"});
}

TEST_F(FileStoreTest, ReadOfBytesThatAreNotUtf8IsAnIoError) {
  write_ok("bin.txt", "x");
  write_raw(root_ / "bin.txt", "ok\xFF\xFE");
  expect_error(store_.read("bin.txt", std::nullopt), ErrorKind::Io, "io error: stream did not contain valid UTF-8");
  // A caller that decodes the text strictly itself gets a whole read's bytes as stored; a
  // ranged read still checks them, since the ranges are cut from text.
  auto unchecked = store_.read("bin.txt", std::nullopt, Utf8Check::ByCaller);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ(*unchecked, "ok\xFF\xFE");
  expect_error(store_.read("bin.txt", std::vector<LineRange>{LineRange{1, 1}}, Utf8Check::ByCaller), ErrorKind::Io,
               "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(format_error(stored_text_not_utf8()), "io error: stream did not contain valid UTF-8");
  // A ranged write reads the text back and fails the same way, leaving the file as it was.
  expect_error(store_.write("bin.txt", LineRange{1, 1}, "y", "u", "d"), ErrorKind::Io,
               "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(root_ / "bin.txt"), "ok\xFF\xFE");
}

TEST_F(FileStoreTest, ReadsALargeFileWhole) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + " \xC3\xA9\n";
  write_ok("big.txt", big);
  EXPECT_EQ(read_ok("big.txt"), big);
}

TEST_F(FileStoreTest, RemoveDeletesTheFileAndItsSidecarButKeepsDirectories) {
  write_ok("d/a.txt", "x");
  ASSERT_TRUE(store_.remove("d/a.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "d/a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "d/a.txt.meta.yaml"));
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
  EXPECT_TRUE(list_ok().files.empty());
  expect_error(store_.remove("d/a.txt"), ErrorKind::NotFound, "not found: d/a.txt");
}

TEST_F(FileStoreTest, RemoveOfAFileWithoutSidecarSucceeds) {
  write_raw(root_ / "bare.txt", "x");
  EXPECT_TRUE(store_.remove("bare.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "bare.txt"));
}

TEST_F(FileStoreTest, RemoveWhoseSidecarResolvesOutsideDeletesNothing) {
  write_raw(root_ / "a.txt", "keep");
  write_raw(outside_ / "elsewhere.meta.yaml", "x");
  fs::create_symlink(outside_ / "elsewhere.meta.yaml", root_ / "a.txt.meta.yaml");
  expect_error(store_.remove("a.txt"), ErrorKind::PathEscape,
               "path escapes workspace: " + (root_ / "a.txt.meta.yaml").string());
  EXPECT_EQ(slurp(root_ / "a.txt"), "keep");
  EXPECT_TRUE(fs::exists(outside_ / "elsewhere.meta.yaml"));
}

TEST_F(FileStoreTest, RacingRemovesDeleteOnceAndCreateNothing) {
  for (int round = 0; round < 100; ++round) {
    write_ok("r.txt", "x");
    std::atomic<int> removed{0};
    run_threads(3, [&](int) {
      auto result = store_.remove("r.txt");
      if (result) {
        ++removed;
      } else {
        EXPECT_EQ(result.error().kind(), ErrorKind::NotFound) << format_error(result.error());
      }
    });
    ASSERT_EQ(removed.load(), 1) << "round " << round;
    ASSERT_TRUE(tree(root_).empty()) << "round " << round;
  }
}

TEST_F(FileStoreTest, OrphanSidecarIsListedButCannotBeRemoved) {
  write_ok("a.txt", "abc");
  fs::remove(root_ / "a.txt");
  FileListing listing = list_ok();
  ASSERT_EQ(listed_paths(listing), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(listing.total_size_bytes, 3u);  // the stored size, not the disk's
  expect_error(store_.remove("a.txt"), ErrorKind::NotFound, "not found: a.txt");
}

// Names of the store's staging form hold files being written or leftovers, never stored files:
// a listing leaves them out, files and directories alike, even where they end with the
// metadata suffix.
TEST_F(FileStoreTest, ListingsLeaveOutStagingNames) {
  write_ok("a.txt", "abc");
  const std::string sidecar = slurp(root_ / "a.txt.meta.yaml");
  write_raw(root_ / ".velmora-0123456789abcdef.tmp" / "a.txt.meta.yaml", sidecar);
  write_raw(root_ / "sub" / ".velmora-fedcba9876543210.tmp~" / "a.txt.meta.yaml", sidecar);
  // Not of the form: listed.
  write_raw(root_ / "sub" / ".velmora-fedcba987654321.tmp" / "a.txt.meta.yaml", sidecar);
  EXPECT_EQ(listed_paths(list_ok()), (std::vector<std::string>{"a.txt", "a.txt"}));

  FileStore tmp_suffix(root_, ".tmp");
  ASSERT_TRUE(tmp_suffix.write("b", std::nullopt, "b", "u", "d").has_value());
  write_raw(root_ / ".velmora-00000000000000aa.tmp", slurp(root_ / "b.tmp"));
  auto listing = tmp_suffix.list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  EXPECT_EQ(listed_paths(*listing), std::vector<std::string>{"b"});
}

TEST_F(FileStoreTest, ListingSortsByBytes) {
  for (const char* path : {"ab", "a/b", "a.txt", "A.txt", "B/x", "\xC3\xA9.txt", "z"}) write_ok(path, "x");
  // A record stored as "a" (a prefix of the others) comes before them.
  auto record = read_record(root_ / "ab.meta.yaml");
  ASSERT_TRUE(record.has_value());
  record->relative_path = "a";
  write_record(*record, root_ / "B/prefix.meta.yaml");
  EXPECT_EQ(listed_paths(list_ok()),
            (std::vector<std::string>{"A.txt", "B/x", "a", "a.txt", "a/b", "ab", "z", "\xC3\xA9.txt"}));
}

TEST_F(FileStoreTest, ListingReadsStoredPathsAndSkipsDamagedSidecars) {
  write_ok("docs/a.txt", "aaa");
  write_ok("other/b.txt", "bb");
  // A copy elsewhere lists under the path stored inside it, and the scope tests that path.
  fs::copy_file(root_ / "docs/a.txt.meta.yaml", root_ / "other/copy.txt.meta.yaml");
  write_raw(root_ / "other/bad.txt.meta.yaml", "relative_path: [unclosed");
  write_raw(root_ / "other/partial.txt.meta.yaml", "relative_path: partial.txt\n");
  write_raw(root_ / "other/not-a-sidecar.yaml", "relative_path: x\n");

  FileListing all = list_ok();
  EXPECT_EQ(listed_paths(all), (std::vector<std::string>{"docs/a.txt", "docs/a.txt", "other/b.txt"}));
  EXPECT_EQ(all.file_count, 3u);
  EXPECT_EQ(all.total_size_bytes, 8u);

  // Scope "other" starts the walk there but keeps only records stored under other/.
  FileListing other = list_ok("other");
  EXPECT_EQ(listed_paths(other), std::vector<std::string>{"other/b.txt"});
  EXPECT_EQ(other.scope, "other");
  // Scope "docs" walks docs only, so the copy under other/ is not seen.
  FileListing docs = list_ok("/docs/");
  EXPECT_EQ(listed_paths(docs), std::vector<std::string>{"docs/a.txt"});
  EXPECT_EQ(docs.scope, "docs");
  EXPECT_EQ(docs.total_size_bytes, 3u);
}

TEST_F(FileStoreTest, ScopeFilterMatchesTheScopeItselfAndWholeSegments) {
  write_ok("docs/in.txt", "i");
  write_ok("docs2/x.txt", "x");
  // Sidecars inside docs/ that store paths around the scope.
  auto record = read_record(root_ / "docs/in.txt.meta.yaml");
  ASSERT_TRUE(record.has_value());
  record->relative_path = "docs";
  write_record(*record, root_ / "docs/c1.meta.yaml");
  record->relative_path = "docs2/x.txt";
  write_record(*record, root_ / "docs/c2.meta.yaml");
  EXPECT_EQ(listed_paths(list_ok("docs")), (std::vector<std::string>{"docs", "docs/in.txt"}));
}

TEST_F(FileStoreTest, ListScopes) {
  write_ok("a.txt", "x");
  write_ok("sub/b.txt", "y");
  for (const char* whole : {".", "", "/", "x/.."}) {
    FileListing listing = list_ok(whole);
    EXPECT_EQ(listing.files.size(), 2u) << whole;
    EXPECT_FALSE(listing.scope.has_value()) << whole;
  }
  expect_error(store_.list("a.txt"), ErrorKind::NotFound, "not found: a.txt");
  expect_error(store_.list("missing/./dir"), ErrorKind::NotFound, "not found: missing/dir");
  EXPECT_EQ(listed_paths(list_ok("sub")), std::vector<std::string>{"sub/b.txt"});
}

TEST_F(FileStoreTest, ListingEntersALinkedScopeButFollowsNoLinksBelowIt) {
  write_ok("real/a.txt", "x");
  write_ok("real/deep/b.txt", "y");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  // The unscoped walk sees real/ once; alias/ below the start is not followed.
  EXPECT_EQ(listed_paths(list_ok()), (std::vector<std::string>{"real/a.txt", "real/deep/b.txt"}));
  // A scope reached through the link is entered; its sidecars store real/... paths, so the
  // filter on alias/ keeps none of them.
  auto via_link = store_.list("alias");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_TRUE(via_link->files.empty());
  // A link to a sidecar file counts as a regular file.
  fs::create_symlink(root_ / "real/a.txt.meta.yaml", root_ / "linked.txt.meta.yaml");
  EXPECT_EQ(listed_paths(list_ok()), (std::vector<std::string>{"real/a.txt", "real/a.txt", "real/deep/b.txt"}));
}

// Runs `work` as the owner of the workspace without root's privileges, whom permission bits
// bind: as root, in a child that drops to an unprivileged user to whom the workspace then
// belongs; else in a child as it is. What `work` returns, or how the child ended.
std::string as_unprivileged_owner(const fs::path& scratch, const fs::path& root,
                                  const std::function<std::string()>& work) {
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    const uid_t user = testing_support::kUnprivilegedUser;
    ::chmod(scratch.c_str(), 0755);  // the scratch directory is its creator's alone
    if (::lchown(root.c_str(), user, user) != 0) return "chown failed";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (::lchown(entry.path().c_str(), user, user) != 0) return "chown failed";
    }
  }
  return testing_support::in_child(work, as_root);
}

std::string outcome_of(const Result<std::string>& result) {
  return result ? "read " + *result : format_error(result.error());
}
template <typename T>
std::string outcome_of(const Result<T>& result) {
  return result ? "done" : format_error(result.error());
}

// A directory that the listing may not open is left out; the rest is listed, and a scope that
// cannot be read lists nothing.
TEST_F(FileStoreTest, UnreadableDirectoryIsLeftOutOfTheListing) {
  write_ok("open/a.txt", "x");
  write_ok("closed/b.txt", "y");
  fs::permissions(root_ / "closed", fs::perms::none);
  const std::string seen = as_unprivileged_owner(scratch_.path(), root_, [&] {
    auto listing = store_.list(std::nullopt);
    auto scoped = store_.list("open");
    auto closed = store_.list("closed");
    std::string text = "listing:";
    if (listing) {
      for (const std::string& path : listed_paths(*listing)) text += " " + path;
    } else {
      text += " " + format_error(listing.error());
    }
    text += "; scoped:";
    if (scoped) {
      for (const std::string& path : listed_paths(*scoped)) text += " " + path;
    } else {
      text += " " + format_error(scoped.error());
    }
    text += "; closed:";
    if (closed) {
      text += " " + std::to_string(closed->files.size()) + " files in " + closed->scope.value_or("(none)");
    } else {
      text += " " + format_error(closed.error());
    }
    return text;
  });
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  EXPECT_EQ(seen, "listing: open/a.txt; scoped: open/a.txt; closed: 0 files in closed");
}

TEST_F(FileStoreTest, ReadOnlyDataFileFailsEveryOperationWithIo) {
  write_ok("ro.txt", "x");
  fs::permissions(root_ / "ro.txt", fs::perms::owner_read);
  const std::string seen = as_unprivileged_owner(scratch_.path(), root_, [&] {
    return "read: " + outcome_of(store_.read("ro.txt", std::nullopt)) +
           "; write: " + outcome_of(store_.write("ro.txt", std::nullopt, "y", "u", "d")) +
           "; remove: " + outcome_of(store_.remove("ro.txt"));
  });
  const std::string denied = "io error: Permission denied (os error 13)";
  EXPECT_EQ(seen, "read: " + denied + "; write: " + denied + "; remove: " + denied);
  EXPECT_EQ(slurp(root_ / "ro.txt"), "x");
}

TEST_F(FileStoreTest, WriteWaitsForAReadersSharedLock) {
  write_ok("locked.txt", "old");
  // Hold the shared lock the way a read does, on a handle of our own.
  int fd = ::open((root_ / "locked.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    write_ok("locked.txt", "new");
    done = true;
  });
  // A concurrent read shares the lock and is not held up.
  EXPECT_EQ(read_ok("locked.txt"), "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(slurp(root_ / "locked.txt"), "old");

  ::close(fd);  // releases the lock
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(read_ok("locked.txt"), "new");
}

TEST_F(FileStoreTest, ReadAndRemoveWaitForAWritersExclusiveLock) {
  write_ok("locked.txt", "old");
  int fd = ::open((root_ / "locked.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::atomic<bool> read_done{false};
  std::atomic<bool> remove_done{false};
  std::string seen;
  std::thread reader([&] {
    seen = read_ok("locked.txt");
    read_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(read_done.load());
  ::close(fd);
  reader.join();
  EXPECT_EQ(seen, "old");

  fd = ::open((root_ / "locked.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread remover([&] {
    EXPECT_TRUE(store_.remove("locked.txt").has_value());
    remove_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(remove_done.load());
  EXPECT_TRUE(fs::exists(root_ / "locked.txt"));
  ::close(fd);
  remover.join();
  EXPECT_FALSE(fs::exists(root_ / "locked.txt"));
}

TEST_F(FileStoreTest, ConcurrentRangedWritesLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 40;
  run_threads(kThreads, [&](int t) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      // A range past the end appends.
      auto result = store_.write("shared/log.txt", LineRange{1000000, 1000000}, line, "t", "log");
      EXPECT_TRUE(result.has_value()) << format_error(result.error());
    }
  });

  std::set<std::string> lines;
  std::istringstream text(read_ok("shared/log.txt"));
  for (std::string line; std::getline(text, line);) lines.insert(line);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  auto listing = list_ok();
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].size_bytes, fs::file_size(root_ / "shared/log.txt"));
}

TEST_F(FileStoreTest, WriteRacingARemoveNeverLeavesAnOrphanSidecar) {
  // A write that waited for a remove's lock must not write into the unlinked file and
  // then add a sidecar for a data file that no longer exists.
  for (int round = 0; round < 200; ++round) {
    write_ok("race.txt", "before");
    std::thread remover([&] { (void)store_.remove("race.txt"); });
    std::thread writer([&] {
      // The path's resolution may see the file vanish midway: that is a clean NotFound.
      auto written = store_.write("race.txt", std::nullopt, "after", "u", "d");
      if (!written) {
        EXPECT_EQ(written.error().kind(), ErrorKind::NotFound) << format_error(written.error());
      }
    });
    remover.join();
    writer.join();
    const bool data = fs::exists(root_ / "race.txt");
    const bool sidecar = fs::exists(root_ / "race.txt.meta.yaml");
    ASSERT_EQ(data, sidecar) << "round " << round;
    if (data) {
      ASSERT_EQ(slurp(root_ / "race.txt"), "after") << "round " << round;
    }
  }
}

// A dangling symbolic link names no file yet, yet creating one through it would land wherever
// it points: the write follows the link's text from the root, and one that leads out is an
// escape, for a plain and a ranged write alike.
class DanglingLinkTest : public FileStoreTest {};

TEST_F(DanglingLinkTest, DataFileLinkToOutsideIsRefusedForPlainAndRangedWrites) {
  fs::create_symlink(outside_ / "new.txt", root_ / "out");
  fs::create_symlink("../outside/rel.txt", root_ / "rel");
  fs::create_directories(root_ / "sub");
  fs::create_symlink("../../outside/deep.txt", root_ / "sub/deep");
  for (const char* name : {"out", "rel", "sub/deep"}) {
    const std::string escape = "path escapes workspace: " + (root_ / name).string();
    expect_error(store_.write(name, std::nullopt, "x", "u", "d"), ErrorKind::PathEscape, escape);
    expect_error(store_.write(name, LineRange{1, 1}, "x", "u", "d"), ErrorKind::PathEscape, escape);
  }
  EXPECT_TRUE(tree(outside_).empty());
  EXPECT_TRUE(fs::is_symlink(root_ / "out"));
  EXPECT_FALSE(fs::exists(root_ / "out.meta.yaml"));
}

TEST_F(DanglingLinkTest, LinkChainLeavingTheRootIsRefused) {
  // out -> hop (inside, itself dangling) -> outside/new.txt
  fs::create_symlink(root_ / "hop", root_ / "out");
  fs::create_symlink(outside_ / "new.txt", root_ / "hop");
  expect_error(store_.write("out", std::nullopt, "x", "u", "d"), ErrorKind::PathEscape,
               "path escapes workspace: " + (root_ / "out").string());
  EXPECT_TRUE(tree(outside_).empty());
}

TEST_F(DanglingLinkTest, LinkToAMissingFileInsideKeepsWorkingAsALink) {
  fs::create_directories(root_ / "real");
  fs::create_symlink("real/target.txt", root_ / "plain");
  fs::create_symlink(root_ / "real/ranged.txt", root_ / "ranged");
  write_ok("plain", "via link\n");
  write_ok("ranged", "via range\n", LineRange{1, 1});
  EXPECT_TRUE(fs::is_symlink(root_ / "plain"));
  EXPECT_EQ(slurp(root_ / "real/target.txt"), "via link\n");
  EXPECT_EQ(slurp(root_ / "real/ranged.txt"), "via range\n");
  EXPECT_EQ(read_ok("plain"), "via link\n");
  write_ok("plain", "second\n", LineRange{2, 2});
  EXPECT_EQ(read_ok("plain"), "via link\nsecond\n");
  EXPECT_TRUE(tree(outside_).empty());
}

TEST_F(DanglingLinkTest, SidecarLinkToOutsideIsRefused) {
  fs::create_symlink(outside_ / "stolen.meta.yaml", root_ / "a.txt.meta.yaml");
  auto result = store_.write("a.txt", std::nullopt, "x", "u", "d");
  expect_error(result, ErrorKind::PathEscape, "path escapes workspace: " + (root_ / "a.txt.meta.yaml").string());
  EXPECT_TRUE(tree(outside_).empty());
  EXPECT_TRUE(fs::is_symlink(root_ / "a.txt.meta.yaml"));
}

TEST_F(DanglingLinkTest, SidecarLinkInsideIsWrittenThrough) {
  fs::create_directories(root_ / "meta");
  fs::create_symlink("meta/a.yaml", root_ / "a.txt.meta.yaml");
  write_ok("a.txt", "x");
  EXPECT_TRUE(fs::is_regular_file(root_ / "meta/a.yaml"));
  auto record = read_record(root_ / "meta/a.yaml");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->relative_path, "a.txt");
  EXPECT_TRUE(fs::is_symlink(root_ / "a.txt.meta.yaml"));
}

}  // namespace
}  // namespace velmora
