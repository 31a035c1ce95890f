// The file helpers that the stores build their ordering on: a name is unlinked only while it
// leads to the file that was seen there, and a directory is listed only where no link stands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/directory_stream.h"
#include "platform/file_identity.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

void make_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(PlatformFile, UnlinkAtIfSameRemovesTheNameOnlyWhileItLeadsToTheFileSeen) {
  ScratchDir scratch;
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  make_file(scratch.path() / "seen", "old");
  const auto seen = status_at(dir.get(), "seen");
  ASSERT_TRUE(seen.has_value());

  // Replaced meanwhile by another file under the same name: the newcomer stays.
  fs::rename(scratch.path() / "seen", scratch.path() / "moved");
  make_file(scratch.path() / "seen", "new");
  EXPECT_EQ(unlink_at_if_same(dir.get(), "seen", *seen), 0);
  EXPECT_TRUE(fs::exists(scratch.path() / "seen"));

  // Gone: nothing to do, no error.
  EXPECT_EQ(unlink_at_if_same(dir.get(), "absent", *seen), 0);

  // Still the file seen: removed.
  const auto moved = status_at(dir.get(), "moved");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(unlink_at_if_same(dir.get(), "moved", *moved), 0);
  EXPECT_FALSE(fs::exists(scratch.path() / "moved"));
}

TEST(PlatformFile, NameLeadsToJudgesALinkAsItself) {
  ScratchDir scratch;
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  make_file(scratch.path() / "file", "x");
  fs::create_symlink("file", scratch.path() / "link");
  UniqueFd file(::open((scratch.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(name_leads_to(dir.get(), "file", file.get()));
  EXPECT_FALSE(name_leads_to(dir.get(), "link", file.get()));
  EXPECT_FALSE(name_leads_to(dir.get(), "absent", file.get()));
  const auto followed = status_at_following(dir.get(), "link");
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  EXPECT_EQ(status_at(dir.get(), "absent").error(), ENOENT);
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
  EXPECT_EQ(DirectoryStream::open(dir.get(), "to_sub").error(), ENOTDIR);
  EXPECT_EQ(DirectoryStream::open(dir.get(), "sub/a").error(), ENOTDIR);
  EXPECT_EQ(DirectoryStream::open(dir.get(), "missing").error(), ENOENT);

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
    if (type == EntryType::Unknown) type = *entry_type_at(stream->fd(), name.c_str());
    const char* kind = type == EntryType::Directory ? "dir" : type == EntryType::Regular ? "file" : "link";
    EXPECT_EQ(type == EntryType::Link, name == "l") << name;
    seen.push_back(name + ":" + kind);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:file", "d:dir", "l:link"}));
}

}  // namespace
}  // namespace velmora
