// The file store's sandbox without races: special files, links (to outside, inside and
// absolute), scoped roots that are links, very long paths, and a system without /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "config/config.h"
#include "error/core_error.h"
#include "error/os_error.h"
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

// Each test gets a fresh scratch directory holding the store's root "data" and a sibling
// "outside". Links are aimed at "outside" so that tests can show that every escape is refused and
// that nothing is ever created there.
class FileStoreSandboxTest : public ::testing::Test {
 protected:
  // "outside" must exist so that links into it point at a real directory and so that
  // tree(outside_) can be checked for emptiness at the end of a test.
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  // A whole-file write, since no range is given. ASSERT_TRUE inside a void helper returns only
  // from the helper, so the calling test continues after a failed write.
  void write_ok(std::string_view path, std::string_view content) {
    auto written = store_.write(path, std::nullopt, content, "tester", "d");
    ASSERT_TRUE(written.has_value()) << path << ": " << format_error(written.error());
  }

  // Returns the relative paths in the order the listing gives them. On a failed listing it records
  // a non-fatal failure and returns an empty vector, so any comparison with an expected list also
  // fails. A nullopt scope lists the whole root.
  std::vector<std::string> listed(std::optional<std::string_view> scope = std::nullopt) {
    auto listing = store_.list(scope);
    EXPECT_TRUE(listing.has_value()) << format_error(listing.error());
    std::vector<std::string> paths;
    if (listing) {
      for (const auto& file : listing->files) paths.push_back(file.relative_path);
    }
    return paths;
  }

  // The kind is always checked. The full formatted message is compared only when display is
  // non-empty, so the default argument means "kind only".
  static void expect_kind(const CoreError& error, ErrorKind kind, const std::string& display = {}) {
    EXPECT_EQ(error.kind(), kind) << format_error(error);
    if (!display.empty()) {
      EXPECT_EQ(format_error(error), display);
    }
  }

  // scratch_ is declared first because root_ and outside_ are computed from its path, and store_
  // from root_. Members are initialized in declaration order.
  ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  fs::path outside_ = scratch_.path() / "outside";
  FileStore store_{root_, ".meta.yaml"};
};

