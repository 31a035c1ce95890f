// Writes and removes as a hostile or an ordinary user meets them: the owner and the set-ID bits
// of a replaced file, a failure at any step that changes nothing, a writer who may write a file
// but not its directory, forked writers, a tree deeper than the descriptors, killed writers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "metadata/sha256.h"
#include "platform/staging_name.h"
#include "platform/unique_fd.h"
#include "storage/file_store.h"
#include "storage/file_store_write.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::in_child;
using testing_support::listed_paths;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;

constexpr uid_t kUser = testing_support::kUnprivilegedUser;  // the user a dropped child becomes
constexpr uid_t kOther = 65533;                              // another user, who owns files that kUser may write

std::string outcome(const Result<void>& result) { return result ? "" : format_error(result.error()); }

// Sets or clears the immutable attribute; false where the file system or the process cannot.
bool set_immutable(const fs::path& path, bool on) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

class FileStoreOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    // Every user may reach the workspace (the scratch directory is the creator's alone).
    ::chmod(scratch_.path().c_str(), 0755);
    ::chmod(root_.c_str(), 0777);
  }
  void write_ok(std::string_view path, std::string_view content) {
    auto written = store_.write(path, std::nullopt, content, "tester", "d");
    ASSERT_TRUE(written.has_value()) << path << ": " << format_error(written.error());
  }
  struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }
  // The stored record of `path` as a listing shows it, with the digest of the data file.
  void expect_listed_with_digest(const std::string& path) {
    auto listing = store_.list(std::nullopt);
    ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
    for (const FileMetadata& file : listing->files) {
      if (file.relative_path == path) {
        EXPECT_EQ(file.sha256, sha256_hex(slurp(root_ / path))) << path;
        return;
      }
    }
    ADD_FAILURE() << path << " not listed";
  }
  bool root_user() const { return ::geteuid() == 0; }

  ScratchDir scratch_;
  const fs::path root_ = scratch_.path() / "ws";
  FileStore store_{root_, ".meta.yaml"};
};

