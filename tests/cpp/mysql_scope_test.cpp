// Scoped MySQL workspaces share one table whose key collation ignores letter case, accents and
// some invisible characters. Users whose prefixes compare equal only under that collation must
// still not reach each other's rows; within one scope keys keep following the collation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mysql_test_server.h"
#include "storage/backend.h"
#include "storage/hooked_backend.h"
#include "storage/mysql/statement.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing::MysqlStoreTest;
using testing::run_sql;
using testing_support::listed_paths;

class MysqlScopeTest : public MysqlStoreTest {
 protected:
  // A workspace on this test's database, scoped to `prefix` (unscoped when absent).
  Backend open(std::optional<std::string> prefix) {
    auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
    EXPECT_TRUE(store.has_value()) << format_error(store.error());
    if (!prefix) return Backend(Backend::Mysql{std::move(*store)});
    return Backend(Backend::ScopedMysql{std::move(*store), std::move(*prefix)});
  }

  // relative_path, content, created_by, description of every row, ordered by key bytes.
  std::vector<std::vector<std::string>> rows() {
    auto fetched = fetch_rows(*admin_,
                              "SELECT relative_path, content, created_by, description FROM workspace_files "
                              "ORDER BY CAST(relative_path AS BINARY)",
                              {});
    EXPECT_TRUE(fetched.has_value());
    std::vector<std::vector<std::string>> texts;
    for (const Row& row : fetched.value_or(std::vector<Row>{})) {
      texts.push_back({row.text_at(0).value_or("?"), row.text_at(1).value_or("?"), row.text_at(2).value_or("?"),
                       row.text_at(3).value_or("?")});
    }
    return texts;
  }
};

Result<void> write(const Backend& backend, std::string_view path, std::string_view content,
                   std::optional<LineRange> range = std::nullopt) {
  return backend.write(path, range, content, "intruder", "theirs", false);
}

std::string error_of(const Result<void>& result) { return result ? "<ok>" : format_error(result.error()); }
std::string error_of(const Result<std::string>& result) { return result ? "<ok>" : format_error(result.error()); }

struct Pair {
  const char* owner;
  const char* other;  // equal to `owner` under the key collation, different in bytes
};

const Pair kCollationTwins[] = {
    {"alice", "Alice"},
    {"jose", "jos\xC3\xA9"},  // josé
    {"alice",
     "ali\xE2\x80\x8B"
     "ce"},                    // a zero-width space inside
    {"alice/s1", "alice/S1"},  // the sessions of one user are scopes too
};

