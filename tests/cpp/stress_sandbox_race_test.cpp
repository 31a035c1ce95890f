// The sandbox under races: a second process exchanges a directory inside the root with a
// symbolic link to a directory outside it (renameat2 RENAME_EXCHANGE) in a tight loop, while
// writes of new nested paths, overwrites, reads, removes and scoped listings run. Operations
// that meet the link must fail; none may create, read, change, list or delete anything outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "metadata/sidecar.h"
#include "storage/backend.h"
#include "storage/file_store.h"
#include "stress_support.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::open_descriptor_count;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;

constexpr int kWorkers = 4;
constexpr int kRoundsPerWorker = 1500;

// Swaps two names atomically, so that `d` is always there: a directory or a link.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A sidecar that reads well, planted outside: it must never be listed nor lend its fields.
std::string outside_sidecar(const std::string& relative) {
  FileMetadata record;
  record.relative_path = relative;
  record.created_by = "outsider";
  record.desc = "outside";
  record.created_at = DateTime{1000000000, 0, 0};
  record.updated_at = record.created_at;
  record.size_bytes = 7;
  return *serialize_metadata(record);
}

class SandboxRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "d");
    fs::create_directories(outside_);
    for (const char* name : {"x.txt", "victim.txt", "w0.txt", "w1.txt"}) {
      write_raw(outside_ / name, std::string("outside ") + name + "\n");
    }
    for (const char* name : {"w0.txt", "w1.txt", "x.txt", "victim.txt"}) {
      write_raw(outside_ / (std::string(name) + ".meta.yaml"), outside_sidecar(std::string("d/") + name));
    }
    for (const auto& entry : fs::directory_iterator(outside_)) {
      outside_before_[entry.path().filename().string()] = slurp(entry.path());
    }
    fs::create_directory_symlink(outside_, root_ / "alt");
    ASSERT_TRUE(store_.write("d/x.txt", std::nullopt, "inside x\n", "t", "d").has_value());
    if (!exchange(root_ / "d", root_ / "alt")) GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is not supported here";
    ASSERT_TRUE(exchange(root_ / "d", root_ / "alt"));
  }

  // Runs `work` on kWorkers threads while a second process swaps d and alt without pause.
  template <typename Work>
  void race(Work work) {
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      const std::string d = (root_ / "d").string();
      const std::string alt = (root_ / "alt").string();
      for (;;) ::syscall(SYS_renameat2, AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
    }
    testing_support::run_threads(kWorkers, work);
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    if (fs::is_symlink(root_ / "d")) {
      ASSERT_TRUE(exchange(root_ / "d", root_ / "alt"));
    }
  }

  void expect_outside_untouched() {
    std::set<std::string> expected;
    for (const auto& [name, text] : outside_before_) {
      expected.insert(name);
      EXPECT_EQ(slurp(outside_ / name), text) << name;
    }
    EXPECT_EQ(tree(outside_), expected);
  }

  static void expect_refusal(const CoreError& error) {
    // Losing the race shows as an escape, or as a file that is not (or no longer) there.
    EXPECT_TRUE(error.kind() == ErrorKind::PathEscape || error.kind() == ErrorKind::NotFound) << format_error(error);
  }

  ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  fs::path outside_ = scratch_.path() / "outside";
  std::map<std::string, std::string> outside_before_;
  FileStore store_{root_, ".meta.yaml"};
};