// Opening a FIFO for reading blocks until a writer appears, so a store that opened it as it would
// a file would hang this test. Read and remove answer NotFound, write answers Io, and the FIFO
// stays in place.
TEST_F(FileStoreSandboxTest, AFifoAsDataFileOrSidecarNeverBlocks) {
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  expect_kind(store_.read("pipe.txt", std::nullopt).error(), ErrorKind::NotFound, "not found: pipe.txt");
  expect_kind(store_.remove("pipe.txt").error(), ErrorKind::NotFound, "not found: pipe.txt");
  expect_kind(store_.write("pipe.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_fifo(root_ / "pipe.txt"));

  // A FIFO in a sidecar's place is no sidecar: the write fails before anything changes,
  // and a listing passes it by.
  write_ok("a.txt", "old");
  // b.txt is the one ordinary entry, so the listing below can show a.txt dropped while a normal
  // file is still reported.
  write_ok("b.txt", "b");
  // The real sidecar is removed first so that mkfifo can take its name.
  fs::remove(root_ / "a.txt.meta.yaml");
  ASSERT_EQ(::mkfifo((root_ / "a.txt.meta.yaml").c_str(), 0600), 0);
  expect_kind(store_.write("a.txt", std::nullopt, "new", "u", "d").error(), ErrorKind::Io);
  EXPECT_EQ(slurp(root_ / "a.txt"), "old");
  // a.txt is skipped because its sidecar is a FIFO, while b.txt with its regular sidecar is
  // listed.
  EXPECT_EQ(listed(), std::vector<std::string>{"b.txt"});
  // Removing the data file still succeeds even though its sidecar is a FIFO.
  ASSERT_TRUE(store_.remove("a.txt").has_value());
}

// Making a device node needs privileges the test process may lack, so the test skips on failure
// instead of failing.
TEST_F(FileStoreSandboxTest, ADeviceInsideTheRootIsNeverWritten) {
  if (::mknod((root_ / "null.txt").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  expect_kind(store_.write("null.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::Io);
  expect_kind(store_.read("null.txt", std::nullopt).error(), ErrorKind::NotFound);
  // The refused write leaves no sidecar behind.
  EXPECT_FALSE(fs::exists(root_ / "null.txt.meta.yaml"));
}

TEST_F(FileStoreSandboxTest, LinksToSpecialFilesOutsideAreNeverOpened) {
  ASSERT_EQ(::mkfifo((outside_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(outside_ / "pipe", root_ / "pipe.txt");
  // The sidecar name of a.txt is a link out, so writing a.txt fails on the sidecar path even
  // though a.txt itself does not exist yet.
  fs::create_symlink(outside_ / "pipe", root_ / "a.txt.meta.yaml");
  // The escape message names the link's path under the root, not the outside target.
  const std::string escape = "path escapes workspace: " + (root_ / "pipe.txt").string();
  expect_kind(store_.read("pipe.txt", std::nullopt).error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.write("pipe.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.write("a.txt", std::nullopt, "x", "u", "d").error(), ErrorKind::PathEscape,
              "path escapes workspace: " + (root_ / "a.txt.meta.yaml").string());
  // Neither link to the outside FIFO counts as a listed file.
  EXPECT_TRUE(listed().empty());
}

// Four sidecars exist: the real one, a copy outside reached by a link, a relative link inside and
// an absolute link inside. Three records are listed, each reporting the path stored in the real
// sidecar, real/a.txt. The copy reached through the outside link is passed by.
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
  // An absolute directory link whose target lies inside the root.
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  write_ok("alias/deep/a.txt", "via alias\n");
  EXPECT_EQ(slurp(root_ / "real/deep/a.txt"), "via alias\n");
  EXPECT_EQ(store_.read("alias/deep/a.txt", std::nullopt).value_or(""), "via alias\n");
  // The listing reports the path the write was given, and a scope through the link finds it.
  EXPECT_EQ(listed("alias/deep"), std::vector<std::string>{"alias/deep/a.txt"});
  // Removing through the alias deletes the real file.
  ASSERT_TRUE(store_.remove("alias/deep/a.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "real/deep/a.txt"));
  EXPECT_TRUE(tree(outside_).empty());
}

TEST_F(FileStoreSandboxTest, AScopeThatIsALinkToOutsideIsRefused) {
  // A workspace configuration over the same root and sidecar suffix. open_backend scopes it to a
  // subdirectory, and the test expects the backend to create that subdirectory.
  const Config config{scratch_.path() / "config.yaml", FileBackendConfig{root_, ".meta.yaml"}, std::nullopt};
  fs::create_directory_symlink(outside_, root_ / "mallory");
  // "mallory" leads outside, so opening "mallory/s1" is refused before s1 is made. The check below
  // confirms the outside directory is still empty.
  auto opened = open_backend(config, std::string("mallory/s1"));
  ASSERT_FALSE(opened.has_value());
  expect_kind(opened.error(), ErrorKind::PathEscape, "path escapes workspace: " + (root_ / "mallory/s1").string());
  EXPECT_TRUE(tree(outside_).empty());

  // A scope directory replaced by such a link after the workspace was opened.
  auto alice = open_backend(config, std::string("alice"));
  ASSERT_TRUE(alice.has_value()) << format_error(alice.error());
  ASSERT_TRUE(alice->write("a.txt", std::nullopt, "x", "u", "d", false).has_value());
  // Renaming keeps the first write's file and frees the name for the link.
  fs::rename(root_ / "alice", scratch_.path() / "alice-moved");
  fs::create_directory_symlink(outside_, root_ / "alice");
  expect_kind(alice->write("b.txt", std::nullopt, "x", "u", "d", false).error(), ErrorKind::PathEscape);
  expect_kind(alice->list(std::nullopt).error(), ErrorKind::PathEscape);
  EXPECT_TRUE(tree(outside_).empty());

  // A link that stays inside the workspace directory is a scope like any other.
  fs::create_directories(root_ / "shared");
  // An absolute link to a directory inside the root. Opening "bob/s1" makes s1 under shared, where
  // the write then lands.
  fs::create_directory_symlink(root_ / "shared", root_ / "bob");
  auto bob = open_backend(config, std::string("bob/s1"));
  ASSERT_TRUE(bob.has_value()) << format_error(bob.error());
  ASSERT_TRUE(bob->write("b.txt", std::nullopt, "x", "u", "d", false).has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "shared/s1/b.txt"));
}

// The loop appends "ab/" until the path holds at least 200 KiB: 68267 segments, 204801 characters,
// then "x.txt". Read, remove and list answer NotFound, and write answers ENAMETOOLONG without
// making a single directory.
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

// The expected display of an Io error with this errno, built with os_error_display rather than a
// hard-coded system message.
std::string io_error(int code) { return "io error: " + os_error_display(code); }

TEST_F(FileStoreSandboxTest, RelativeLinksThatClimbOutAndBackInAreFollowed) {
  // The root is named "data": "../data" leads back into it.
  write_ok("real/x.txt", "inside\n");
  // Resolved from the root directory: ../data/real/x.txt climbs to the scratch directory and comes
  // back to data/real/x.txt.
  fs::create_symlink("../data/real/x.txt", root_ / "upback");
  fs::create_directory_symlink("../data", root_ / "self");
  // Resolved from data/real: ../../data/real climbs two levels to the scratch directory and
  // returns to data/real, so real/again/x.txt is real/x.txt.
  fs::create_directory_symlink("../../data/real", root_ / "real/again");
  EXPECT_EQ(store_.read("upback", std::nullopt).value_or("<error>"), "inside\n");
  EXPECT_EQ(store_.read("self/real/x.txt", std::nullopt).value_or("<error>"), "inside\n");
  EXPECT_EQ(store_.read("real/again/x.txt", std::nullopt).value_or("<error>"), "inside\n");
  write_ok("self/real/y.txt", "y\n");
  EXPECT_EQ(slurp(root_ / "real/y.txt"), "y\n");
  // The listing reports the path through the link, as the write was given it.
  EXPECT_EQ(listed("self/real"), std::vector<std::string>{"self/real/y.txt"});
  ASSERT_TRUE(store_.remove("self/real/y.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "real/y.txt"));
  // The root itself through such a link is a directory.
  expect_kind(store_.write("self", std::nullopt, "x", "u", "d").error(), ErrorKind::Io, io_error(EISDIR));
  expect_kind(store_.read("self", std::nullopt).error(), ErrorKind::NotFound, "not found: self");

  // Out and not back: the sibling "outside" is an escape.
  fs::create_symlink("../outside/x.txt", root_ / "out");
  // This link passes through data on its way, yet it ends in outside. It is judged by where it
  // ends, not by the directories it passes.
  fs::create_symlink("../data/../outside/x.txt", root_ / "winding-out");
  for (const char* path : {"out", "winding-out"}) {
    expect_kind(store_.read(path, std::nullopt).error(), ErrorKind::PathEscape,
                "path escapes workspace: " + (root_ / path).string());
  }
  EXPECT_TRUE(tree(outside_).empty());

  // A scope segment that climbs and comes back is a scope like any other.
  const Config config{scratch_.path() / "config.yaml", FileBackendConfig{root_, ".meta.yaml"}, std::nullopt};
  fs::create_directories(root_ / "dave-real");
  // A relative link that climbs out and returns to data/dave-real. The backend opens it as a
  // scope, and the write lands in dave-real.
  fs::create_directory_symlink("../data/dave-real", root_ / "dave");
  auto dave = open_backend(config, std::string("dave"));
  ASSERT_TRUE(dave.has_value()) << format_error(dave.error());
  ASSERT_TRUE(dave->write("a.txt", std::nullopt, "dave\n", "u", "d", false).has_value());
  EXPECT_EQ(slurp(root_ / "dave-real/a.txt"), "dave\n");
  auto listing = dave->list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  EXPECT_EQ(listing->file_count, 1U);
}

TEST_F(FileStoreSandboxTest, LinkLoopsAndLongChainsAreNotFound) {
  fs::create_symlink("loop", root_ / "loop");
  fs::create_directories(root_ / "end");
  write_raw(root_ / "end/x.txt", "x");
  // 41 links in a chain, one more than a lookup follows.
  for (int i = 0; i < 41; ++i) {
    // c0 to c39 each point to the next name, and c40 points to "end". Following from c0 takes 41
    // links, so c0/x.txt is not found, while c1/x.txt needs 40 and is read.
    fs::create_symlink(i == 40 ? std::string("end") : "c" + std::to_string(i + 1), root_ / ("c" + std::to_string(i)));
  }
  // Each failure message repeats the path as given, for read, remove and list alike.
  for (const char* path : {"loop", "loop/x.txt", "c0/x.txt"}) {
    const std::string missing = std::string("not found: ") + path;
    expect_kind(store_.read(path, std::nullopt).error(), ErrorKind::NotFound, missing);
    expect_kind(store_.remove(path).error(), ErrorKind::NotFound, missing);
    expect_kind(store_.list(path).error(), ErrorKind::NotFound, missing);
  }
  EXPECT_EQ(store_.read("c1/x.txt", std::nullopt).value_or("<error>"), "x");
  // A write meets what making the path's directories meets.
  const std::pair<const char*, int> writes[] = {{"loop", ELOOP}, {"loop/x.txt", EEXIST}, {"loop/a/x.txt", ELOOP}};
  // "loop" as the final name fails opening it (ELOOP). For "loop/x.txt", making directory "loop"
  // finds the name taken (EEXIST). For "loop/a/x.txt", looking up "loop/a" fails through the loop
  // (ELOOP).
  for (const auto& [path, error] : writes) {
    expect_kind(store_.write(path, std::nullopt, "x", "u", "d").error(), ErrorKind::Io, io_error(error));
  }
}

TEST_F(FileStoreSandboxTest, WritingThePathOfTheRootIsADirectoryError) {
  // Each of these paths names the root itself, with ".." kept at the root rather than treated as
  // an escape. Whole and ranged writes alike get EISDIR, and "a/.." creates no "a".
  for (const char* path : {"", ".", "..", "/", "a/..", "./../"}) {
    expect_kind(store_.write(path, std::nullopt, "x", "u", "d").error(), ErrorKind::Io, io_error(EISDIR));
    expect_kind(store_.write(path, LineRange{1, 1}, "x", "u", "d").error(), ErrorKind::Io, io_error(EISDIR));
  }
  EXPECT_TRUE(tree(root_).empty());
}

TEST_F(FileStoreSandboxTest, SomethingElseWhereADirectoryMustBeMade) {
  write_raw(root_ / "top", "file");
  fs::create_symlink("nowhere/deep", root_ / "dangling");
  fs::create_symlink("top", root_ / "to-file");
  // As mkdir(2) answers for the deepest missing directory: where it would go, the name is
  // taken; further up, the lookup's own error.
  const std::pair<const char*, int> cases[] = {
      {"top/x.txt", EEXIST},     {"top/a/x.txt", ENOTDIR},     {"dangling/x.txt", EEXIST}, {"dangling/a/x.txt", EEXIST},
      {"to-file/x.txt", EEXIST}, {"to-file/a/x.txt", ENOTDIR}, {"dangling", ENOENT},
  };
  // "top" is a file, so "top/a" fails lookup with ENOTDIR. "dangling/a/x.txt" has "dangling" as
  // its deepest missing directory, whose name a link already takes, so it gets EEXIST. The bare
  // "dangling" cannot be created because the link's target directory "nowhere" is missing, so it
  // gets ENOENT.
  for (const auto& [path, error] : cases) {
    expect_kind(store_.write(path, std::nullopt, "x", "u", "d").error(), ErrorKind::Io, io_error(error));
  }
  // The directories that the dangling link's text names are never made.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
  // Only the three entries made above remain: no "nowhere" and no "a".
  EXPECT_EQ(names, (std::set<std::string>{"dangling", "to-file", "top"}));
  EXPECT_EQ(slurp(root_ / "top"), "file");
  // A dangling link to a name in an existing directory is written through, as an open would.
  fs::create_symlink("made.txt", root_ / "to-new");
  // made.txt goes in the root, which exists, so the write follows the link and creates it.
  write_ok("to-new", "new\n");
  EXPECT_EQ(slurp(root_ / "made.txt"), "new\n");

  // The scope of a workspace: a file where its directory goes.
  const Config config{scratch_.path() / "config.yaml", FileBackendConfig{root_, ".meta.yaml"}, std::nullopt};
  // Opening a scope makes its directory. Where a file or a link takes that name, the answer is
  // EEXIST; below a file, it is ENOTDIR.
  const std::pair<const char*, int> scopes[] = {{"top", EEXIST}, {"top/s1", ENOTDIR}, {"dangling", EEXIST}};
  for (const auto& [scope, error] : scopes) {
    auto opened = open_backend(config, std::string(scope));
    ASSERT_FALSE(opened.has_value()) << scope;
    expect_kind(opened.error(), ErrorKind::Io, io_error(error));
  }
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(FileStoreSandboxTest, ASocketIsAnsweredAsAnyOtherSpecialFile) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The zeroed address plus the strict size check below leave at least one NUL after the path in
  // sun_path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string where = (root_ / "sock.txt").string();
  ASSERT_LT(where.size(), sizeof(address.sun_path));
  std::copy(where.begin(), where.end(), address.sun_path);
  // bind creates the socket file at that path inside the root.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  for (const char* path : {"sock.txt", "pipe.txt"}) {
    const std::string missing = std::string("not found: ") + path;
    expect_kind(store_.read(path, std::nullopt).error(), ErrorKind::NotFound, missing);
    expect_kind(store_.remove(path).error(), ErrorKind::NotFound, missing);
    // Both special files give the same answers. The write's message states the reason rather than
    // an errno text.
    expect_kind(store_.write(path, std::nullopt, "x", "u", "d").error(), ErrorKind::Io, "io error: not a regular file");
  }
  ::close(sock);
  // Neither special file is replaced or removed.
  EXPECT_EQ(tree(root_), (std::set<std::string>{"pipe.txt", "sock.txt"}));
}

TEST_F(FileStoreSandboxTest, APathPastPathMaxIsNeverFoundAndNeverWritten) {
  // A file that exists below a joined path longer than PATH_MAX, made through descriptors.
  const std::string segment(200, 'd');
  std::string relative;
  int dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Each loop adds one 200-character directory, made and opened relative to the previous
  // descriptor, so no single call ever passes a long path. The loop stops once the joined path
  // reaches PATH_MAX.
  while ((root_ / relative).native().size() < PATH_MAX) {
    ASSERT_EQ(::mkdirat(dir, segment.c_str(), 0777), 0);
    const int next = ::openat(dir, segment.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    relative += segment + "/";
  }
  const int file = ::openat(dir, "x.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(dir);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  const std::string path = relative + "x.txt";
  const std::string missing = "not found: " + path;
  expect_kind(store_.read(path, std::nullopt).error(), ErrorKind::NotFound, missing);
  expect_kind(store_.remove(path).error(), ErrorKind::NotFound, missing);
  expect_kind(store_.write(path, std::nullopt, "y", "u", "d").error(), ErrorKind::Io, io_error(ENAMETOOLONG));
  // The scope is the deepest directory, with its trailing slash dropped.
  const std::string scope = relative.substr(0, relative.size() - 1);
  expect_kind(store_.list(scope).error(), ErrorKind::NotFound, "not found: " + scope);

  // Through a link that leads out, such a path is an escape first, for every operation.
  fs::create_directory_symlink(outside_, root_ / "out");
  // Here the escape is reported for all four operations, including list, which answers NotFound
  // for the path without the link.
  const std::string out = "out/" + path;
  const std::string escape = "path escapes workspace: " + (root_ / out).string();
  expect_kind(store_.read(out, std::nullopt).error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.remove(out).error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.write(out, std::nullopt, "y", "u", "d").error(), ErrorKind::PathEscape, escape);
  expect_kind(store_.list(out).error(), ErrorKind::PathEscape, escape);
  EXPECT_TRUE(tree(outside_).empty());
}

// Without /proc (a container, a chroot) every operation still works: none of them needs it.
TEST_F(FileStoreSandboxTest, EveryOperationWorksWithoutProc) {
  // The work runs in a child process, so that unmounting /proc affects only its private mount
  // namespace and never the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making "/" recursively private keeps the unmount from propagating out of the new namespace.
    // Exit code 77 means the setup could not be done and turns into a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      ::_exit(77);
    }
    // If /proc/self/fd is still reachable, the test would prove nothing, so it skips.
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
  // The removal deletes a.txt but leaves its directory "dir" in place.
  EXPECT_TRUE(tree(root_).count("dir") == 1 && !fs::exists(root_ / "dir/a.txt"));
}

}  // namespace
}  // namespace velmora