// A user's own set-user-ID file written by root stays the user's: root never gets a
// set-user-ID program whose bytes the user chose. The sidecar keeps its owner too, and a file
// with another hard link likewise.
TEST_F(FileStoreOwnerTest, RootWritingAUsersSetUserIdFileKeepsItsOwner) {
  if (!root_user()) GTEST_SKIP() << "needs root";
  for (const bool linked : {false, true}) {
    const std::string name = linked ? "linked.sh" : "tool.sh";
    write_ok(name, "#!/bin/sh\necho old\n");
    const fs::path data = root_ / name;
    const fs::path sidecar = root_ / (name + ".meta.yaml");
    if (linked) fs::create_hard_link(data, root_ / "other-link");
    ASSERT_EQ(::chown(data.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(data.c_str(), 04755), 0);
    ASSERT_EQ(::chown(sidecar.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(sidecar.c_str(), 0640), 0);

    write_ok(name, "#!/bin/sh\necho new\n");
    const struct stat after = stat_of(data);
    EXPECT_EQ(slurp(data), "#!/bin/sh\necho new\n");
    EXPECT_EQ(after.st_uid, kUser) << name;
    EXPECT_EQ(after.st_gid, kUser) << name;
    EXPECT_EQ(after.st_mode & 07777, 04755u) << name;
    const struct stat sidecar_after = stat_of(sidecar);
    EXPECT_EQ(sidecar_after.st_uid, kUser) << name;
    EXPECT_EQ(sidecar_after.st_mode & 07777, 0640u) << name;
    expect_listed_with_digest(name);
  }
}

// A user who cannot give a new file the old one's owner never passes the set-ID bits on to a
// file of their own: a file with one link is written in place (owner and file kept), one with
// two links gets a new file of the writer without the set-ID bits.
TEST_F(FileStoreOwnerTest, AWriterWhoCannotKeepTheOwnerNeverCarriesSetIdBitsOver) {
  if (!root_user()) GTEST_SKIP() << "needs root to make files of other users";
  write_ok("single.sh", "old single\n");
  write_ok("double.sh", "old double\n");
  fs::create_hard_link(root_ / "double.sh", root_ / "double-link.sh");
  for (const char* name : {"single.sh", "double.sh", "single.sh.meta.yaml", "double.sh.meta.yaml"}) {
    ASSERT_EQ(::chown((root_ / name).c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod((root_ / name).c_str(), std::string(name).ends_with(".sh") ? 06777 : 0666), 0);
  }
  const ino_t single_inode = stat_of(root_ / "single.sh").st_ino;
  const std::string result = in_child(
      [&] {
        const std::string single = outcome(store_.write("single.sh", std::nullopt, "new single\n", "u", "d"));
        const std::string twice = outcome(store_.write("double.sh", std::nullopt, "new double\n", "u", "d"));
        return single + twice;
      },
      true);
  ASSERT_EQ(result, "");
  const struct stat single = stat_of(root_ / "single.sh");
  EXPECT_EQ(slurp(root_ / "single.sh"), "new single\n");
  EXPECT_EQ(single.st_ino, single_inode);
  EXPECT_EQ(single.st_uid, kOther);
  EXPECT_EQ(single.st_mode & S_ISUID, 0u);  // the kernel drops it when another user writes
  const struct stat twice = stat_of(root_ / "double.sh");
  EXPECT_EQ(slurp(root_ / "double.sh"), "new double\n");
  EXPECT_EQ(slurp(root_ / "double-link.sh"), "old double\n");
  EXPECT_EQ(twice.st_uid, kUser);
  EXPECT_EQ(twice.st_mode & 07777, 0777u);
  expect_listed_with_digest("single.sh");
  expect_listed_with_digest("double.sh");
  EXPECT_EQ(tree(root_), (std::set<std::string>{"single.sh", "single.sh.meta.yaml", "double.sh", "double-link.sh",
                                                "double.sh.meta.yaml"}));
}

// A user who may write a file but not its directory still writes it: through the file itself
// in a directory that is read-only to them, and in a sticky directory whose file is another
// user's. The file keeps its owner and its sidecar its digest. A file with a second link
// there is never written in place: that write fails and changes nothing.
TEST_F(FileStoreOwnerTest, AWriterWhoMayWriteTheFileButNotItsDirectoryStillWritesIt) {
  if (!root_user()) GTEST_SKIP() << "needs root to make the directories and drop to another user";
  struct Case {
    const char* dir;
    mode_t dir_mode;
  };
  for (const Case& c : {Case{"readonly", 0555}, Case{"sticky", 01777}}) {
    const std::string dir = c.dir;
    write_ok(dir + "/notes.txt", "line 1\nline 2\n");
    write_ok(dir + "/linked.txt", "kept\n");
    fs::create_hard_link(root_ / dir / "linked.txt", root_ / dir / "second-link");
    for (const char* name : {"notes.txt", "notes.txt.meta.yaml", "linked.txt", "linked.txt.meta.yaml"}) {
      ASSERT_EQ(::chown((root_ / dir / name).c_str(), kOther, kOther), 0);
      ASSERT_EQ(::chmod((root_ / dir / name).c_str(), 0666), 0);
    }
    ASSERT_EQ(::chmod((root_ / dir).c_str(), c.dir_mode), 0);
    const std::set<std::string> before = tree(root_ / dir);
    const std::string linked_sidecar = slurp(root_ / dir / "linked.txt.meta.yaml");

    const std::string notes_sidecar = slurp(root_ / dir / "notes.txt.meta.yaml");
    const std::string result = in_child(
        [&] {
          // Written in place, a failed sidecar still changes nothing.
          const WriteFaults no_space{[] { return std::optional<IoError>(IoError::from_errno(ENOSPC)); }};
          std::string failed =
              outcome(write_stored_file(store_, dir + "/notes.txt", std::nullopt, "lost\n", "u", "d", no_space));
          if (failed != "io error: No space left on device (os error 28)") return "faulty write: " + failed;
          if (slurp(root_ / dir / "notes.txt") != "line 1\nline 2\n")
            return std::string("faulty write changed the data");
          if (slurp(root_ / dir / "notes.txt.meta.yaml") != notes_sidecar) return std::string("... and the sidecar");
          std::string whole = outcome(store_.write(dir + "/notes.txt", std::nullopt, "new 1\n", "u", "d"));
          std::string ranged = outcome(store_.write(dir + "/notes.txt", LineRange{2, 2}, "new 2\n", "u", "d"));
          std::string linked = outcome(store_.write(dir + "/linked.txt", std::nullopt, "lost\n", "u", "d"));
          return whole + "|" + ranged + "|" + linked;
        },
        true);
    const std::string refused = c.dir_mode == 0555 ? "io error: Permission denied (os error 13)"
                                                   : "io error: Operation not permitted (os error 1)";
    EXPECT_EQ(result, "||" + refused) << dir;
    EXPECT_EQ(slurp(root_ / dir / "notes.txt"), "new 1\nnew 2\n") << dir;
    EXPECT_EQ(stat_of(root_ / dir / "notes.txt").st_uid, kOther) << dir;
    EXPECT_EQ(stat_of(root_ / dir / "notes.txt.meta.yaml").st_uid, kOther) << dir;
    expect_listed_with_digest(dir + "/notes.txt");
    EXPECT_EQ(slurp(root_ / dir / "linked.txt"), "kept\n") << dir;
    EXPECT_EQ(slurp(root_ / dir / "linked.txt.meta.yaml"), linked_sidecar) << dir;
    EXPECT_EQ(tree(root_ / dir), before) << dir;
    ::chmod((root_ / dir).c_str(), 0777);
  }
}

// The sidecar's placement fails (an immutable sidecar, a sidecar that is a mount point, or a
// fault put in its place): the data file is put back as it was, a new file's name removed
// again, and nothing is left behind.
TEST_F(FileStoreOwnerTest, ASidecarThatCannotBePlacedChangesNothing) {
  enum class How { Fault, Immutable, MountPoint };
  struct Case {
    How how;
    bool new_file;
    const char* message;
  };
  const std::vector<Case> cases = {
      {How::Fault, false, "io error: Input/output error (os error 5)"},
      {How::Fault, true, "io error: Input/output error (os error 5)"},
      {How::Immutable, false, "io error: Operation not permitted (os error 1)"},
      {How::Immutable, true, "io error: Operation not permitted (os error 1)"},
      {How::MountPoint, false, "io error: Device or resource busy (os error 16)"},
  };
  const fs::path mounted_source = scratch_.path() / "mounted-source";
  write_raw(mounted_source, "mounted\n");
  // A case left out is noted, not marked as GoogleTest's skips are: ctest would take the whole
  // test for skipped, and hide the failures of the other cases.
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(index++) + ".txt";
    const fs::path data = root_ / name;
    const fs::path sidecar = root_ / (name + ".meta.yaml");
    if (c.new_file) {
      // A sidecar without its data file: the new data file is placed, then its sidecar.
      write_ok(name, "old\n");
      fs::remove(data);
    } else {
      write_ok(name, "old\n");
    }
    WriteFaults faults;
    bool unmount = false;
    if (c.how == How::Fault) {
      faults.sidecar_placement = [] { return std::optional<IoError>(IoError::from_errno(EIO)); };
    } else if (c.how == How::Immutable) {
      if (!set_immutable(sidecar, true)) {
        std::cout << "[ CASE LEFT OUT ] immutable sidecar: not supported here\n";
        continue;
      }
    } else {
      if (!root_user() || ::mount(mounted_source.c_str(), sidecar.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::cout << "[ CASE LEFT OUT ] sidecar mount point: cannot bind-mount here\n";
        continue;
      }
      unmount = true;
    }
    const std::string sidecar_before = slurp(sidecar);
    const std::set<std::string> before = tree(root_);
    auto written = write_stored_file(store_, name, std::nullopt, "new\n", "u", "d", faults);
    if (c.how == How::Immutable) set_immutable(sidecar, false);
    if (unmount) ::umount2(sidecar.c_str(), MNT_DETACH);
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(format_error(written.error()), c.message) << name;
    if (c.new_file) {
      EXPECT_FALSE(fs::exists(data)) << name;
    } else {
      EXPECT_EQ(slurp(data), "old\n") << name;
    }
    if (!unmount) {
      EXPECT_EQ(slurp(sidecar), sidecar_before) << name;
    }
    EXPECT_EQ(tree(root_), before) << name;
    // The name still takes a write afterwards.
    write_ok(name, "later\n");
    expect_listed_with_digest(name);
  }
}

// A remove whose data file cannot leave its name (a mount point, an immutable file, a directory
// that a user other than root may not change) fails with the data file and its sidecar as they
// were, and so does one whose sidecar cannot be deleted: the file is still listed.
TEST_F(FileStoreOwnerTest, ARemoveThatCannotMoveTheDataFileChangesNothing) {
  const fs::path mounted_source = scratch_.path() / "mounted-source";
  write_raw(mounted_source, "mounted\n");
  struct Case {
    const char* name;
    const char* what;  // which file is made unremovable, and how
    const char* message;
  };
  for (const Case& c : {Case{"immutable.txt", "immutable data", "io error: Operation not permitted (os error 1)"},
                        Case{"mounted.txt", "mount point", "io error: Device or resource busy (os error 16)"},
                        Case{"sidecar.txt", "immutable sidecar", "io error: Operation not permitted (os error 1)"},
                        Case{"ro/readonly.txt", "read-only directory", "io error: Permission denied (os error 13)"}}) {
    const std::string what = c.what;
    write_ok(c.name, "mounted\n");
    // Root may change any directory: its remove runs in a child dropped to another user.
    const bool dropped = what == "read-only directory" && root_user();
    if (what == "read-only directory") {
      ASSERT_EQ(::chmod((root_ / "ro").c_str(), 0555), 0);
    }
    const fs::path data = root_ / c.name;
    const fs::path sidecar = root_ / (std::string(c.name) + ".meta.yaml");
    const fs::path unremovable = what == "immutable sidecar" ? sidecar : data;
    bool unmount = false;
    if (what == "mount point") {
      if (!root_user() || ::mount(mounted_source.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::cout << "[ CASE LEFT OUT ] data file mount point: cannot bind-mount here\n";
        continue;
      }
      unmount = true;
    } else if (what == "read-only directory") {
    } else if (!set_immutable(unremovable, true)) {
      std::cout << "[ CASE LEFT OUT ] " << what << ": not supported here\n";
      continue;
    }
    const std::set<std::string> before = tree(root_);
    const auto remove = [&] { return outcome(store_.remove(c.name)); };
    EXPECT_EQ(dropped ? in_child(remove, true) : remove(), c.message) << c.name;
    EXPECT_EQ(tree(root_), before) << c.name;
    EXPECT_EQ(slurp(data), "mounted\n") << c.name;
    expect_listed_with_digest(c.name);
    if (unmount) {
      ::umount2(data.c_str(), MNT_DETACH);
    } else if (what == "read-only directory") {
      ::chmod((root_ / "ro").c_str(), 0755);
    } else {
      set_immutable(unremovable, false);
    }
    ASSERT_TRUE(store_.remove(c.name).has_value()) << c.name;
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(sidecar));
  }
}

// Makes every linkat with AT_EMPTY_PATH in this process fail with `error`, as a kernel does that
// counts only the initial namespace's capabilities; false where no filter can be installed.
bool refuse_links_of_unnamed_files(int error) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // the flags' low half
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Where the kernel refuses to name a file made without a name (ENOENT or EPERM from linkat
// with AT_EMPTY_PATH), new files and sidecars are made under a staging name instead: every
// write still succeeds, and nothing is left behind.
TEST_F(FileStoreOwnerTest, NewFilesAreMadeUnderAStagingNameWhereUnnamedOnesCannotBeLinked) {
  for (const int error : {ENOENT, EPERM}) {
    const std::string dir = "refused-" + std::to_string(error);
    const std::string result = in_child([&] {
      if (!refuse_links_of_unnamed_files(error)) return std::string("skip");
      std::string outcomes;
      for (int i = 0; i < 3; ++i) {
        outcomes += outcome(store_.write(dir + "/new" + std::to_string(i) + ".txt", std::nullopt,
                                         "text " + std::to_string(i) + "\n", "u", "d"));
      }
      outcomes += outcome(store_.write(dir + "/new0.txt", std::nullopt, "again\n", "u", "d"));
      return outcomes;
    });
    if (result == "skip") GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(result, "") << dir;
    EXPECT_EQ(slurp(root_ / dir / "new0.txt"), "again\n");
    EXPECT_EQ(slurp(root_ / dir / "new2.txt"), "text 2\n");
    EXPECT_EQ(tree(root_ / dir), (std::set<std::string>{"new0.txt", "new0.txt.meta.yaml", "new1.txt",
                                                        "new1.txt.meta.yaml", "new2.txt", "new2.txt.meta.yaml"}));
    for (int i = 0; i < 3; ++i) expect_listed_with_digest(dir + "/new" + std::to_string(i) + ".txt");
  }
}

// Forked writers, many at once, each with new and shared names: no write fails (no two of them
// ever meet on one temporary name).
TEST_F(FileStoreOwnerTest, ForkedWritersNeverCollide) {
  constexpr int kWriters = 12;
  constexpr int kWrites = 150;
  const std::string failures = testing_support::failures_of_children(kWriters, [&](int w) {
    std::string failures;
    for (int i = 0; i < kWrites; ++i) {
      const std::string own = "w" + std::to_string(w) + "/f" + std::to_string(i % 10) + ".txt";
      const std::string shared = "shared/f" + std::to_string(i % 7) + ".txt";
      for (const std::string& path : {own, shared}) {
        if (auto written = store_.write(path, std::nullopt, "text " + std::to_string(i), "u", "d"); !written) {
          failures += path + ": " + format_error(written.error()) + "\n";
        }
      }
      if (i % 25 == 24) (void)store_.remove(shared);
    }
    return failures;
  });
  EXPECT_EQ(failures, "");
  for (const auto& entry : tree(root_)) EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
}

// What a listing shows a user who may not read every directory: another user's 0700 directory
// and a directory whose entries may not be looked up are left out, the rest is listed; such a
// directory as the scope, or as the store's root, lists nothing; a scope that may not be
// looked up is not found, and one that leads out stays an escape.
TEST_F(FileStoreOwnerTest, DirectoriesAUserMayNotReadAreLeftOutOfTheirListings) {
  if (!root_user()) GTEST_SKIP() << "needs root to make another user's directory and drop to a user";
  for (const char* path : {"top.txt", "open/a.txt", "open/deeper/b.txt", "priv/secret.txt", "priv/inner/c.txt",
                           "shut/d.txt", "zz/e.txt"}) {
    write_ok(path, "x\n");
  }
  ASSERT_EQ(::chown((root_ / "priv").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod((root_ / "priv").c_str(), 0700), 0);
  // Readable, but its entries cannot be looked up or opened.
  ASSERT_EQ(::chmod((root_ / "shut").c_str(), 0744), 0);
  fs::create_directory_symlink(scratch_.path(), root_ / "out");
  const std::string result = in_child(
      [&] {
        auto text = [](const Result<FileListing>& listing) {
          if (!listing) return format_error(listing.error());
          std::string shown = "[" + listing->scope.value_or("-") + "]";
          for (const std::string& path : listed_paths(*listing)) shown += " " + path;
          return shown;
        };
        std::string out;
        out += text(store_.list(std::nullopt)) + "\n";
        for (const char* scope : {"priv", "shut", "priv/inner", "open", "out"}) out += text(store_.list(scope)) + "\n";
        out += text(FileStore(root_ / "priv", ".meta.yaml").list(std::nullopt)) + "\n";
        out += text(FileStore(root_ / "priv" / "inner", ".meta.yaml").list(std::nullopt)) + "\n";
        out += text(FileStore::scoped(root_, "priv", ".meta.yaml").list(std::nullopt)) + "\n";
        return out;
      },
      true);
  EXPECT_EQ(result,
            "[-] open/a.txt open/deeper/b.txt top.txt zz/e.txt\n"
            "[priv]\n"
            "[shut]\n"
            "not found: priv/inner\n"
            "[open] open/a.txt open/deeper/b.txt\n"
            "path escapes workspace: " +
                (root_ / "out").string() +
                "\n"
                "[-]\n"
                "[-]\n"
                "[-]\n");
}

// Running out of descriptors part way fails the listing with that error wherever it happens
// (the root, a directory, a sidecar), instead of listing what was read before as the whole.
TEST_F(FileStoreOwnerTest, ADescriptorShortageFailsTheListingWhereverItComes) {
  write_ok("top.txt", "x\n");
  write_ok("sub/a.txt", "x\n");
  // The listing holds the root, one stream per level and one sidecar: 4 here.
  for (int free_slots = 0; free_slots <= 5; ++free_slots) {
    const std::string result = in_child([&] {
      const struct rlimit limit { 64, 64 };
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
      std::vector<int> taken;
      for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
      for (int i = 0; i < free_slots && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
      }
      auto listing = store_.list(std::nullopt);
      return listing ? "listed " + std::to_string(listing->file_count) : format_error(listing.error());
    });
    EXPECT_EQ(result, free_slots < 4 ? "io error: Too many open files (os error 24)" : "listed 2") << free_slots;
  }
}

// A tree deeper than the descriptors allow: a listing fails instead of leaving the deep file
// out, and a new write that deep fails before it makes a single directory.
TEST_F(FileStoreOwnerTest, ATreeDeeperThanTheDescriptorsFailsInsteadOfHidingOrHalfMaking) {
  constexpr int kDepth = 300;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "d/";
  write_ok("top.txt", "top\n");
  write_ok(deep + "deep.txt", "deep\n");
  std::string other;
  for (int i = 0; i < kDepth; ++i) other += "e/";
  const std::string result = in_child([&] {
    const struct rlimit limit { 128, 128 };
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    auto listing = store_.list(std::nullopt);
    std::string listed = listing ? "listed " + std::to_string(listing->file_count) : format_error(listing.error());
    return listed + "|" + outcome(store_.write(other + "x.txt", std::nullopt, "x", "u", "d"));
  });
  EXPECT_EQ(result, "io error: Too many open files (os error 24)|io error: Too many open files (os error 24)");
  EXPECT_FALSE(fs::exists(root_ / "e"));
  // With descriptors enough, both are there.
  auto listing = store_.list(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->file_count, 2u);
}

// Killed writers leave only files of the staging form behind, and a listing of their folders
// takes every one of them away; the stored files are whole and listed afterwards.
TEST_F(FileStoreOwnerTest, KilledWritersLeaveOnlyStagingFilesAndAListingTakesThemAway) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "sub/c.txt"};
  for (const std::string& name : names) write_ok(name, "start\n");
  std::size_t left_behind = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<pid_t> writers;
    for (int w = 0; w < 3; ++w) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (int version = 0;; ++version) {
          const std::string& name = names[(version + w) % names.size()];
          if (version % 9 == 8) {
            (void)store_.remove(name);
          } else if (version % 5 == 4) {
            (void)store_.write(name, LineRange{2, 3}, std::string(1000 + version, 'y') + "\n", "u", "d");
          } else {
            (void)store_.write(name, std::nullopt, std::string(20000 + version, 'x'), "u", "d");
          }
        }
      }
      writers.push_back(child);
    }
    ::usleep(static_cast<useconds_t>(2000 + (round * 3571) % 20000));
    for (const pid_t writer : writers) ::kill(writer, SIGKILL);
    for (const pid_t writer : writers) ::waitpid(writer, nullptr, 0);
    for (const std::string& entry : tree(root_)) {
      const std::string file = fs::path(entry).filename().string();
      if (!file.starts_with(".")) continue;
      ++left_behind;
      EXPECT_TRUE(is_staging_name(file)) << "round " << round << ": " << entry;
    }
    // Every second round the listing comes at once, the others after a write of each name.
    if (round % 2 == 1) {
      for (const std::string& name : names) write_ok(name, "between\n");
    }
    auto listing = store_.list(std::nullopt);
    ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
    for (const std::string& entry : tree(root_)) {
      EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << "round " << round << ": " << entry;
    }
  }
  std::cout << "[ INFO     ] staging files left by killed writers: " << left_behind << "\n";
  for (const std::string& name : names) {
    write_ok(name, "end\n");
    expect_listed_with_digest(name);
  }
}

}  // namespace
}  // namespace velmora