TEST_F(SandboxRaceTest, WritesNeverCreateOrChangeAFileOutsideTheRoot) {
  const int descriptors = open_descriptor_count();
  std::atomic<int> succeeded{0};
  race([&](int id) {
    for (int round = 0; round < kRoundsPerWorker; ++round) {
      // Overwrites (plain and ranged) of names that also exist outside, and new nested paths.
      std::string name = "d/w" + std::to_string((id + round) % 2) + ".txt";
      if (round % 3 == 2) name = "d/n" + std::to_string(id) + "-" + std::to_string(round) + "/deep/x.txt";
      const std::string text = "inside " + std::to_string(id) + "\n";
      auto written = round % 2 == 0 ? store_.write(name, std::nullopt, text, "t", "d")
                                    : store_.write(name, LineRange{1, 1}, text, "t", "d");
      if (written) {
        succeeded.fetch_add(1);
      } else {
        expect_refusal(written.error());
      }
    }
  });
  EXPECT_GT(succeeded.load(), 0);
  expect_outside_untouched();
  for (const std::string name : {"w0.txt", "w1.txt"}) {
    if (!fs::exists(root_ / "d" / name)) continue;
    EXPECT_TRUE(slurp(root_ / "d" / name).starts_with("inside ")) << name;
  }
  // No sidecar inside took its creator from the one outside.
  auto listing = store_.list(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  for (const FileMetadata& file : listing->files) EXPECT_EQ(file.created_by, "t") << file.relative_path;
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_F(SandboxRaceTest, ReadsListingsAndRemovesNeverReachOutsideTheRoot) {
  const int descriptors = open_descriptor_count();
  race([&](int id) {
    for (int round = 0; round < kRoundsPerWorker; ++round) {
      auto read = store_.read("d/x.txt", std::nullopt);
      if (read) {
        EXPECT_EQ(*read, "inside x\n");
      } else {
        expect_refusal(read.error());
      }
      if (round % 4 == 1) {
        auto listing = store_.list("d");
        if (listing) {
          for (const FileMetadata& file : listing->files) EXPECT_NE(file.created_by, "outsider");
        } else {
          expect_refusal(listing.error());
        }
      }
      const std::string name = "d/victim.txt";
      if (id == 0 && round % 4 == 0) (void)store_.write(name, std::nullopt, "inside victim\n", "t", "d");
      if (auto removed = store_.remove(name); !removed) expect_refusal(removed.error());
    }
  });
  expect_outside_untouched();
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// A scoped workspace whose scope directory is exchanged, without pause, with a link leading out
// (absolute or relative): every refusal is the escape of the scope directory, never another
// error, and a listing either fails so or lists the scope's own file, never nothing.
TEST(ScopedSandboxRaceTest, AScopeExchangedForALinkOutIsAlwaysAnEscape) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "data";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root);
  write_raw(outside / "a.txt", "outside\n");
  write_raw(outside / "a.txt.meta.yaml", outside_sidecar("a.txt"));
  const Config config{scratch.path() / "config.yaml", FileBackendConfig{root, ".meta.yaml"}, std::nullopt};
  auto alice = open_backend(config, std::string("alice"));
  ASSERT_TRUE(alice.has_value()) << format_error(alice.error());
  ASSERT_TRUE(alice->write("a.txt", std::nullopt, "inside\n", "t", "d", false).has_value());
  const std::string escape = "path escapes workspace: " + (root / "alice").string();

  for (const std::string& link_text :
       {outside.string(), std::string("../outside"), std::string("../data/../outside")}) {
    SCOPED_TRACE(link_text);
    fs::create_directory_symlink(link_text, root / "alt");
    if (!exchange(root / "alice", root / "alt")) GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is not supported here";
    ASSERT_TRUE(exchange(root / "alice", root / "alt"));
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      const std::string a = (root / "alice").string();
      const std::string b = (root / "alt").string();
      for (;;) ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    std::atomic<int> escapes{0};
    testing_support::run_threads(kWorkers, [&](int) {
      for (int round = 0; round < 400; ++round) {
        auto listing = alice->list(std::nullopt);
        if (listing) {
          ASSERT_EQ(listing->files.size(), 1U);
          EXPECT_EQ(listing->files[0].created_by, "t");
        } else {
          EXPECT_EQ(format_error(listing.error()), escape);
          escapes.fetch_add(1);
        }
        auto read = alice->read("a.txt", std::nullopt, false);
        if (read) {
          EXPECT_EQ(*read, "inside\n");
        } else {
          EXPECT_EQ(format_error(read.error()), escape);
        }
        auto written = alice->write("a.txt", std::nullopt, "inside\n", "t", "d", false);
        if (!written) {
          EXPECT_EQ(format_error(written.error()), escape);
        }
      }
    });
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    if (fs::is_symlink(root / "alice")) {
      ASSERT_TRUE(exchange(root / "alice", root / "alt"));
    }
    fs::remove(root / "alt");
    EXPECT_GT(escapes.load(), 0);
    EXPECT_EQ(slurp(outside / "a.txt"), "outside\n");
    EXPECT_EQ(tree(outside), (std::set<std::string>{"a.txt", "a.txt.meta.yaml"}));
  }
}

}  // namespace
}  // namespace velmora
