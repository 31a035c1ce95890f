// The file store's sandbox without races: special files, links (to outside, inside and
// absolute), scoped roots that are links, very long paths, and a system without /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "error/core_error.h"
#include "metadata/sidecar.h"
#include "storage/backend.h"
#include "storage/file_store.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;

class FileStoreSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  void write_ok(std::string_view path, std::string_view content) {
    auto written = store_.write(path, std::nullopt, content, "tester", "d");
    ASSERT_TRUE(written.has_value()) << path << ": " << format_error(written.error());
  }

  std::vector<std::string> listed(std::optional<std::string_view> scope = std::nullopt) {
    auto listing = store_.list(scope);
    EXPECT_TRUE(listing.has_value()) << format_error(listing.error());
    std::vector<std::string> paths;
    if (listing) {
      for (const auto& file : listing->files) paths.push_back(file.relative_path);
    }
    return paths;
  }

  static void expect_kind(const CoreError& error, ErrorKind kind, const std::string& display = {}) {
    EXPECT_EQ(error.kind(), kind) << format_error(error);
    if (!display.empty()) {
      EXPECT_EQ(format_error(error), display);
    }
  }

  ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  fs::path outside_ = scratch_.path() / "outside";
  FileStore store_{root_, ".meta.yaml"};
};

TEST_F(FileStoreSandboxTest, AFifoAsDataFileOrSidecarNeverBlocks) {
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  expect_kind(store_.read("pipe.txt", std::nullopt).error(), ErrorKind::NotFound, "not found: pipe.txt");
  expect_kind(store_.remove("pipe.txt").error(), ErrorKind::NotFound, "not found: pipe.txt");
  expect_kind(store_.write("pipe.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_fifo(root_ / "pipe.txt"));

  // A FIFO in a sidecar's place is no sidecar: the write fails before anything changes,
  // and a listing passes it by.
  write_ok("a.txt", "old");
  write_ok("b.txt", "b");
  fs::remove(root_ / "a.txt.meta.yaml");
  ASSERT_EQ(::mkfifo((root_ / "a.txt.meta.yaml").c_str(), 0600), 0);
  expect_kind(store_.write("a.txt", std::nullopt, "new", "u", "d").error(), ErrorKind::Io);
  EXPECT_EQ(slurp(root_ / "a.txt"), "old");
  EXPECT_EQ(listed(), std::vector<std::string>{"b.txt"});
  ASSERT_TRUE(store_.remove("a.txt").has_value());
}

TEST_F(FileStoreSandboxTest, ADeviceInsideTheRootIsNeverWritten) {
  if (::mknod((root_ / "null.txt").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  expect_kind(store_.write("null.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::Io);
  expect_kind(store_.read("null.txt", std::nullopt).error(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(root_ / "null.txt.meta.yaml"));
}

TEST_F(FileStoreSandboxTest, LinksToSpecialFilesOutsideAreNeverOpened) {
  ASSERT_EQ(::mkfifo((outside_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(outside_ / "pipe", root_ / "pipe.txt");
  fs::create_symlink(outside_ / "pipe", root_ / "a.txt.meta.yaml");
  const std::string escape = "path escapes workspace: " + (root_ / "pipe.txt").string();
  expect_kind(store_.read("pipe.txt", std::nullopt).error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.write("pipe.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.write("a.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::PathEscape,
              "path escapes workspace: " + (root_ / "a.txt.meta.yaml").string());
  EXPECT_TRUE(listed().empty());
}

TEST_F(FileStoreSandboxTest, ASidecarLinkCountsOnlyWhenItLeadsInside) {
  write_ok("real/a.txt", "x");
  write_raw(outside_ / "stolen.meta.yaml", slurp(root_ / "real/a.txt.meta.yaml"));
  fs::create_symlink(outside_ / "stolen.meta.yaml", root_ / "out.txt.meta.yaml");
  fs::create_symlink("real/a.txt.meta.yaml", root_ / "in.txt.meta.yaml");
  fs::create_symlink(root_ / "real/a.txt.meta.yaml", root_ / "abs.txt.meta.yaml");
  EXPECT_EQ(listed(), (std::vector<std::string>{"real/a.txt", "real/a.txt", "real/a.txt"}));
}

TEST_F(FileStoreSandboxTest, AnAbsoluteLinkInsideTheRootIsFollowed) {
  // openat2 refuses absolute links beneath a root; the component walk follows this one.
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  write_ok("alias/deep/a.txt", "via alias\n");
  EXPECT_EQ(slurp(root_ / "real/deep/a.txt"), "via alias\n");
  EXPECT_EQ(store_.read("alias/deep/a.txt", std::nullopt).value_or(""), "via alias\n");
  // The listing reports the path the write was given, and a scope through the link finds it.
  EXPECT_EQ(listed("alias/deep"), std::vector<std::string>{"alias/deep/a.txt"});
  ASSERT_TRUE(store_.remove("alias/deep/a.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "real/deep/a.txt"));
  EXPECT_TRUE(tree(outside_).empty());
}

TEST_F(FileStoreSandboxTest, AScopeThatIsALinkToOutsideIsRefused) {
  const Config config{scratch_.path() / "config.yaml", FileBackendConfig{root_, ".meta.yaml"}, std::nullopt};
  fs::create_directory_symlink(outside_, root_ / "mallory");
  auto opened = open_backend(config, std::string("mallory/s1"));
  ASSERT_FALSE(opened.has_value());
  expect_kind(opened.error(), ErrorKind::PathEscape, "path escapes workspace: " + (root_ / "mallory/s1").string());
  EXPECT_TRUE(tree(outside_).empty());

  // A scope directory replaced by such a link after the workspace was opened.
  auto alice = open_backend(config, std::string("alice"));
  ASSERT_TRUE(alice.has_value()) << format_error(alice.error());
  ASSERT_TRUE(alice->write("a.txt", std::nullopt, "x", "u", "d", false).has_value());
  fs::rename(root_ / "alice", scratch_.path() / "alice-moved");
  fs::create_directory_symlink(outside_, root_ / "alice");
  expect_kind(alice->write("b.txt", std::nullopt, "x", "u", "d", false).error(), ErrorKind::PathEscape);
  expect_kind(alice->list(std::nullopt).error(), ErrorKind::PathEscape);
  EXPECT_TRUE(tree(outside_).empty());

  // A link that stays inside the workspace directory is a scope like any other.
  fs::create_directories(root_ / "shared");
  fs::create_directory_symlink(root_ / "shared", root_ / "bob");
  auto bob = open_backend(config, std::string("bob/s1"));
  ASSERT_TRUE(bob.has_value()) << format_error(bob.error());
  ASSERT_TRUE(bob->write("b.txt", std::nullopt, "x", "u", "d", false).has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "shared/s1/b.txt"));
}

TEST_F(FileStoreSandboxTest, VeryLongPathsEndQuicklyWithThePartsErrors) {
  std::string path;
  while (path.size() < 200 * 1024) path += "ab/";
  path += "x.txt";
  expect_kind(store_.read(path, std::nullopt).error(), ErrorKind::NotFound);
  expect_kind(store_.remove(path).error(), ErrorKind::NotFound);
  auto written = store_.write(path, std::nullopt, "x", "u", "d");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().io().code(), ENAMETOOLONG);
  expect_kind(store_.list(path).error(), ErrorKind::NotFound);
  EXPECT_TRUE(tree(root_).empty());
}

// Without /proc (a container, a chroot) every operation still works: none of them needs it.
TEST_F(FileStoreSandboxTest, EveryOperationWorksWithoutProc) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      ::_exit(77);
    }
    if (::access("/proc/self/fd", F_OK) == 0) ::_exit(77);
    bool ok = store_.write("dir/a.txt", std::nullopt, "one\ntwo\n", "u", "d").has_value() &&
              store_.write("dir/a.txt", LineRange{2, 2}, "TWO\n", "u", "d").has_value() &&
              store_.read("dir/a.txt", std::nullopt).value_or("") == "one\nTWO\n";
    auto listing = store_.list("dir");
    ok = ok && listing && listing->file_count == 1 && store_.remove("dir/a.txt").has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot unmount /proc in a private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree(root_).count("dir") == 1 && !fs::exists(root_ / "dir/a.txt"));
}

}  // namespace
}  // namespace velmora
