// Many threads and processes on one file store at once: whole writes, ranged writes,
// reads, listings and removes of the same and of different files.
//
// What must hold: a read sees some write's whole text, never a mix or a cut; no ranged
// update is lost; a listing never fails while sidecars are replaced; once all is quiet every
// data file has a sidecar that describes it; and no descriptor or child process is left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metadata/sha256.h"
#include "platform/group_watcher.h"
#include "storage/backend.h"
#include "storage/file_store.h"
#include "storage/hooked_backend.h"
#include "storage/mysql/mysql_store.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::child_process_count;
using testing_support::open_descriptor_count;
using testing_support::run_threads;
using testing_support::ScratchDir;
using testing_support::slurp;

constexpr const char* kSuffix = ".meta.yaml";

// A text that proves itself whole: its first line names the writer and the number of lines
// that follow, and every following line repeats the first.
std::string self_checking_text(int writer, int round) {
  const std::string head = "w" + std::to_string(writer) + "-r" + std::to_string(round) + "-n" +
                           std::to_string(1 + (writer * 7 + round) % 40) + "\n";
  std::string text = head;
  for (int i = 0; i < 1 + (writer * 7 + round) % 40; ++i) text += head;
  return text;
}

bool is_whole(const std::string& text) {
  const std::size_t feed = text.find('\n');
  if (feed == std::string::npos) return false;
  const std::string head = text.substr(0, feed + 1);
  const std::size_t n_at = head.rfind("-n");
  if (n_at == std::string::npos) return false;
  const std::size_t lines = std::stoul(head.substr(n_at + 2));
  if (text.size() != head.size() * (lines + 1)) return false;
  for (std::size_t at = 0; at < text.size(); at += head.size()) {
    if (text.compare(at, head.size(), head) != 0) return false;
  }
  return true;
}

// Every data file has a sidecar that names it and matches its content, and every sidecar
// has its data file: what a quiet store must look like after any mix of operations.
void expect_consistent(const FileStore& store, const fs::path& root) {
  auto listing = store.list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  std::set<std::string> listed;
  for (const FileMetadata& record : listing->files) {
    listed.insert(record.relative_path);
    const std::string content = slurp(root / record.relative_path);
    EXPECT_EQ(record.size_bytes, content.size()) << record.relative_path;
    EXPECT_EQ(record.sha256, sha256_hex(content)) << record.relative_path;
  }
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file() && !name.ends_with(kSuffix)) on_disk.insert(name);
  }
  EXPECT_EQ(listed, on_disk);
}

class FileStoreStressTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  FileStore store_{root_, kSuffix};
};

TEST_F(FileStoreStressTest, ThreadsSeeWholeWritesAndLoseNoRangedUpdate) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 150;
  const int descriptors = open_descriptor_count();

  // One line per writer in a shared file: each writer replaces only its own line.
  std::string lines;
  for (int w = 0; w < kWriters; ++w) lines += "line " + std::to_string(w) + " 0\n";
  ASSERT_TRUE(store_.write("shared/lines.txt", std::nullopt, lines, "t", "d").has_value());

  std::atomic<bool> writers_done{false};
  std::atomic<int> failures{0};
  std::atomic<int> listings{0};
  auto note = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 1; round <= kRounds; ++round) {
        // The same few files for everyone, whole texts only.
        note(store_
                 .write("shared/whole" + std::to_string(round % 3) + ".txt", std::nullopt, self_checking_text(w, round),
                        "t", "d")
                 .has_value());
        note(store_
                 .write("shared/lines.txt", LineRange{std::uint64_t(w) + 1, std::uint64_t(w) + 1},
                        "line " + std::to_string(w) + " " + std::to_string(round) + "\n", "t", "d")
                 .has_value());
        // Appends: a range past the end adds the text at the end.
        note(store_
                 .write("shared/log.txt", LineRange{1000000, 1000000},
                        "w" + std::to_string(w) + " r" + std::to_string(round) + "\n", "t", "d")
                 .has_value());
        // A file of its own, written and removed again.
        const std::string own = "own/" + std::to_string(w) + "/f" + std::to_string(round % 4) + ".txt";
        note(store_.write(own, std::nullopt, self_checking_text(w, round), "t", "d").has_value());
        if (round % 2 == 0) note(store_.remove(own).has_value());
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!writers_done.load()) {
        for (int i = 0; i < 3; ++i) {
          auto text = store_.read("shared/whole" + std::to_string(i) + ".txt", std::nullopt);
          if (text) {
            note(is_whole(*text));
          } else {
            note(text.error().kind() == ErrorKind::NotFound);  // not written yet
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!writers_done.load()) {
      note(store_.list(std::nullopt).has_value());
      note(store_.list("shared").has_value());
      listings.fetch_add(1);
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(listings.load(), 0);

  std::string expected_lines;
  for (int w = 0; w < kWriters; ++w)
    expected_lines += "line " + std::to_string(w) + " " + std::to_string(kRounds) + "\n";
  EXPECT_EQ(slurp(root_ / "shared/lines.txt"), expected_lines);

  std::multiset<std::string> appended;
  std::string log = slurp(root_ / "shared/log.txt");
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t feed = log.find('\n', at);
    appended.insert(log.substr(at, feed - at));
    at = feed + 1;
  }
  std::multiset<std::string> expected_appends;
  for (int w = 0; w < kWriters; ++w) {
    for (int round = 1; round <= kRounds; ++round) {
      expected_appends.insert("w" + std::to_string(w) + " r" + std::to_string(round));
    }
  }
  EXPECT_EQ(appended, expected_appends);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_whole(slurp(root_ / ("shared/whole" + std::to_string(i) + ".txt"))));
  expect_consistent(store_, root_);
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_F(FileStoreStressTest, ProcessesShareTheLocksOfOneFile) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 120;
  ASSERT_TRUE(store_.write("counter.txt", std::nullopt, "", "t", "d").has_value());
  const int children_before = child_process_count();

  // Forked before any thread of this test starts, so each child is a plain copy.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileStore store(root_, kSuffix);
      int bad = 0;
      for (int round = 1; round <= kRounds; ++round) {
        const std::string line = "p" + std::to_string(p) + " r" + std::to_string(round) + "\n";
        if (!store.write("counter.txt", LineRange{1000000, 1000000}, line, "t", "d")) ++bad;
        if (!store.write("whole.txt", std::nullopt, self_checking_text(p, round), "t", "d")) ++bad;
        auto text = store.read("whole.txt", std::nullopt);
        if (!text || !is_whole(*text)) ++bad;
        if (!store.list(std::nullopt)) ++bad;
        const std::string own = "p" + std::to_string(p) + ".txt";
        if (!store.write(own, std::nullopt, "x\n", "t", "d") || !store.remove(own)) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
  }
  EXPECT_EQ(child_process_count(), children_before);

  std::map<std::string, int> counts;
  const std::string log = slurp(root_ / "counter.txt");
  int lines = 0;
  for (std::size_t at = 0; at < log.size(); ++lines) {
    const std::size_t feed = log.find('\n', at);
    ++counts[log.substr(at, feed - at)];
    at = feed + 1;
  }
  EXPECT_EQ(lines, kProcesses * kRounds);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kProcesses * kRounds));
  EXPECT_TRUE(is_whole(slurp(root_ / "whole.txt")));
  expect_consistent(store_, root_);
}

