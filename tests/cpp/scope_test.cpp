/*
 * Tests the scope helpers. build_scope_prefix checks an optional user id and session id and joins
 * them into "user/session", or gives no prefix when there is no user id. join_scope puts a path
 * under a prefix, and strip_scope_prefix takes it off again. Blanks, Unicode ones included, are
 * trimmed only to test a segment: the prefix keeps the untrimmed bytes. Failures are InvalidPath
 * errors, compared through format_error.
 */
#include "paths/scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error/core_error.h"

namespace velmora {
namespace {

// The error for an id that is empty, or only white space, once trimmed.
constexpr const char* kNonEmpty = "invalid path: user_id and session_id must be non-empty when provided";

std::string single_component(const std::string& trimmed) {
  // The segment is quoted trimmed: " .. " is reported as "..".
  return "invalid path: invalid scope segment '" + trimmed + "': must be a single path component";
}

struct PrefixCase {
  std::optional<std::string_view> user_id;
  std::optional<std::string_view> session_id;
  std::optional<std::string> prefix;  // when it succeeds
  // An empty error means the call must succeed. prefix may then still be nullopt.
  std::string error;                  // display form when it fails
};

TEST(BuildScopePrefixTest, Table) {
  // A session id without a user id gives no prefix and is not checked at all. When both are bad,
  // the user id's fault is reported: "bad/one" with "" names the slash, and "" with "bad/one"
  // names the emptiness.
  const PrefixCase cases[] = {
      {"alice", std::nullopt, "alice", ""},
      {"alice", "s1", "alice/s1", ""},
      {std::nullopt, "s1", std::nullopt, ""},
      {std::nullopt, "bad/one", std::nullopt, ""},  // session_id is not looked at without user_id
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {" alice ", std::nullopt, " alice ", ""},
      {"alice", "\ts1\n", "alice/\ts1\n", ""},
      // Unicode white space (no-break space, ideographic space) is trimmed for the test only.
      {"\xC2\xA0"
       "alice\xE3\x80\x80",
       std::nullopt,
       "\xC2\xA0"
       "alice\xE3\x80\x80",
       ""},
      {"caf\xC3\xA9", "..x", "caf\xC3\xA9/..x", ""},
      {"", std::nullopt, std::nullopt, kNonEmpty},
      {"   ", std::nullopt, std::nullopt, kNonEmpty},
      {"\xE2\x80\x83", std::nullopt, std::nullopt, kNonEmpty},  // em space only
      {"alice", "", std::nullopt, kNonEmpty},
      {"alice", " \t ", std::nullopt, kNonEmpty},
      {"a/b", std::nullopt, std::nullopt, single_component("a/b")},
      {"a\\b", std::nullopt, std::nullopt, single_component("a\\b")},
      {".", std::nullopt, std::nullopt, single_component(".")},
      {"..", std::nullopt, std::nullopt, single_component("..")},
      {" .. ", std::nullopt, std::nullopt, single_component("..")},
      {" a/b ", std::nullopt, std::nullopt, single_component("a/b")},
      {"alice", " s/1 ", std::nullopt, single_component("s/1")},
      {"bad/one", "", std::nullopt, single_component("bad/one")},  // user_id is reported first
      {"", "bad/one", std::nullopt, kNonEmpty},
  };
  for (const auto& c : cases) {
    auto result = build_scope_prefix(c.user_id, c.session_id);
    const std::string label =
        std::string(c.user_id.value_or("<none>")) + " | " + std::string(c.session_id.value_or("<none>"));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << label << ": " << format_error(result.error());
      EXPECT_EQ(*result, c.prefix) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidPath) << label;
      EXPECT_EQ(format_error(result.error()), c.error) << label;
    }
  }
}

TEST(ValidateScopeSegmentTest, InvalidUtf8IsTestedUntrimmedWithoutCrashing) {
  // A cut-off multi-byte sequence with no separator is accepted. A slash after a bad byte is still
  // found and refused.
  EXPECT_TRUE(validate_scope_segment("\xE2\x85").has_value());
  EXPECT_FALSE(validate_scope_segment("\xFF/x").has_value());
}

TEST(JoinScopeTest, Table) {
  // The path is normalised before the join. Leading ".." and "/" are dropped so the result stays
  // under the prefix, and "//", "." and "x/.." collapse. An empty or "." path gives the prefix
  // itself.
  const std::tuple<std::optional<std::string_view>, std::string_view, std::string> cases[] = {
      {"alice/s1", "notes/a.txt", "alice/s1/notes/a.txt"},
      {"alice/s1", "../x", "alice/s1/x"},
      {"alice/s1", ".", "alice/s1"},
      {"alice/s1", "", "alice/s1"},
      {"alice", "../bob/x", "alice/bob/x"},
      {"alice", "/x", "alice/x"},
      {" alice ", "a", " alice /a"},
      {std::nullopt, "a//b/../c", "a/c"},
      {std::nullopt, "", ""},
  };
  for (const auto& [prefix, path, expected] : cases) {
    EXPECT_EQ(join_scope(prefix, path), expected) << path;
  }
}

TEST(StripScopePrefixTest, Table) {
  // The prefix is removed only when it matches whole components: "alice/s10/x" is left as it is. A
  // trailing slash after the prefix gives "", and a path that does not match is returned
  // unchanged.
  const std::tuple<std::optional<std::string_view>, std::string_view, std::string> cases[] = {
      {"alice/s1", "alice/s1/notes/a.txt", "notes/a.txt"},
      {"alice/s1", "alice/s1", ""},
      {"alice/s1", "alice/s10/x", "alice/s10/x"},
      {"alice/s1", "bob/y", "bob/y"},
      {"alice/s1", "alice/s1/", ""},
      {"alice", "ALICE/x", "ALICE/x"},  // bytes, not a collation
      {"alice", "alice", ""},
      {std::nullopt, "alice/x", "alice/x"},
      {std::nullopt, "", ""},
  };
  for (const auto& [prefix, path, expected] : cases) {
    EXPECT_EQ(strip_scope_prefix(prefix, path), expected) << path;
  }
}

}  // namespace
}  // namespace velmora
