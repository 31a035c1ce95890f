/*
 * Tests the workspace path rules: how a relative path is normalized and turned into a listing
 * prefix, and how a walk through descriptors below a root directory resolves names. The walk
 * follows links that stay inside, makes missing parents only on request, and reports escapes,
 * loops and obstacles. The BeneathWalkTest fixture builds a scratch tree with a root named "data"
 * beside a directory "outside" that holds secret.txt. Its walk helper opens the root afresh, runs
 * walk_beneath, records how the walk ended and converts the answer to the store's form. Its
 * reached helper maps the directory a walk ends in back to a path under the root.
 */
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
#include <utility>
#include <variant>

#include "error/core_error.h"
#include "error/os_error.h"
#include "platform/beneath.h"
#include "platform/fd_io.h"
#include "platform/file_status.h"
#include "storage/beneath_answers.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing_support::ScratchDir;
using testing_support::write_raw;

namespace fs = std::filesystem;

// Normalization treats only '/' as a separator. Empty and "." components vanish, a ".." pops the
// previous component or is dropped at the top, and leading and trailing slashes go. Everything
// else stays as written, including backslashes, spaces, case and UTF-8 bytes. For example, in
// "a/../../b" the first ".." pops "a", the second is dropped at the top, and "b" is left.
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

// A scope gives a prefix only when it normalizes to a non-empty path, and the prefix is that path
// plus one '/'. For example, "/docs/./" normalizes to "docs" and gives "docs/", while "a/.."
// normalizes to "" and, like an absent scope, gives nullopt.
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
  // Root and outside are siblings under the scratch directory, so a link in the root that names
  // outside_ or "../outside" lands outside the root.
  void SetUp() override {
    root_ = scratch_.path() / "data";
    fs::create_directories(root_);
    outside_ = scratch_.path() / "outside";
    fs::create_directories(outside_);
    write_raw(outside_ / "secret.txt", "secret");
  }

  // The walk's answer as the store reports it; `last_end_` keeps how the walk itself ended.
  Result<WalkOutcome> walk(const std::string& relative, bool follow_final = true,
                           WalkParents parents = WalkParents::MustExist, const fs::path* root = nullptr) {
    // Cleared first, so that when the root cannot be opened last_end_ stays empty rather than
    // keeping the end of an earlier walk.
    last_end_.reset();
    auto opened = BeneathRoot::open(root != nullptr ? *root : root_);
    if (!opened) return fail(CoreError::Io(std::move(opened.error())));
    // The root is reopened on each call and kept in root_handle_, so the descriptor that the
    // outcome's at.dir may equal stays open until the next walk replaces it.
    root_handle_.emplace(std::move(*opened));
    WalkOptions options;
    options.parents = parents;
    options.follow_final = follow_final;
    // The shown path is built from root_ even when another root is passed in, so messages name the
    // path under root_.
    options.shown = root_ / relative;
    auto walked = walk_beneath(*root_handle_, relative, options);
    // The end is taken before the conversion, because walk_to_core turns an Escaped end into an
    // error that no longer carries it.
    if (walked) last_end_ = walked->end;
    return walk_to_core(std::move(walked), options);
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
    // The reached directory is found by comparing its file identity with every real directory
    // under the root; links to directories are skipped, so an alias never stands in for its
    // target. The root itself is not among the entries, so a name reached directly in the root
    // keeps an empty prefix. For example, "a-link.txt" unfollowed gives "" + "a-link.txt", while
    // "alias/a.txt" ends in real and gives "real/" + "a.txt".
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory() && !entry.is_symlink() && ::stat(entry.path().c_str(), &expected) == 0 &&
          FileStatus(dir).same_file(FileStatus(expected))) {
        where = fs::relative(entry.path(), root_).string() + "/";
      }
    }
    (void)parent;
    return where + outcome->at.name;
  }

  // Checks three signs of an escape: no value, an Escaped end from the walk itself, and an error
  // whose text names root_ joined with the relative path.
  void expect_escape(const Result<WalkOutcome>& result, const std::string& relative) {
    ASSERT_FALSE(result.has_value()) << relative;
    // The walk answers an escape as an end of its own, not as an error of the system.
    EXPECT_EQ(last_end_, std::optional<WalkEnd>(WalkEnd::Escaped)) << relative;
    EXPECT_EQ(result.error().kind(), ErrorKind::PathEscape);
    EXPECT_EQ(format_error(result.error()), "path escapes workspace: " + (root_ / relative).string());
  }

  ScratchDir scratch_;
  fs::path root_;
  fs::path outside_;
  std::optional<BeneathRoot> root_handle_;
  std::optional<WalkEnd> last_end_;
};

