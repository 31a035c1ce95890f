#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "error/core_error.h"
#include "paths/final_link.h"
#include "paths/paths.h"
#include "platform/os_error.h"

#include "scratch_dir.h"

namespace velmora {
namespace {

using testing_support::ScratchDir;

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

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
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      {"docs", "docs/"},
      {"docs/", "docs/"},
      {"/docs/./", "docs/"},
      {"docs/sub", "docs/sub/"},
      {"../docs", "docs/"},
  };
  for (const auto& [scope, expected] : cases) {
    EXPECT_EQ(list_scope_prefix(scope), expected) << "scope: " << scope.value_or("<absent>");
  }
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "data";
    fs::create_directories(root_);
    outside_ = scratch_.path() / "outside";
    fs::create_directories(outside_);
    write_file(outside_ / "secret.txt", "secret");
  }

  void expect_escape(const Result<ResolvedPath>& result, const fs::path& joined) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::PathEscape);
    EXPECT_EQ(format_error(result.error()), "path escapes workspace: " + joined.string());
  }

  ScratchDir scratch_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(ResolveTest, SidecarNamesAreRefusedBeforeTouchingTheFileSystem) {
  // The root does not even exist: any file-system access would fail with Io.
  const fs::path missing_root = scratch_.path() / "no-such-root";
  for (const char* path : {"notes.meta.yaml", "x/../notes.meta.yaml", "./notes.meta.yaml"}) {
    auto result = resolve_for_write(missing_root, ".meta.yaml", path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(format_error(result.error()), "not found: notes.meta.yaml");
  }
  // Also when such a file exists.
  write_file(root_ / "notes.meta.yaml", "x");
  auto existing = resolve_for_write(root_, ".meta.yaml", "notes.meta.yaml");
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().kind(), ErrorKind::NotFound);
}

TEST_F(ResolveTest, EmptySuffixRefusesEveryPath) {
  for (const char* path : {"a.txt", "", "dir/b"}) {
    auto result = resolve_for_write(root_, "", path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(result.error().text(), normalize_relative_path(path));
  }
}

TEST_F(ResolveTest, MissingTargetsResolveThroughTheirNearestExistingAncestor) {
  auto result = resolve_for_write(root_, ".meta.yaml", "new/dir/file.txt");
  ASSERT_TRUE(result.has_value()) << format_error(result.error());
  EXPECT_EQ(result->relative, "new/dir/file.txt");
  EXPECT_EQ(result->joined, root_ / "new/dir/file.txt");
  // Resolution never creates anything.
  EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(ResolveTest, WritePathIsNormalisedBeforeJoining) {
  auto result = resolve_for_write(root_, ".meta.yaml", "/a//b/../c.txt");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->relative, "a/c.txt");
  EXPECT_EQ(result->joined, root_ / "a/c.txt");
}

TEST_F(ResolveTest, EmptyPathIsTheRootItself) {
  auto existing = resolve_existing("", root_);
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->relative, "");
  EXPECT_EQ(existing->joined, root_);
  auto for_write = resolve_for_write(root_, ".meta.yaml", "./");
  ASSERT_TRUE(for_write.has_value());
  EXPECT_EQ(for_write->joined, root_);
}

TEST_F(ResolveTest, ResolveExistingNeitherNormalisesNorTestsTheSuffix) {
  write_file(root_ / "a.txt.meta.yaml", "x");
  auto result = resolve_existing("a.txt.meta.yaml", root_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->joined, root_ / "a.txt.meta.yaml");
}

TEST_F(ResolveTest, BackslashIsAnOrdinaryCharacter) {
  auto result = resolve_for_write(root_, ".meta.yaml", "..\\x");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->relative, "..\\x");
  EXPECT_EQ(result->joined, root_ / "..\\x");
}

TEST_F(ResolveTest, LinkToADirectoryOutsideIsRefusedForExistingAndMissingTargets) {
  fs::create_directory_symlink(outside_, root_ / "link");
  expect_escape(resolve_existing("link/secret.txt", root_), root_ / "link/secret.txt");
  expect_escape(resolve_for_write(root_, ".meta.yaml", "link/new.txt"), root_ / "link/new.txt");
  expect_escape(resolve_for_write(root_, ".meta.yaml", "link/deeper/new.txt"), root_ / "link/deeper/new.txt");
  expect_escape(resolve_existing("link", root_), root_ / "link");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
}

TEST_F(ResolveTest, LinkToAFileOutsideIsRefused) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "leak.txt");
  expect_escape(resolve_for_write(root_, ".meta.yaml", "leak.txt"), root_ / "leak.txt");
}

TEST_F(ResolveTest, SiblingWithACommonNamePrefixIsOutside) {
  // data2 beside data shares the text prefix "data" but not the component.
  const fs::path sibling = scratch_.path() / "data2";
  write_file(sibling / "f.txt", "x");
  fs::create_symlink(sibling / "f.txt", root_ / "f.txt");
  fs::create_directory_symlink(sibling, root_ / "d2");
  expect_escape(resolve_existing("f.txt", root_), root_ / "f.txt");
  expect_escape(resolve_for_write(root_, ".meta.yaml", "d2/new.txt"), root_ / "d2/new.txt");
}

TEST_F(ResolveTest, LinksThatStayInsideAreAccepted) {
  write_file(root_ / "real/a.txt", "a");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  fs::create_symlink("real/a.txt", root_ / "a-link.txt");
  EXPECT_TRUE(resolve_existing("alias/a.txt", root_).has_value());
  EXPECT_TRUE(resolve_for_write(root_, ".meta.yaml", "alias/new.txt").has_value());
  EXPECT_TRUE(resolve_existing("a-link.txt", root_).has_value());
}

