#include "paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "error/core_error.h"
#include "platform/beneath.h"
#include "platform/fd_io.h"
#include "platform/os_error.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing_support::ScratchDir;
using testing_support::write_raw;

namespace fs = std::filesystem;

TEST(NormalizeRelativePathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a//b/./c/", "a/b/c"},
      {"/etc/passwd", "etc/passwd"},
      {"../../x", "x"},
      {"a/../../b", "b"},
      {"./", ""},
      {"/", ""},
      {"", ""},
      {"a\\..\\b", "a\\..\\b"},
      {"...", "..."},
      {"..\\x", "..\\x"},
      {"a/b/..", "a"},
      {"a/./../.", ""},
      {" a / b ", " a / b "},
      {"caf\xC3\xA9//x", "caf\xC3\xA9/x"},
      {"Notes/A.TXT", "Notes/A.TXT"},
      {"..", ""},
      {"a/..b/c", "a/..b/c"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_relative_path(input), expected) << "input: " << input;
  }
}

TEST(ListScopePrefixTest, Table) {
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {".", std::nullopt}, {"a/..", std::nullopt},
      {"/", std::nullopt},          {"docs", "docs/"},    {"docs/", "docs/"},  {"/docs/./", "docs/"},
      {"docs/sub", "docs/sub/"},    {"../docs", "docs/"},
  };
  for (const auto& [scope, expected] : cases) {
    EXPECT_EQ(list_scope_prefix(scope), expected) << "scope: " << scope.value_or("<absent>");
  }
}

// Lookups below a root through descriptors: what a walk reaches, and what it refuses.
class BeneathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "data";
    fs::create_directories(root_);
    outside_ = scratch_.path() / "outside";
    fs::create_directories(outside_);
    write_raw(outside_ / "secret.txt", "secret");
  }

  Result<WalkOutcome> walk(const std::string& relative, bool follow_final = true,
                           WalkParents parents = WalkParents::MustExist, const fs::path* root = nullptr) {
    auto opened = BeneathRoot::open(root != nullptr ? *root : root_);
    if (!opened) return fail(std::move(opened.error()));
    root_handle_.emplace(std::move(*opened));
    WalkOptions options;
    options.parents = parents;
    options.follow_final = follow_final;
    options.shown = root_ / relative;
    return walk_beneath(*root_handle_, relative, options);
  }

  // The path, relative to the root, of the name that a walk reached.
  std::string reached(const std::string& relative, bool follow_final = true) {
    auto outcome = walk(relative, follow_final);
    EXPECT_TRUE(outcome.has_value()) << relative << ": " << format_error(outcome.error());
    if (!outcome) return "<error>";
    EXPECT_EQ(outcome->end, WalkEnd::Reached) << relative;
    struct stat dir, expected;
    EXPECT_EQ(::fstat(outcome->at.dir, &dir), 0);
    // The directory reached is the one that the name's parent path names.
    const fs::path parent = (root_ / relative).parent_path();
    std::string where;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory() && !entry.is_symlink() && ::stat(entry.path().c_str(), &expected) == 0 &&
          same_inode(dir, expected)) {
        where = fs::relative(entry.path(), root_).string() + "/";
      }
    }
    (void)parent;
    return where + outcome->at.name;
  }

  void expect_escape(const Result<WalkOutcome>& result, const std::string& relative) {
    ASSERT_FALSE(result.has_value()) << relative;
    EXPECT_EQ(result.error().kind(), ErrorKind::PathEscape);
    EXPECT_EQ(format_error(result.error()), "path escapes workspace: " + (root_ / relative).string());
  }

  ScratchDir scratch_;
  fs::path root_;
  fs::path outside_;
  std::optional<BeneathRoot> root_handle_;
};

TEST_F(BeneathWalkTest, ReachesTheParentAndCreatesOnlyWhenAsked) {
  auto missing = walk("new/dir/file.txt");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->end, WalkEnd::MissingParent);
  EXPECT_FALSE(fs::exists(root_ / "new"));

  auto created = walk("new/dir/file.txt", false, WalkParents::Create);
  ASSERT_TRUE(created.has_value()) << format_error(created.error());
  EXPECT_EQ(created->end, WalkEnd::Reached);
  EXPECT_EQ(created->at.name, "file.txt");
  EXPECT_TRUE(fs::is_directory(root_ / "new/dir"));
  EXPECT_FALSE(fs::exists(root_ / "new/dir/file.txt"));

  write_raw(root_ / "a", "x");
  auto below_file = walk("a/b/c", false, WalkParents::Create);
  ASSERT_TRUE(below_file.has_value());
  EXPECT_EQ(below_file->end, WalkEnd::NotDirectory);
}