TEST_F(BeneathWalkTest, ReachesTheParentAndCreatesOnlyWhenAsked) {
  // Without Create, a missing first component ends the walk as MissingParent rather than as an
  // error, and nothing is made.
  auto missing = walk("new/dir/file.txt");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->end, WalkEnd::MissingParent);
  EXPECT_FALSE(fs::exists(root_ / "new"));

  // With Create the parents new and new/dir are made, but the final name itself is not created.
  auto created = walk("new/dir/file.txt", false, WalkParents::Create);
  ASSERT_TRUE(created.has_value()) << format_error(created.error());
  EXPECT_EQ(created->end, WalkEnd::Reached);
  EXPECT_EQ(created->at.name, "file.txt");
  EXPECT_TRUE(fs::is_directory(root_ / "new/dir"));
  EXPECT_FALSE(fs::exists(root_ / "new/dir/file.txt"));

  // Something else in the way: what mkdir(2) answers when the deepest missing directory is
  // made first: EEXIST where the directory itself would go, the lookup's error further up.
  write_raw(root_ / "a", "x");
  // Neither link leads to a directory: dangling names a missing path, and loop names itself.
  fs::create_symlink("nowhere/sub", root_ / "dangling");
  fs::create_symlink("loop", root_ / "loop");
  // For "a/c" the parent "a" is a file where the directory would go, so mkdir answers EEXIST. For
  // "a/b/c" the deepest missing directory "a/b" is tried first; its lookup through the file "a"
  // answers ENOTDIR. In the same way, "loop/b/c" meets the self-loop during lookup and answers
  // ELOOP.
  const std::pair<std::string, int> obstacles[] = {
      {"a/c", EEXIST},          {"a/b/c", ENOTDIR}, {"dangling/c", EEXIST},
      {"dangling/b/c", EEXIST}, {"loop/c", EEXIST}, {"loop/b/c", ELOOP},
  };
  for (const auto& [relative, error] : obstacles) {
    auto result = walk(relative, false, WalkParents::Create);
    ASSERT_FALSE(result.has_value()) << relative;
    EXPECT_EQ(format_error(result.error()), "io error: " + os_error_display(error)) << relative;
  }
  // The same path without Create is not an error: the walk ends as NotDirectory at the file "a".
  auto below_file = walk("a/b/c", false);
  ASSERT_TRUE(below_file.has_value());
  EXPECT_EQ(below_file->end, WalkEnd::NotDirectory);
  // The directories that a dangling link's text names are never made.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// A backslash is no separator and "..." is no parent reference, so files with those names are
// reached directly in the root.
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
  // Each path is refused with follow_final true. This includes "abs" alone, whose final component
  // is the link itself, and "abs/deeper/new.txt", whose parent does not exist outside either.
  for (const char* relative : {"abs/secret.txt", "abs/new.txt", "abs/deeper/new.txt", "rel/secret.txt", "abs",
                               "leak.txt", "dangling.txt", "sub/deep", "d2/new.txt"}) {
    expect_escape(walk(relative), relative);
  }
  // With Create the escape is still reported; afterwards outside_'s first listed entry is still
  // secret.txt and data2 is still empty.
  expect_escape(walk("abs/new.txt", false, WalkParents::Create), "abs/new.txt");
  expect_escape(walk("abs/deeper/new.txt", false, WalkParents::Create), "abs/deeper/new.txt");
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.txt");
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "data2"));
}

