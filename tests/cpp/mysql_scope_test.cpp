// Scoped MySQL workspaces share one table whose key collation ignores letter case, accents and
// some invisible characters. Users whose prefixes compare equal only under that collation must
// still not reach each other's rows; within one scope keys keep following the collation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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

// Long enough for thousands of interleavings of the two scopes' transactions.
constexpr std::chrono::seconds kRaceDuration{5};

const Pair kRacingTwins[] = {{"alice", "Alice"}, {"alice/s1", "alice/S1"}};

// One scope writes, reads and removes its own x.txt in a loop; at no moment may the other scope's
// operations reach that row, however their transactions interleave. With `intruder_writes`, the
// other scope also writes its own x.txt whenever the name is free, so the two scopes take turns
// owning the collation key; otherwise it only tries to remove. Writers of one new key may deadlock,
// which the server resolves by refusing one of them: a lock conflict that changed nothing.
bool is_lock_conflict(const std::string& error) { return error.starts_with("lock conflict: "); }

void race_for_one_name(const Backend& owner, const Backend& intruder, const std::string& owner_prefix,
                       const std::string& intruder_prefix, bool intruder_writes) {
  const std::string owner_text = "owner's " + owner_prefix;
  const std::string intruder_text = "intruder's " + intruder_prefix;
  const std::string owner_refused = "path escapes workspace: " + owner_prefix + "/x.txt";
  const std::string intruder_refused = "path escapes workspace: " + intruder_prefix + "/x.txt";
  const std::string intruder_absent = "not found: " + intruder_prefix + "/x.txt";
  std::atomic<bool> stop = false;
  std::atomic<int> intruder_removed_others = 0, intruder_own_writes = 0, owner_rounds = 0;
  std::vector<std::string> owner_faults, intruder_faults;

  std::thread intruder_thread([&] {
    while (!stop) {
      bool wrote_own = false;
      if (intruder_writes) {
        const std::string written = error_of(write(intruder, "x.txt", intruder_text));
        if (written == "<ok>") {
          wrote_own = true;
          ++intruder_own_writes;
          const std::string read = intruder.read("x.txt", std::nullopt, false).value_or("<error>");
          if (read != intruder_text) intruder_faults.push_back("read after its own write: " + read);
        } else if (written != intruder_refused && !is_lock_conflict(written)) {
          intruder_faults.push_back("write: " + written);
        }
      }
      const std::string removed = error_of(intruder.remove("x.txt"));
      if (is_lock_conflict(removed)) continue;
      if (wrote_own) {
        if (removed != "<ok>") intruder_faults.push_back("remove of its own row: " + removed);
      } else if (removed == "<ok>") {
        ++intruder_removed_others;
      } else if (removed != intruder_absent) {
        intruder_faults.push_back("remove: " + removed);
      }
    }
  });

  const auto end = std::chrono::steady_clock::now() + kRaceDuration;
  while (std::chrono::steady_clock::now() < end) {
    const std::string written = error_of(owner.write("x.txt", std::nullopt, owner_text, "owner", "mine", false));
    if (written != "<ok>") {
      // Only the intruder's own row may stand in the way.
      if ((!intruder_writes || written != owner_refused) && !is_lock_conflict(written)) {
        owner_faults.push_back("write: " + written);
      }
      continue;
    }
    ++owner_rounds;
    const std::string read = owner.read("x.txt", std::nullopt, false).value_or("<error>");
    if (read != owner_text) owner_faults.push_back("read after its own write: " + read);
    const std::string removed = error_of(owner.remove("x.txt"));
    if (removed != "<ok>" && !is_lock_conflict(removed)) owner_faults.push_back("remove of its own row: " + removed);
  }
  stop = true;
  intruder_thread.join();

  EXPECT_GT(owner_rounds.load(), 0);
  EXPECT_EQ(intruder_removed_others.load(), 0) << "removes that reached the other scope's row";
  EXPECT_EQ(owner_faults.size(), 0u) << (owner_faults.empty() ? "" : owner_faults.front());
  EXPECT_EQ(intruder_faults.size(), 0u) << (intruder_faults.empty() ? "" : intruder_faults.front());
}

TEST_F(MysqlScopeTest, AnotherScopesRemovesNeverReachARowCommittedMeanwhile) {
  for (const Pair& pair : kRacingTwins) {
    SCOPED_TRACE(std::string(pair.owner) + " / " + pair.other);
    run_sql(*admin_, "DELETE FROM workspace_files");
    Backend owner = open(pair.owner);
    Backend intruder = open(pair.other);
    race_for_one_name(owner, intruder, pair.owner, pair.other, false);
    EXPECT_EQ(rows(), std::vector<std::vector<std::string>>{});
  }
}

TEST_F(MysqlScopeTest, TwoScopesTakingTurnsOnOneNameNeverOverwriteOrRemoveTheOthersRow) {
  for (const Pair& pair : kRacingTwins) {
    SCOPED_TRACE(std::string(pair.owner) + " / " + pair.other);
    run_sql(*admin_, "DELETE FROM workspace_files");
    Backend owner = open(pair.owner);
    Backend intruder = open(pair.other);
    race_for_one_name(owner, intruder, pair.owner, pair.other, true);
    // A remove refused as a lock conflict may have left one scope's own row behind.
    for (const auto& row : rows()) {
      EXPECT_TRUE(row[0] == std::string(pair.owner) + "/x.txt" || row[0] == std::string(pair.other) + "/x.txt")
          << row[0];
    }
  }
}

}  // namespace
}  // namespace velmora