TEST_F(MysqlScopeTest, ARowOfAnotherScopeEqualOnlyUnderTheCollationIsOutOfReach) {
  for (const Pair& pair : kCollationTwins) {
    SCOPED_TRACE(std::string(pair.owner) + " / " + pair.other);
    run_sql(*admin_, "DELETE FROM workspace_files");
    const Param twins[] = {std::string_view(pair.owner), std::string_view(pair.other)};
    auto same =
        fetch_rows(*admin_, "SELECT CAST(? AS CHAR) COLLATE utf8mb4_unicode_ci = CAST(? AS CHAR) AS same", twins);
    ASSERT_TRUE(same.has_value());
    ASSERT_EQ(same->front().unsigned_integer("same").value_or(0), 1u) << "the key collation tells these apart";
    Backend owner = open(pair.owner);
    Backend other = open(pair.other);
    ASSERT_TRUE(owner.write("secret.txt", std::nullopt, "one\ntwo\n", "owner", "mine", false));
    ASSERT_TRUE(owner.write("docs/a.txt", std::nullopt, "a", "owner", "mine", false));
    ASSERT_TRUE(owner.write("", std::nullopt, "at the prefix", "owner", "mine", false));
    const auto before = rows();
    const std::string other_prefix = pair.other;

    EXPECT_EQ(error_of(other.read("secret.txt", std::nullopt, false)), "not found: " + other_prefix + "/secret.txt");
    EXPECT_EQ(error_of(other.read("SECRET.TXT", std::nullopt, false)), "not found: " + other_prefix + "/SECRET.TXT");
    EXPECT_EQ(error_of(other.read("", std::nullopt, false)), "not found: " + other_prefix);
    EXPECT_EQ(error_of(other.remove("secret.txt")), "not found: " + other_prefix + "/secret.txt");
    EXPECT_EQ(error_of(other.remove("")), "not found: " + other_prefix);
    EXPECT_EQ(error_of(write(other, "secret.txt", "overwritten")),
              "path escapes workspace: " + other_prefix + "/secret.txt");
    EXPECT_EQ(error_of(write(other, "Docs/A.txt", "x\n", LineRange{1, 1})),
              "path escapes workspace: " + other_prefix + "/Docs/A.txt");
    EXPECT_EQ(error_of(write(other, ".", "overwritten")), "path escapes workspace: " + other_prefix);
    for (const std::optional<std::string_view>& scope : {std::optional<std::string_view>(), {"docs"}, {""}}) {
      auto listing = other.list(scope);
      ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
      EXPECT_EQ(listed_paths(*listing), std::vector<std::string>{});
      EXPECT_EQ(listing->file_count, 0u);
      EXPECT_EQ(listing->total_size_bytes, 0u);
    }
    EXPECT_EQ(rows(), before) << "nothing of the owner's rows changed";

    // Within its own scope the owner's keys still ignore letter case.
    EXPECT_EQ(owner.read("SECRET.txt", std::nullopt, false).value_or("<error>"), "one\ntwo\n");
    EXPECT_EQ(listed_paths(owner.list(std::nullopt).value()),
              (std::vector<std::string>{"", "docs/a.txt", "secret.txt"}));
    EXPECT_EQ(listed_paths(owner.list("DOCS").value()), std::vector<std::string>{"docs/a.txt"});

    // Once the owner's row is gone, the other scope stores its own under the same name, and each
    // scope sees only its own.
    ASSERT_TRUE(owner.remove("Secret.TXT"));
    ASSERT_EQ(error_of(write(other, "secret.txt", "theirs")), "<ok>");
    EXPECT_EQ(other.read("secret.txt", std::nullopt, false).value_or("<error>"), "theirs");
    EXPECT_EQ(listed_paths(other.list(std::nullopt).value()), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(listed_paths(owner.list(std::nullopt).value()), (std::vector<std::string>{"", "docs/a.txt"}));
    EXPECT_EQ(error_of(owner.read("secret.txt", std::nullopt, false)),
              "not found: " + std::string(pair.owner) + "/secret.txt");
    EXPECT_EQ(error_of(owner.write("secret.txt", std::nullopt, "mine again", "owner", "mine", false)),
              "path escapes workspace: " + std::string(pair.owner) + "/secret.txt");
  }
}

TEST_F(MysqlScopeTest, UnscopedWorkspacesStillFollowTheCollationAcrossPrefixes) {
  Backend owner = open("alice");
  Backend unscoped = open(std::nullopt);
  ASSERT_TRUE(owner.write("secret.txt", std::nullopt, "s", "owner", "mine", false));
  EXPECT_EQ(unscoped.read("ALICE/secret.txt", std::nullopt, false).value_or("<error>"), "s");
  ASSERT_TRUE(unscoped.write("Alice/Secret.txt", std::nullopt, "changed", "u", "d", false));
  EXPECT_EQ(listed_paths(unscoped.list("ALICE").value()), std::vector<std::string>{"alice/secret.txt"});
  EXPECT_EQ(owner.read("secret.txt", std::nullopt, false).value_or("<error>"), "changed");
  ASSERT_TRUE(unscoped.remove("alicE/secret.TXT"));
  EXPECT_EQ(rows(), std::vector<std::vector<std::string>>{});
}

}  // namespace
}  // namespace velmora