TEST_F(BeneathWalkTest, OpeningAndMakingBelowAnswerAnEscapeWithThePathToShow) {
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_directories(root_ / "in");
  write_raw(root_ / "file", "x");
  const fs::path shown = scratch_.path() / "shown";

  for (const char* relative : {"out", "out/deeper", "in/../out/deeper"}) {
    // create_directories_beneath answers a variant: Escape, carrying the shown path, when the path
    // leaves the root, and monostate when the directories are made inside. "in/../out/deeper"
    // comes back to the root and then passes through the link out, so it escapes too.
    auto made = create_directories_beneath(root_, relative, shown);
    ASSERT_TRUE(made.has_value()) << relative << ": " << made.error().display();
    ASSERT_TRUE(std::holds_alternative<Escape>(*made)) << relative;
    EXPECT_EQ(std::get<Escape>(*made).shown, shown) << relative;
    // within_root_to_core turns an Escape into the PathEscape error, whose text uses the caller's
    // shown path rather than anything under root_.
    EXPECT_EQ(format_error(within_root_to_core(std::move(made)).error()), "path escapes workspace: " + shown.string());

    // open_below answers the same Escape whether or not the directory beyond the link exists.
    auto opened = BeneathRoot::open_below(root_, relative, shown);
    ASSERT_TRUE(opened.has_value()) << relative << ": " << opened.error().display();
    ASSERT_TRUE(std::holds_alternative<Escape>(*opened)) << relative;
    EXPECT_EQ(format_error(within_root_to_core(std::move(opened)).error()),
              "path escapes workspace: " + shown.string());
  }
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.txt");
  EXPECT_FALSE(fs::exists(outside_ / "deeper"));

  // Inside the root the directories are made and opened; what stands in the way stays the
  // operating system's error.
  auto made = create_directories_beneath(root_, "in/new/deeper", shown);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*made));
  EXPECT_TRUE(fs::is_directory(root_ / "in/new/deeper"));
  // The opened root reports the shown path as its path, not its real location under root_.
  auto opened = within_root_to_core(BeneathRoot::open_below(root_, "in/new/deeper", shown));
  ASSERT_TRUE(opened.has_value()) << format_error(opened.error());
  EXPECT_EQ(opened->path(), shown);
  // Plain OS failures stay io errors: a missing name answers ENOENT, and a regular file answers
  // ENOTDIR whether it is the last component or a parent.
  const std::pair<std::string, int> failures[] = {{"missing", ENOENT}, {"file", ENOTDIR}, {"file/below", ENOTDIR}};
  for (const auto& [relative, error] : failures) {
    auto failed = BeneathRoot::open_below(root_, relative, shown);
    ASSERT_FALSE(failed.has_value()) << relative;
    EXPECT_EQ(format_error(within_root_to_core(std::move(failed)).error()), "io error: " + os_error_display(error))
        << relative;
  }
  // Making a directory where a file stands answers EEXIST as an error of
  // create_directories_beneath itself, before any conversion.
  auto blocked = create_directories_beneath(root_, "file", shown);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), os_error_display(EEXIST));
}

TEST_F(BeneathWalkTest, LinksThatStayInsideAreFollowedToTheirTarget) {
  write_raw(root_ / "real/a.txt", "a");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");  // absolute: the component walk
  fs::create_directory_symlink("real", root_ / "rel-alias");      // relative: openat2 itself
  fs::create_symlink("real/a.txt", root_ / "a-link.txt");
  // to-missing names a file that does not exist; the walk still reaches that name in real, because
  // only the parents must exist.
  fs::create_symlink(root_ / "real/new.txt", root_ / "to-missing");
  // chain is a link to a link, so two hops end at real/a.txt.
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
  // The link is followed, so at.name is the target's final component, not the link's name.
  EXPECT_EQ(through_link->at.name, "a.txt");

  // A root that does not exist fails at open with ENOENT, before any walk.
  auto missing = BeneathRoot::open(scratch_.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), os_error_display(ENOENT));
}

TEST_F(BeneathWalkTest, LinkLoopsAndLongChainsEndTheWalk) {
  fs::create_symlink("b", root_ / "a");
  fs::create_symlink("a", root_ / "b");
  // 41 links in a chain, one more than a lookup follows.
  fs::create_directories(root_ / "end");
  for (int i = 0; i < 41; ++i) {
    // c0 through c39 each name the next, and c40 names the directory end. Reaching end therefore
    // takes 41 links from c0 and 40 from c1.
    fs::create_symlink(i == 40 ? std::string("end") : "c" + std::to_string(i + 1), root_ / ("c" + std::to_string(i)));
  }
  // Both the two-link loop a/b and the 41-link chain end the walk as TooManyLinks rather than as
  // an error, whether the link is the final name or a parent.
  for (const std::string relative : {"a", "a/x", "c0", "c0/x"}) {
    auto result = walk(relative);
    ASSERT_TRUE(result.has_value()) << relative << ": " << format_error(result.error());
    EXPECT_EQ(result->end, WalkEnd::TooManyLinks) << relative;
  }
  // 40 links are followed.
  auto forty = walk("c1/x");
  ASSERT_TRUE(forty.has_value()) << format_error(forty.error());
  ASSERT_EQ(forty->end, WalkEnd::Reached);
  struct stat dir, end;
  ASSERT_EQ(::fstat(forty->at.dir, &dir), 0);
  ASSERT_EQ(::stat((root_ / "end").c_str(), &end), 0);
  // The parent of x is end itself, compared by file identity.
  EXPECT_TRUE(FileStatus(dir).same_file(FileStatus(end)));
  EXPECT_EQ(forty->at.name, "x");
}

