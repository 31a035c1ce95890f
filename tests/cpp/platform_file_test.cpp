// The file helpers that the stores build their ordering on: a name is unlinked only while it
// leads to the file that was seen there, and a directory is listed only where no link stands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/directory_stream.h"
#include "platform/extended_attributes.h"
#include "platform/file_identity.h"
#include "platform/file_status.h"
#include "platform/staging_name.h"
#include "platform/unique_fd.h"
#include "platform/writeback.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// The temporary stream writes the text and closes the file at the end of the statement.
void make_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(PlatformFile, UnlinkAtIfSameRemovesTheNameOnlyWhileItLeadsToTheFileSeen) {
  ScratchDir scratch;
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  make_file(scratch.path() / "seen", "old");
  // status_at records the file that "seen" leads to; later calls compare against this snapshot,
  // not against the name.
  const auto seen = status_at(dir.get(), "seen");
  ASSERT_TRUE(seen.has_value());

  // Replaced meanwhile by another file under the same name: the newcomer stays.
  fs::rename(scratch.path() / "seen", scratch.path() / "moved");
  // After the rename the old file lives on as "moved" and the new "seen" is a different file, so
  // the unlink succeeds yet removes nothing.
  make_file(scratch.path() / "seen", "new");
  EXPECT_TRUE(unlink_at_if_same(dir.get(), "seen", *seen).has_value());
  EXPECT_TRUE(fs::exists(scratch.path() / "seen"));

  // Gone: nothing to do, no error.
  EXPECT_TRUE(unlink_at_if_same(dir.get(), "absent", *seen).has_value());

  // Still the file seen: removed.
  const auto moved = status_at(dir.get(), "moved");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(unlink_at_if_same(dir.get(), "moved", *moved).has_value());
  EXPECT_FALSE(fs::exists(scratch.path() / "moved"));
}