TEST_F(ResolveTest, RootReachedThroughALinkIsCanonicalisedToo) {
  write_file(root_ / "a.txt", "a");
  const fs::path root_link = scratch_.path() / "root-link";
  fs::create_directory_symlink(root_, root_link);
  auto result = resolve_existing("a.txt", root_link);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->joined, root_link / "a.txt");  // callers use the joined, not the canonical path
  EXPECT_TRUE(resolve_for_write(root_link, ".meta.yaml", "new/b.txt").has_value());
}

TEST_F(ResolveTest, MissingRootIsAnIoError) {
  auto result = resolve_existing("a.txt", scratch_.path() / "missing");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(format_error(result.error()), "io error: " + os_error_display(ENOENT));
}

TEST_F(ResolveTest, OperationRootCanonicalisesOnceAndKeepsNoFailure) {
  // A root that cannot be canonicalised yet is tried again at the next step.
  const fs::path later = scratch_.path() / "later";
  OperationRoot missing(later);
  auto first = resolve_existing("a.txt", missing);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(format_error(first.error()), "io error: " + os_error_display(ENOENT));
  fs::create_directories(later);
  EXPECT_TRUE(resolve_existing("a.txt", missing).has_value());

  // Once found, the canonical root serves every later step of the operation: a link
  // re-pointed in between does not move it.
  const fs::path root_link = scratch_.path() / "root-link";
  fs::create_directory_symlink(root_, root_link);
  OperationRoot operation(root_link);
  auto canonical = operation.canonical();
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(**canonical, fs::canonical(root_));
  fs::remove(root_link);
  fs::create_directory_symlink(outside_, root_link);
  EXPECT_EQ(**operation.canonical(), fs::canonical(root_));
  // A new operation canonicalises anew.
  OperationRoot next(root_link);
  auto moved = next.canonical();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, fs::canonical(outside_));
}

TEST_F(ResolveTest, PathBelowARegularFileJudgesTheFile) {
  // The metadata query of a/b fails (a is a file); the nearest existing ancestor a lies inside.
  write_file(root_ / "a", "x");
  EXPECT_TRUE(resolve_for_write(root_, ".meta.yaml", "a/b").has_value());
}

TEST_F(ResolveTest, RelativeTargetWithoutAnyExistingAncestorEscapes) {
  auto result = ensure_within_root("velmora-no-such-dir/x", root_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::PathEscape);
  EXPECT_EQ(result.error().text(), "velmora-no-such-dir/x");
}

TEST_F(ResolveTest, InvalidUtf8InAnEscapingPathIsShownWithReplacementCharacters) {
  fs::create_directory_symlink(outside_, root_ / "l\xFF");
  auto result = resolve_for_write(root_, ".meta.yaml", "l\xFF/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), (root_ / "l").string() + "\xEF\xBF\xBD/x");
}

// Where creating a file at a name would land: the name itself, or the end of its link chain.
TEST_F(ResolveTest, FinalLinkCheckFollowsChainsThatStayInside) {
  fs::create_directories(root_ / "real");
  write_file(root_ / "real/existing.txt", "x");
  fs::create_symlink("real/new.txt", root_ / "rel");
  fs::create_symlink(root_ / "real/new.txt", root_ / "abs");
  fs::create_symlink("rel", root_ / "chain");
  fs::create_symlink("real/existing.txt", root_ / "to-existing");
  fs::create_directory_symlink(root_ / "real", root_ / "dirlink");
  const std::pair<std::string, fs::path> cases[] = {
      {"plain.txt", root_ / "plain.txt"},                    // missing: the name itself
      {"real/existing.txt", root_ / "real/existing.txt"},    // no link
      {"rel", root_ / "real/new.txt"},                       // relative link, read from its directory
      {"abs", root_ / "real/new.txt"},
      {"chain", root_ / "real/new.txt"},                     // chain -> rel -> real/new.txt
      {"to-existing", root_ / "real/existing.txt"},
      {"dirlink/new.txt", root_ / "dirlink/new.txt"},        // a link before the last component is not this check's
  };
  for (const auto& [name, expected] : cases) {
    auto target = check_final_link_within_root(root_ / name, root_);
    ASSERT_TRUE(target.has_value()) << name << ": " << format_error(target.error());
    EXPECT_EQ(*target, expected) << name;
  }
}

TEST_F(ResolveTest, FinalLinkCheckRefusesChainsThatLeaveTheRoot) {
  fs::create_symlink(outside_ / "new.txt", root_ / "abs");
  fs::create_symlink("../outside/new.txt", root_ / "rel");
  fs::create_symlink("abs", root_ / "chain");
  fs::create_symlink(outside_ / "secret.txt", root_ / "existing");
  fs::create_symlink(scratch_.path() / "data2/new.txt", root_ / "sibling");
  fs::create_directories(scratch_.path() / "data2");
  for (const char* name : {"abs", "rel", "chain", "existing", "sibling"}) {
    auto target = check_final_link_within_root(root_ / name, root_);
    ASSERT_FALSE(target.has_value()) << name;
    EXPECT_EQ(target.error().kind(), ErrorKind::PathEscape) << name;
    EXPECT_EQ(target.error().text(), (root_ / name).string()) << name;
  }
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.txt");
}

TEST_F(ResolveTest, FinalLinkCheckStopsOnALoop) {
  fs::create_symlink("b", root_ / "a");
  fs::create_symlink("a", root_ / "b");
  auto target = check_final_link_within_root(root_ / "a", root_);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().kind(), ErrorKind::Io);
  EXPECT_EQ(target.error().io().code(), ELOOP);
}

}  // namespace
}  // namespace velmora