// Processes that write, append to and remove the same two names in one directory: a write
// never fails because another process removed or replaced the file (or its sidecar) meanwhile,
// and no staging file is left behind.
TEST_F(FileStoreStressTest, WritesNeverFailWhileOthersRemoveTheSameNames) {
  constexpr int kProcesses = 10;
  constexpr int kRounds = 400;
  const std::string names[] = {"shared/a.txt", "shared/b.txt"};
  ASSERT_TRUE(store_.write(names[0], std::nullopt, "a\n", "t", "d").has_value());

  const std::string failures = testing_support::failures_of_children(kProcesses, [&](int p) {
    FileStore store(root_, kSuffix);
    std::string failures;
    auto note = [&](const std::string& what, const Result<void>& done, bool missing_is_fine) {
      if (done || (missing_is_fine && done.error().kind() == ErrorKind::NotFound)) return;
      if (failures.size() < 2000) failures += what + ": " + format_error(done.error()) + "\n";
    };
    for (int round = 0; round < kRounds; ++round) {
      const std::string& name = names[(p + round) % 2];
      switch ((p * 3 + round) % 5) {
        case 0:
        case 1:
          note("write " + name, store.write(name, std::nullopt, self_checking_text(p, round), "t", "d"), false);
          break;
        case 2:
          note("append " + name,
               store.write(name, LineRange{1000000, 1000000}, "p" + std::to_string(p) + "\n", "t", "d"), false);
          break;
        case 3:
          note("replace line 1 of " + name, store.write(name, LineRange{1, 1}, "first\n", "t", "d"), false);
          break;
        default:
          note("remove " + name, store.remove(name), true);
      }
    }
    return failures;
  });
  EXPECT_EQ(failures, "");
  expect_consistent(store_, root_);
  for (const auto& entry : testing_support::tree(root_)) {
    EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
  }
}

TEST_F(FileStoreStressTest, HookRunsLeaveNoDescriptorOrProcessBehind) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  Backend backend(Backend::Hooked{std::make_unique<HookedBackend>(scratch_.path(), HookCommand{{"cat"}, 30000},
                                                                  HookCommand{{"tr", "a-z", "A-Z"}, 30000},
                                                                  Backend(Backend::File{FileStore(root_, kSuffix)}))});
  const std::string program = "/bin/sh";
  Backend failing(Backend::Hooked{std::make_unique<HookedBackend>(
      scratch_.path(), HookCommand{{program, "-c", "cat >/dev/null; echo bad >&2; exit 3"}, 30000}, std::nullopt,
      Backend(Backend::File{FileStore(root_, kSuffix)}))});
  Backend slow(Backend::Hooked{
      std::make_unique<HookedBackend>(scratch_.path(), HookCommand{{program, "-c", "sleep 30"}, 50}, std::nullopt,
                                      Backend(Backend::File{FileStore(root_, kSuffix)}))});
  // The watcher's socket, made by the first hook run of the process, stays with the process.
  ASSERT_TRUE(start_group_watcher());
  const int descriptors = open_descriptor_count();
  const int children = child_process_count();

  std::atomic<int> failures{0};
  run_threads(kThreads, [&](int t) {
    const std::string path = "h" + std::to_string(t) + ".txt";
    for (int round = 0; round < kRounds; ++round) {
      if (!backend.write(path, std::nullopt, "text " + std::to_string(round) + "\n", "t", "d", false)) {
        failures.fetch_add(1);
      }
      auto text = backend.read(path, std::nullopt, false);
      if (!text || *text != "TEXT " + std::to_string(round) + "\n") failures.fetch_add(1);
      // Hooks that cannot start, fail, or run past their time-out leave nothing behind either.
      if (failing.read(path, std::nullopt, false).has_value()) failures.fetch_add(1);
      if (round % 5 == 0 && slow.read(path, std::nullopt, false).has_value()) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(child_process_count(), children);
}

}  // namespace
}  // namespace velmora