TEST(PlatformFile, NameLeadsToJudgesALinkAsItself) {
  ScratchDir scratch;
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  make_file(scratch.path() / "file", "x");
  fs::create_symlink("file", scratch.path() / "link");
  UniqueFd file(::open((scratch.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The name is judged without following links: "link" is not the file, and a missing name answers
  // false rather than an error.
  EXPECT_TRUE(name_leads_to(dir.get(), "file", file.get()));
  EXPECT_FALSE(name_leads_to(dir.get(), "link", file.get()));
  EXPECT_FALSE(name_leads_to(dir.get(), "absent", file.get()));
  // status_at_following resolves the link to the regular file, while status_at reports on the name
  // as it stands.
  const auto followed = status_at_following(dir.get(), "link");
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(followed->is_regular());
  EXPECT_EQ(status_at(dir.get(), "absent").error().code(), ENOENT);
}

TEST(PlatformFile, DirectoryStreamListsEveryEntryAndNeverOpensThroughALink) {
  ScratchDir scratch;
  fs::create_directory(scratch.path() / "sub");
  make_file(scratch.path() / "sub/a", "");
  fs::create_directory(scratch.path() / "sub/d");
  fs::create_symlink("a", scratch.path() / "sub/l");
  fs::create_symlink("sub", scratch.path() / "to_sub");
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  // A link to a directory is refused as no directory (O_DIRECTORY with O_NOFOLLOW).
  EXPECT_EQ(DirectoryStream::open(dir.get(), "to_sub").error().code(), ENOTDIR);
  EXPECT_EQ(DirectoryStream::open(dir.get(), "sub/a").error().code(), ENOTDIR);
  EXPECT_EQ(DirectoryStream::open(dir.get(), "missing").error().code(), ENOENT);

  // next yields a result whose value is empty once the listing is exhausted.
  auto stream = DirectoryStream::open(dir.get(), "sub");
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> seen;
  for (;;) {
    auto entry = stream->next();
    ASSERT_TRUE(entry.has_value());
    if (!*entry) break;
    const std::string name((*entry)->name);
    if (name == "." || name == "..") continue;
    EntryType type = (*entry)->type;
    // Where the listing gives no type, the type is looked up by name in the stream's own directory
    // descriptor.
    if (type == EntryType::Unknown) type = *entry_type_at(stream->fd(), name.c_str());
    // Anything that is neither a directory nor a regular file is labelled a link; the next check
    // requires that only "l" reports as one.
    const char* kind = type == EntryType::Directory ? "dir" : type == EntryType::Regular ? "file" : "link";
    EXPECT_EQ(type == EntryType::Link, name == "l") << name;
    seen.push_back(name + ":" + kind);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:file", "d:dir", "l:link"}));
}

TEST(PlatformFile, StagingNamesAreOfOneFormOnly) {
  struct Case {
    const char* name;
    bool staging;
  };
  // From the cases, a staging name is a leading dot, the fixed prefix, exactly 16 lowercase
  // hexadecimal digits and ".tmp", with at most one "~" after it. Rejected forms include a missing
  // dot, uppercase digits, 15 or 17 digits, a non-hex digit, or more text after ".tmp".
  for (const Case& c :
       {Case{".velmora-0123456789abcdef.tmp", true}, Case{".velmora-0123456789abcdef.tmp~", true},
        Case{".velmora-0000000000000000.tmp", true}, Case{".velmora-0123456789abcdef.tmp~~", false},
        Case{".velmora-0123456789ABCDEF.tmp", false}, Case{".velmora-0123456789abcde.tmp", false},
        Case{".velmora-0123456789abcdef0.tmp", false}, Case{".velmora-0123456789abcdeg.tmp", false},
        Case{"velmora-0123456789abcdef.tmp", false}, Case{".velmora-0123456789abcdef.tmp.x", false},
        Case{".velmora-0123456789abcdef", false}, Case{".velmora-", false}, Case{"", false}, Case{"a.txt", false}}) {
    EXPECT_EQ(is_staging_name(c.name), c.staging) << c.name;
  }
}

// Every extended attribute of a file, keyed by name.
std::map<std::string, std::string> attributes_of(int fd) {
  std::map<std::string, std::string> found;
  char names[4096];
  // flistxattr fills names with NUL-terminated names back to back; on failure size is negative,
  // the loop does not run, and the map stays empty.
  const ssize_t size = ::flistxattr(fd, names, sizeof names);
  for (ssize_t at = 0; at < size;) {
    const std::string name(names + at);
    // Steps past the name and its terminating NUL to the next one.
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[4096];
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value, sizeof value);
    // A value that cannot be read into the 4096-byte buffer is recorded as "<unreadable>", so a
    // mismatch still shows in the comparison.
    found[name] = got < 0 ? "<unreadable>" : std::string(value, static_cast<std::size_t>(got));
  }
  return found;
}

// An access ACL in the kernel's form: user::rw-, user:<user>:r--, group::r--, mask::r-x, other::r--.
std::string access_acl(std::uint32_t user) {
  std::string acl;
  // Appends value as bytes, least significant first. The result is 4 header bytes, then 8 bytes
  // per entry: a 2-byte tag, a 2-byte permission and a 4-byte id, 44 bytes in all for five
  // entries.
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  const std::uint32_t none = 0xFFFFFFFF;
  // Only the named-user entry carries the id passed in; the other entries carry none.
  for (auto [tag, perm, id] : {std::tuple{0x01u, 6u, none}, std::tuple{0x02u, 4u, user}, std::tuple{0x04u, 4u, none},
                               std::tuple{0x10u, 5u, none}, std::tuple{0x20u, 4u, none}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

TEST(PlatformFile, CopyExtendedAttributesCarriesEveryAttributeAndTheAccessAcl) {
  ScratchDir scratch;
  make_file(scratch.path() / "from", "old\n");
  make_file(scratch.path() / "to", "new\n");
  UniqueFd from(::open((scratch.path() / "from").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd to(::open((scratch.path() / "to").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(from.valid() && to.valid());
  ASSERT_EQ(::fchmod(from.get(), 0644), 0);
  ASSERT_EQ(::fchmod(to.get(), 0644), 0);
  const std::string acl = access_acl(65534);
  const std::string big(3000, 'v');
  // A file system without user attributes skips the test instead of failing it.
  if (::fsetxattr(from.get(), "user.x", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(::fsetxattr(from.get(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(::fsetxattr(from.get(), "user.big", big.data(), big.size(), 0), 0);
  ASSERT_EQ(::fsetxattr(from.get(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  // An attribute of `to` that `from` lacks is none of the copy's business.
  ASSERT_EQ(::fsetxattr(to.get(), "user.own", "o", 1, 0), 0);

  ASSERT_TRUE(copy_extended_attributes(from.get(), to.get()).has_value());
  // expected is read back from the source and holds user.x, user.empty, user.big and the ACL. The
  // target must hold those plus its own user.own, which the copy leaves in place.
  std::map<std::string, std::string> expected = attributes_of(from.get());
  EXPECT_EQ(expected.size(), 4u);
  expected["user.own"] = "o";
  EXPECT_EQ(attributes_of(to.get()), expected);
  EXPECT_EQ(expected["system.posix_acl_access"], acl);
  // The ACL's mask shows as the group bits.
  struct stat info;
  ASSERT_EQ(::fstat(to.get(), &info), 0);
  // Both files start at 0644; the copied mask r-x sets the group bits to 5, giving 0654.
  EXPECT_EQ(info.st_mode & 0777, 0654u);
}

TEST(PlatformFile, CopyExtendedAttributesOfAFileWithoutAnyChangesNothing) {
  ScratchDir scratch;
  make_file(scratch.path() / "from", "old\n");
  make_file(scratch.path() / "to", "new\n");
  UniqueFd from(::open((scratch.path() / "from").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd to(::open((scratch.path() / "to").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(copy_extended_attributes(from.get(), to.get()).has_value());
  EXPECT_TRUE(attributes_of(to.get()).empty());
}

// An attribute that cannot be set, or a file whose attributes cannot be read, fails the copy
// with the error.
TEST(PlatformFile, CopyExtendedAttributesFailsWhereOneCannotBeReadOrSet) {
  ScratchDir scratch;
  make_file(scratch.path() / "from", "old\n");
  ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0600), 0);
  UniqueFd from(::open((scratch.path() / "from").c_str(), O_RDONLY | O_CLOEXEC));
  // O_NONBLOCK lets the FIFO open return at once.
  UniqueFd fifo(::open((scratch.path() / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(from.valid() && fifo.valid());
  if (::fsetxattr(from.get(), "user.x", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes on this file system";
  // user.* attributes belong to regular files and directories only.
  auto to_fifo = copy_extended_attributes(from.get(), fifo.get());
  ASSERT_FALSE(to_fifo.has_value());
  EXPECT_EQ(to_fifo.error().code(), EPERM);
  // A source descriptor of -1 fails the copy with EBADF.
  auto from_closed = copy_extended_attributes(-1, fifo.get());
  ASSERT_FALSE(from_closed.has_value());
  EXPECT_EQ(from_closed.error().code(), EBADF);
}

// Starting writeback never fails the caller, whatever the descriptor holds.
TEST(PlatformFile, StartWritebackTakesAnyDescriptor) {
  ScratchDir scratch;
  make_file(scratch.path() / "file", "text\n");
  UniqueFd file(::open((scratch.path() / "file").c_str(), O_RDWR | O_CLOEXEC));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  start_writeback(file.get());
  start_writeback(pipe_ends[0]);
  start_writeback(-1);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  // The file is read back through a fresh stream to show that its content is still as written
  // after the three calls.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(scratch.path() / "file")), {}),
            "text\n");
}

}  // namespace
}  // namespace velmora