TEST_F(BeneathWalkTest, RelativeLinksMayClimbAboveTheRootAndComeBack) {
  // The root's own name is "data": "../data" leads back into it.
  write_raw(root_ / "real/a.txt", "a");
  fs::create_symlink("../data/real/a.txt", root_ / "upback");
  fs::create_directory_symlink("../data", root_ / "self");
  fs::create_directory_symlink("..", root_ / "parent");
  // far sits in real, so "../../../" climbs to the scratch directory's parent. The scratch
  // directory's own name then leads back down to data/real.
  fs::create_directory_symlink("../../../" + root_.parent_path().filename().string() + "/data/real",
                               root_ / "real/far");
  fs::create_directory_symlink("../data/./real/../real", root_ / "winding");
  // An absolute target that climbs out of the root and back through its own path is followed like
  // the relative ones.
  fs::create_symlink(root_.string() + "/../data//real/a.txt", root_ / "abs-climb");
  const std::pair<std::string, std::string> cases[] = {
      {"upback", "real/a.txt"},
      {"self/real/a.txt", "real/a.txt"},
      {"real/far/a.txt", "real/a.txt"},
      {"winding/a.txt", "real/a.txt"},
      {"abs-climb", "real/a.txt"},
      {"self/self/upback", "real/a.txt"},
      {"parent/data/real/a.txt", "real/a.txt"},
  };
  for (const auto& [relative, expected] : cases) EXPECT_EQ(reached(relative), expected) << relative;

  // The root itself, reached through a climbing link, is "." in the root.
  auto self = walk("self");
  ASSERT_TRUE(self.has_value()) << format_error(self.error());
  // The root reached through "self" is given as the root's own descriptor with the name ".", not
  // as a new descriptor.
  EXPECT_EQ(self->at.name, ".");
  EXPECT_EQ(self->at.dir, root_handle_->fd());

  // Above the root only the canonical root's own path leads back: a sibling, the parent
  // itself, or a way back through another directory outside is an escape.
  fs::create_directories(scratch_.path() / "data2");
  fs::create_directory_symlink(outside_, scratch_.path() / "back");  // outside, never looked at
  fs::create_directory_symlink("../data2", root_ / "sibling");
  fs::create_directory_symlink("../outside/../data", root_ / "via-outside");
  fs::create_directory_symlink("../back/../data", root_ / "via-link");
  // parent names the scratch directory, which is outside the root even though data lies below it.
  // via-outside and via-link pass through a directory other than the root's own path, so they are
  // refused even though they end in data.
  for (const char* relative : {"sibling/x", "parent", "parent/x", "via-outside/real", "via-link/real"}) {
    expect_escape(walk(relative), relative);
  }
}

TEST_F(BeneathWalkTest, VeryLongPathsEndQuickly) {
  // 100,000 missing components: one step finds the first one missing.
  std::string relative;
  // The path has 100,000 components in about 200,000 bytes; the walk is expected to end as
  // MissingParent at the first "a".
  for (int i = 0; i < 100000; ++i) relative += i == 0 ? "a" : "/a";
  auto missing = walk(relative);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->end, WalkEnd::MissingParent);
  // And a deep existing tree is walked to its end.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += i == 0 ? "d" : "/d";
  // Create with follow_final false makes all 300 nested d directories, so the next walk reaches x
  // in the deepest one.
  ASSERT_TRUE(walk(deep + "/x", false, WalkParents::Create).has_value());
  auto reached_deep = walk(deep + "/x");
  ASSERT_TRUE(reached_deep.has_value());
  EXPECT_EQ(reached_deep->end, WalkEnd::Reached);
  EXPECT_EQ(reached_deep->at.name, "x");
}

}  // namespace
}  // namespace velmora