TEST_F(BeneathWalkTest, BackslashAndDotsInANameAreOrdinaryCharacters) {
  write_raw(root_ / "..\\x", "x");
  write_raw(root_ / "...", "x");
  EXPECT_EQ(reached("..\\x"), "..\\x");
  EXPECT_EQ(reached("..."), "...");
}

TEST_F(BeneathWalkTest, LinksThatLeadOutAreRefusedWhetherOrNotTheTargetExists) {
  fs::create_directory_symlink(outside_, root_ / "abs");
  fs::create_directory_symlink("../outside", root_ / "rel");
  fs::create_symlink(outside_ / "secret.txt", root_ / "leak.txt");
  fs::create_symlink(outside_ / "missing.txt", root_ / "dangling.txt");
  fs::create_directories(root_ / "sub");
  fs::create_symlink("../../outside/x", root_ / "sub/deep");
  // data2 beside data shares the text prefix "data" but not the component.
  fs::create_directories(scratch_.path() / "data2");
  fs::create_directory_symlink(scratch_.path() / "data2", root_ / "d2");
  for (const char* relative : {"abs/secret.txt", "abs/new.txt", "abs/deeper/new.txt", "rel/secret.txt", "abs",
                               "leak.txt", "dangling.txt", "sub/deep", "d2/new.txt"}) {
    expect_escape(walk(relative), relative);
  }
  expect_escape(walk("abs/new.txt", false, WalkParents::Create), "abs/new.txt");
  expect_escape(walk("abs/deeper/new.txt", false, WalkParents::Create), "abs/deeper/new.txt");
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.txt");
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "data2"));
}

TEST_F(BeneathWalkTest, LinksThatStayInsideAreFollowedToTheirTarget) {
  write_raw(root_ / "real/a.txt", "a");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");  // absolute: the component walk
  fs::create_directory_symlink("real", root_ / "rel-alias");      // relative: openat2 itself
  fs::create_symlink("real/a.txt", root_ / "a-link.txt");
  fs::create_symlink(root_ / "real/new.txt", root_ / "to-missing");
  fs::create_symlink("a-link.txt", root_ / "chain");
  fs::create_directories(root_ / "sub");
  fs::create_symlink("../real/a.txt", root_ / "sub/up");
  const std::pair<std::string, std::string> cases[] = {
      {"alias/a.txt", "real/a.txt"},     {"rel-alias/a.txt", "real/a.txt"}, {"a-link.txt", "real/a.txt"},
      {"to-missing", "real/new.txt"},    {"chain", "real/a.txt"},           {"sub/up", "real/a.txt"},
      {"alias/new.txt", "real/new.txt"},
  };
  for (const auto& [relative, expected] : cases) EXPECT_EQ(reached(relative), expected) << relative;
  // Without following, the link itself is the name reached.
  EXPECT_EQ(reached("a-link.txt", false), "a-link.txt");
}

TEST_F(BeneathWalkTest, RootIsOpenedAnewAndMayBeReachedThroughALink) {
  write_raw(root_ / "a.txt", "a");
  const fs::path root_link = scratch_.path() / "root-link";
  fs::create_directory_symlink(root_, root_link);
  fs::create_symlink(root_ / "a.txt", root_ / "abs-link");  // judged against the canonical root
  auto through_link = walk("abs-link", true, WalkParents::MustExist, &root_link);
  ASSERT_TRUE(through_link.has_value()) << format_error(through_link.error());
  EXPECT_EQ(through_link->at.name, "a.txt");

  auto missing = BeneathRoot::open(scratch_.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_error(missing.error()), "io error: " + os_error_display(ENOENT));
}

TEST_F(BeneathWalkTest, LinkLoopIsAnIoError) {
  fs::create_symlink("b", root_ / "a");
  fs::create_symlink("a", root_ / "b");
  auto result = walk("a");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().io().code(), ELOOP);
}

TEST_F(BeneathWalkTest, VeryLongPathsEndQuickly) {
  // 100,000 missing components: one step finds the first one missing.
  std::string relative;
  for (int i = 0; i < 100000; ++i) relative += i == 0 ? "a" : "/a";
  auto missing = walk(relative);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->end, WalkEnd::MissingParent);
  // And a deep existing tree is walked to its end.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += i == 0 ? "d" : "/d";
  ASSERT_TRUE(walk(deep + "/x", false, WalkParents::Create).has_value());
  auto reached_deep = walk(deep + "/x");
  ASSERT_TRUE(reached_deep.has_value());
  EXPECT_EQ(reached_deep->end, WalkEnd::Reached);
  EXPECT_EQ(reached_deep->at.name, "x");
}

}  // namespace
}  // namespace velmora
