// The MySQL store against a real MariaDB server: schema, read, list, write, remove.
#include "storage/mysql/mysql_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metadata/sha256.h"
#include "mysql_test_server.h"
#include "paths/paths.h"
#include "platform/clock.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/schema.h"
#include "storage/mysql/statement.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing::MysqlStoreTest;
using testing::MysqlTest;
using testing::run_sql;
using testing_support::listed_paths;

// Every row of the table, keyed and ordered by the server.
std::vector<Row> table_rows(Connection& admin) {
  // Reads every row through the admin session, outside the store, so tests can check that refused
  // writes and removes left nothing behind. A failed query records a failure and yields an empty
  // vector.
  auto rows = fetch_rows(admin,
                         "SELECT relative_path, content, created_by, description, created_at, updated_at, "
                         "size_bytes, sha256 FROM workspace_files ORDER BY relative_path",
                         {});
  EXPECT_TRUE(rows.has_value()) << rows.error().full_text();
  return rows ? std::move(*rows) : std::vector<Row>{};
}

// SHOW CREATE TABLE puts the DDL text in its second column; this returns "" when the query fails
// or yields no row.
std::string show_create_table(Connection& admin) {
  auto rows = fetch_rows(admin, "SHOW CREATE TABLE workspace_files", {});
  EXPECT_TRUE(rows.has_value()) << rows.error().full_text();
  return rows && !rows->empty() ? rows->front().text_at(1).value_or("") : "";
}

// Listings report their scope in the same normalized form as keys, so the expected scope is
// computed with normalize_relative_path rather than written out.
std::string normalize_scope_for_test(std::string_view scope) { return normalize_relative_path(scope); }

// Compares the exact DDL the server prints, so any change of column type, key length, charset or
// collation in the created table fails here.
TEST_F(MysqlStoreTest, ConnectCreatesTheDatabaseAndTheTable) {
  EXPECT_EQ(show_create_table(*admin_),
            "CREATE TABLE `workspace_files` (\n"
            "  `relative_path` varchar(768) NOT NULL,\n"
            "  `content` longtext NOT NULL,\n"
            "  `created_by` varchar(255) NOT NULL DEFAULT '',\n"
            "  `description` text NOT NULL,\n"
            "  `created_at` datetime(6) NOT NULL,\n"
            "  `updated_at` datetime(6) NOT NULL,\n"
            "  `size_bytes` bigint(20) unsigned NOT NULL,\n"
            "  `sha256` char(64) DEFAULT NULL,\n"
            "  PRIMARY KEY (`relative_path`)\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci");

  // A second connect finds both and leaves them as they are.
  ASSERT_TRUE(store_->write("kept.txt", std::nullopt, "x", "me", "d").has_value());
  // A second connect over the existing schema must keep the earlier row, which still reads back as
  // "x".
  auto again = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
  ASSERT_TRUE(again.has_value()) << format_error(again.error());
  EXPECT_EQ((*again)->read("kept.txt", std::nullopt).value(), "x");
}

// The statements that the server prepared while `action` ran, with the connection line of each session.
struct SentStatement {
  std::string session;  // how the session connected, e.g. "velmora@127.0.0.1 on db using TCP/IP"
  // The SQL text the server logged for one Prepare.
  std::string text;
};

// Captures the Prepare entries the server logged during `action`. Output is sent to
// mysql.general_log before logging is switched on, and the table is emptied first so only this
// action's entries remain. Each Prepare is then joined with its session's Connect entry to learn
// which database that session opened.
std::vector<SentStatement> statements_sent_during(Connection& admin, const std::function<void()>& action) {
  run_sql(admin, "SET GLOBAL log_output = 'TABLE'");
  run_sql(admin, "TRUNCATE TABLE mysql.general_log");
  // Logging is global to the server, so every session's statements are recorded while it is on;
  // this is why the test using it skips on a server that is not throwaway.
  run_sql(admin, "SET GLOBAL general_log = 'ON'");
  action();
  run_sql(admin, "SET GLOBAL general_log = 'OFF'");
  // The inner join drops sessions whose Connect entry was truncated away, so the admin
  // connection's own statements never appear in the result.
  auto rows = fetch_rows(admin,
                         "SELECT CONVERT(c.argument USING utf8mb4) AS session, "
                         "CONVERT(p.argument USING utf8mb4) AS text "
                         "FROM mysql.general_log p JOIN mysql.general_log c "
                         "ON c.thread_id = p.thread_id AND c.command_type = 'Connect' "
                         "WHERE p.command_type = 'Prepare' ORDER BY p.event_time",
                         {});
  EXPECT_TRUE(rows.has_value()) << rows.error().full_text();
  std::vector<SentStatement> sent;
  if (rows) {
    for (const Row& row : *rows) sent.push_back({row.text("session").value_or(""), row.text("text").value_or("")});
  }
  return sent;
}

TEST_F(MysqlTest, OpeningSendsTheBootstrapThenTheCheckOnTheDatabase) {
  if (!testing::server_is_throwaway()) GTEST_SKIP() << "needs the server's general log";
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  const std::string database = testing::fresh_database_name();
  const std::string quoted = "`" + database + "`";
  for (int opening = 0; opening < 2; ++opening) {  // also when the database and the table exist
    std::vector<SentStatement> sent = statements_sent_during(*admin, [&] {
      auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database);
      ASSERT_TRUE(store.has_value()) << format_error(store.error());
    });
    // Both rounds send four prepares: a check, then the database and table DDL from a session
    // without a default database, then a check from a second session opened on the database.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text, "SELECT 1");
    EXPECT_EQ(sent[1].text, create_database_statement(quoted));
    EXPECT_EQ(sent[2].text, create_table_statement(quoted));
    EXPECT_EQ(sent[3].text, "SELECT 1");
    // The two spaces after " on" mean that session connected with an empty database name.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent[i].session.ends_with(" on  using TCP/IP")) << sent[i].session;
    EXPECT_TRUE(sent[3].session.ends_with(" on " + database + " using TCP/IP")) << sent[3].session;
  }

  // ensure_schema uses only the database-less session: a check, the database DDL and the table
  // DDL, with no second session.
  std::vector<SentStatement> init_sent = statements_sent_during(*admin, [&] {
    ASSERT_TRUE(ensure_schema(server().host, server().port, server().user, server().password, database));
  });
  ASSERT_EQ(init_sent.size(), 3u);
  EXPECT_EQ(init_sent[0].text, "SELECT 1");
  EXPECT_EQ(init_sent[2].text, create_table_statement(quoted));
  for (const SentStatement& statement : init_sent) EXPECT_TRUE(statement.session.ends_with(" on  using TCP/IP"));

  // An invalid name is refused after the first check and before any DDL is sent.
  std::vector<SentStatement> refused = statements_sent_during(*admin, [&] {
    auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, "my-db");
    ASSERT_FALSE(store.has_value());
  });
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "SELECT 1");
  run_sql(*admin, "DROP DATABASE " + database);
}

TEST_F(MysqlTest, EnsureSchemaCreatesTheDatabaseAndTheTableOnly) {
  const std::string database = testing::fresh_database_name();
  ASSERT_TRUE(ensure_schema(server().host, server().port, server().user, server().password, database).has_value());
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  auto tables = fetch_rows(*admin, "SELECT table_name FROM information_schema.tables WHERE table_schema = ?",
                           std::vector<Param>{std::string_view(database)});
  ASSERT_TRUE(tables.has_value());
  // The new database holds exactly one table afterwards.
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ(tables->front().text_at(0).value(), "workspace_files");
  // Running it again over the existing schema succeeds.
  EXPECT_TRUE(ensure_schema(server().host, server().port, server().user, server().password, database).has_value());
  run_sql(*admin, "DROP DATABASE " + database);
}

// Each name holds a character outside [A-Za-z0-9_] or is empty. connect and ensure_schema must
// both refuse it with the same Message text, and an unchanged count of schemata shows that no
// database was created.
TEST_F(MysqlTest, AnInvalidDatabaseNameIsRefusedBeforeAnyDdl) {
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  auto count_databases = [&] {
    auto rows = fetch_rows(*admin, "SELECT COUNT(*) FROM information_schema.schemata", {});
    // An unaliased COUNT(*) is labelled "COUNT(*)" by the server, hence the column name.
    return rows ? rows->front().unsigned_integer("COUNT(*)").value_or(0) : 0;
  };
  const std::uint64_t before = count_databases();
  for (const std::string name : {"my-db", "my.db", "my db", "a`b", "caf\xc3\xa9", ""}) {
    const std::string expected = "invalid mysql identifier: '" + name + "', only [A-Za-z0-9_] is allowed";
    auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, name);
    ASSERT_FALSE(store.has_value()) << name;
    EXPECT_EQ(store.error().kind(), ErrorKind::Message);
    EXPECT_EQ(store.error().text(), expected);
    auto bootstrap = ensure_schema(server().host, server().port, server().user, server().password, name);
    ASSERT_FALSE(bootstrap.has_value());
    EXPECT_EQ(bootstrap.error().text(), expected);
  }
  EXPECT_EQ(count_databases(), before);
}

// The error text is the server's own access-denied message with code 1045 and SQLSTATE 28000. It
// must not contain the password, and ensure_schema must report the same text.
TEST_F(MysqlTest, AWrongPasswordIsTheServersRefusalAndNeverShowsThePassword) {
  const std::string wrong = "not-the-password-4711";
  auto store = MysqlStore::connect(server().host, server().port, server().user, wrong, "velmora_never_made");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(store.error().text().starts_with("error returned from database: 1045 (28000): Access denied for user '" +
                                               server().user + "'@"))
      << store.error().text();
  EXPECT_TRUE(store.error().text().ends_with("(using password: YES)")) << store.error().text();
  EXPECT_EQ(store.error().text().find(wrong), std::string::npos);

  auto bootstrap = ensure_schema(server().host, server().port, server().user, wrong, "velmora_never_made");
  ASSERT_FALSE(bootstrap.has_value());
  EXPECT_EQ(bootstrap.error().text(), store.error().text());
}

// An empty password reaches the server as no password at all, which the server reports as "using
// password: NO".
TEST_F(MysqlTest, AnEmptyPasswordIsHandedOverAsEmpty) {
  auto store = MysqlStore::connect(server().host, server().port, server().user, "", "velmora_never_made");
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().text().ends_with("(using password: NO)")) << store.error().text();
}

// The refusal keeps the OS error number in its text, and ensure_schema reports the identical text.
TEST(MysqlUnreachable, AClosedPortIsACommunicationErrorWithTheOsError) {
  // Port 1 on loopback has no listener, so the connection is refused at once.
  auto store = MysqlStore::connect("127.0.0.1", 1, "velmora", "secret-password", "ws");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), ErrorKind::Message);
  EXPECT_EQ(store.error().text(), "error communicating with database: Connection refused (os error 111)");
  auto bootstrap = ensure_schema("127.0.0.1", 1, "velmora", "secret-password", "ws");
  ASSERT_FALSE(bootstrap.has_value());
  EXPECT_EQ(bootstrap.error().text(), store.error().text());

  // Port 0 is tried as configured, not replaced by the client's default port.
  auto port_zero = MysqlStore::connect("127.0.0.1", 0, "velmora", "secret-password", "ws");
  ASSERT_FALSE(port_zero.has_value());
  EXPECT_EQ(port_zero.error().text(), "error communicating with database: Connection refused (os error 111)");
}

// A first write stores "hello" as 5 bytes with its SHA-256 hex digest and the caller as creator.
// Its created_at and updated_at are in UTC, fall between the two clock readings, and created_at is
// not after updated_at.
TEST_F(MysqlStoreTest, AFirstWriteInsertsTheRowWithItsMetadata) {
  const DateTime before = now_utc();
  ASSERT_TRUE(store_->write("notes/a.txt", std::nullopt, "hello", "alice", "first notes").has_value());
  const DateTime after = now_utc();

  auto listing = store_->list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  ASSERT_EQ(listing->files.size(), 1u);
  const FileMetadata& file = listing->files[0];
  EXPECT_EQ(file.relative_path, "notes/a.txt");
  EXPECT_EQ(file.created_by, "alice");
  EXPECT_EQ(file.desc, "first notes");
  EXPECT_EQ(file.size_bytes, 5u);
  EXPECT_EQ(file.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(file.created_at.offset_seconds, 0);
  EXPECT_EQ(file.updated_at.offset_seconds, 0);
  // The datetime(6) columns keep microseconds, so the nanos read back are whole multiples of 1000.
  EXPECT_EQ(file.created_at.nanos % 1000, 0u);
  EXPECT_LE(before.unix_seconds, file.created_at.unix_seconds);
  EXPECT_LE(file.updated_at.unix_seconds, after.unix_seconds);
  EXPECT_LE(std::pair(file.created_at.unix_seconds, file.created_at.nanos),
            std::pair(file.updated_at.unix_seconds, file.updated_at.nanos));
  EXPECT_EQ(listing->file_count, 1u);
  EXPECT_EQ(listing->total_size_bytes, 5u);
  // Listing everything reports no scope.
  EXPECT_FALSE(listing->scope.has_value());

  EXPECT_EQ(store_->read("notes/a.txt", std::nullopt).value(), "hello");
}

// Overwriting keeps created_by and created_at from the first write, while description, size,
// digest and updated_at follow the new write; "second text" is 11 bytes.
TEST_F(MysqlStoreTest, ALaterWriteKeepsTheCreatorAndCreationTime) {
  ASSERT_TRUE(store_->write("a.txt", std::nullopt, "one", "alice", "first").has_value());
  const FileMetadata first = store_->list(std::nullopt).value().files.at(0);
  ASSERT_TRUE(store_->write("a.txt", std::nullopt, "second text", "bob", "second").has_value());
  const FileMetadata second = store_->list(std::nullopt).value().files.at(0);
  EXPECT_EQ(second.created_by, "alice");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.desc, "second");
  EXPECT_EQ(second.size_bytes, 11u);
  EXPECT_EQ(second.sha256, sha256_hex("second text"));
  EXPECT_LE(std::pair(first.updated_at.unix_seconds, first.updated_at.nanos),
            std::pair(second.updated_at.unix_seconds, second.updated_at.nanos));

  // The same text again is stored again, with the new description.
  ASSERT_TRUE(store_->write("a.txt", std::nullopt, "second text", "carol", "third").has_value());
  EXPECT_EQ(store_->list(std::nullopt).value().files.at(0).desc, "third");
}

TEST_F(MysqlStoreTest, RangeWritesSpliceIntoTheStoredText) {
  ASSERT_TRUE(store_->write("r.txt", std::nullopt, "a\nb\nc\n", "u", "d").has_value());
  ASSERT_TRUE(store_->write("r.txt", LineRange{2, 2}, "X\n", "u", "d").has_value());
  EXPECT_EQ(store_->read("r.txt", std::nullopt).value(), "a\nX\nc\n");
  EXPECT_EQ(store_->list(std::nullopt).value().files.at(0).size_bytes, 6u);

  ASSERT_TRUE(store_->write("r.txt", LineRange{10, 12}, "tail\n", "u", "d").has_value());
  EXPECT_EQ(store_->read("r.txt", std::nullopt).value(), "a\nX\nc\ntail\n");

  // On a path without a row the content is the whole text, whatever the range.
  ASSERT_TRUE(store_->write("new.txt", LineRange{5, 7}, "only\n", "u", "d").has_value());
  EXPECT_EQ(store_->read("new.txt", std::nullopt).value(), "only\n");
}

TEST_F(MysqlStoreTest, ReadsCutLineRanges) {
  ASSERT_TRUE(store_->write("lines.txt", std::nullopt, "1\n2\n3\n4\n5\n", "u", "d").has_value());
  EXPECT_EQ(store_->read("lines.txt", std::vector<LineRange>{{2, 3}, {5, 9}}).value(), "2\n3\n5\n");
  EXPECT_EQ(store_->read("lines.txt", std::vector<LineRange>{{7, 9}}).value(), "");
}

TEST_F(MysqlStoreTest, ContentIsStoredExactly) {
  // Covers the empty text, a two-byte letter, embedded NUL bytes (hence the explicit length 11),
  // four-byte UTF-8 with CRLF line ends, and 5 MiB; each must read back byte for byte.
  const std::string texts[] = {
      "",
      "\xc3\xa9",
      std::string("nul\0inside\0", 11),
      "\xf0\x9f\x98\x80 emoji and \xe4\xb8\xad\xe6\x96\x87\r\nCRLF\n",
      std::string(5 * 1024 * 1024, 'x') + "\nend",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string path = "content/" + std::to_string(i);
    ASSERT_TRUE(store_->write(path, std::nullopt, texts[i], "u", "d").has_value()) << i;
    auto back = store_->read(path, std::nullopt);
    ASSERT_TRUE(back.has_value()) << format_error(back.error());
    EXPECT_EQ(*back, texts[i]) << i;
  }
  auto listing = store_->list("content");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->files.size(), std::size(texts));
  // Listed under content, the empty text has size 0 and the SHA-256 of no bytes. The two-byte
  // letter counts 2, so size_bytes counts bytes, not characters.
  EXPECT_EQ(listing->files[0].size_bytes, 0u);
  EXPECT_EQ(listing->files[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(listing->files[1].size_bytes, 2u);
}

// Dot segments, repeated slashes and leading or trailing slashes are resolved before the key is
// formed, so a/./b//c, a/b/c and /a/x/../b/c/ all name one row.
TEST_F(MysqlStoreTest, PathsAreNormalisedIntoKeys) {
  ASSERT_TRUE(store_->write("a/./b//c", std::nullopt, "abc", "u", "d").has_value());
  EXPECT_EQ(store_->read("a/b/c", std::nullopt).value(), "abc");
  EXPECT_EQ(store_->read("/a/x/../b/c/", std::nullopt).value(), "abc");

  // All four spellings normalise to the empty key, so they overwrite one row and the last text
  // wins; reading .. reaches that same row.
  for (const char* empty : {"", ".", "/", "a/.."}) {
    ASSERT_TRUE(store_->write(empty, std::nullopt, std::string("empty via ") + empty, "u", "d").has_value());
  }
  EXPECT_EQ(store_->read("..", std::nullopt).value(), "empty via a/..");
  auto paths = listed_paths(store_->list(std::nullopt).value());
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a/b/c"}));
  ASSERT_TRUE(store_->remove(".").has_value());
  auto missing = store_->read("", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The not-found text ends in the empty key.
  EXPECT_EQ(format_error(missing.error()), "not found: ");
}

// A final component ending in .meta.yaml is refused on write, read and remove as NotFound,
// carrying the normalised key with the trailing slash dropped. The match is byte-exact, so
// x.META.YAML is stored even though keys ignore case.
TEST_F(MysqlStoreTest, SidecarNamesAreRefusedAndOthersStored) {
  for (const char* refused : {"notes.meta.yaml", "dir/x.meta.yaml", ".meta.yaml", "x.meta.yaml/"}) {
    const std::string key = std::string(refused) == "x.meta.yaml/" ? "x.meta.yaml" : refused;
    auto written = store_->write(refused, std::nullopt, "x", "u", "d");
    ASSERT_FALSE(written.has_value()) << refused;
    EXPECT_EQ(written.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(written.error().text(), key);
    auto read = store_->read(refused, std::nullopt);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(read.error().text(), key);
    auto removed = store_->remove(refused);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(removed.error().text(), key);
  }
  for (const char* stored : {"x.META.YAML", "x.meta.yml", "x.meta.yaml.txt", "meta.yaml"}) {
    ASSERT_TRUE(store_->write(stored, std::nullopt, "kept", "u", "d").has_value()) << stored;
    EXPECT_EQ(store_->read(stored, std::nullopt).value(), "kept");
    EXPECT_TRUE(store_->remove(stored).has_value());
  }
  EXPECT_TRUE(table_rows(*admin_).empty());
}

// Remove normalises the path like every other call, so a/./b/../c.txt deletes a/c.txt, and a
// second remove finds nothing.
TEST_F(MysqlStoreTest, RemoveDeletesTheRowOnceAndThenReportsNotFound) {
  ASSERT_TRUE(store_->write("a/c.txt", std::nullopt, "x", "alice", "d").has_value());
  ASSERT_TRUE(store_->remove("a/./b/../c.txt").has_value());
  auto again = store_->remove("a/./b/../c.txt");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(format_error(again.error()), "not found: a/c.txt");
  auto read = store_->read("a/c.txt", std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(format_error(read.error()), "not found: a/c.txt");

  // A new write after the remove is a new row with a new creator.
  ASSERT_TRUE(store_->write("a/c.txt", std::nullopt, "y", "bob", "d").has_value());
  EXPECT_EQ(store_->list(std::nullopt).value().files.at(0).created_by, "bob");
}

// notes.TXT equals Notes.txt under the key collation, so the second write updates the existing
// row. The stored key keeps its first spelling and creator, the content is the new one, and a
// remove in any case deletes it.
TEST_F(MysqlStoreTest, KeysFollowTheCaseInsensitiveCollation) {
  ASSERT_TRUE(store_->write("Notes.txt", std::nullopt, "first", "alice", "d").has_value());
  ASSERT_TRUE(store_->write("notes.TXT", std::nullopt, "second", "bob", "d").has_value());
  auto listing = store_->list(std::nullopt).value();
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].relative_path, "Notes.txt");
  EXPECT_EQ(listing.files[0].created_by, "alice");
  EXPECT_EQ(store_->read("NOTES.txt", std::nullopt).value(), "second");
  ASSERT_TRUE(store_->remove("nOtEs.TxT").has_value());
  EXPECT_TRUE(table_rows(*admin_).empty());
}

// A scope matches the directory's own row and everything below it, but not siblings that share a
// prefix (docs2/x, docsx). It ignores case and treats _ and % as ordinary characters, so a_b does
// not match axb/x and 50% does not match 50x/x or 50%y/x.
TEST_F(MysqlStoreTest, ScopedListingsMatchTheDirectoryLiterally) {
  for (const char* path :
       {"docs", "docs/a", "docs/b/c", "docs2/x", "docsx", "a_b/x", "axb/x", "50%/x", "50x/x", "50%y/x", "Docs/upper"}) {
    ASSERT_TRUE(store_->write(path, std::nullopt, "12", "u", "d").has_value()) << path;
  }
  struct Case {
    const char* scope;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"docs", {"docs", "docs/a", "docs/b/c", "Docs/upper"}},
      {"docs/", {"docs", "docs/a", "docs/b/c", "Docs/upper"}},
      {"/docs//", {"docs", "docs/a", "docs/b/c", "Docs/upper"}},
      {"./docs", {"docs", "docs/a", "docs/b/c", "Docs/upper"}},
      {"DOCS", {"docs", "docs/a", "docs/b/c", "Docs/upper"}},
      {"a_b", {"a_b/x"}},
      {"50%", {"50%/x"}},
      {"nothing/here", {}},
  };
  for (const Case& c : cases) {
    auto listing = store_->list(std::string_view(c.scope));
    ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
    std::vector<std::string> paths = listed_paths(*listing);
    std::vector<std::string> expected = c.paths;
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected) << c.scope;
    EXPECT_EQ(listing->file_count, expected.size());
    // Every file holds "12", so the expected total is 2 bytes per listed file.
    EXPECT_EQ(listing->total_size_bytes, 2 * expected.size());
    ASSERT_TRUE(listing->scope.has_value());
    EXPECT_EQ(*listing->scope, normalize_scope_for_test(c.scope));
  }
  // Scopes that normalise to the empty key list all 11 files and report no scope.
  for (const char* whole : {"", ".", "/", "..", "a/.."}) {
    auto listing = store_->list(std::string_view(whole));
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->files.size(), 11u) << whole;
    EXPECT_FALSE(listing->scope.has_value());
  }
}

// The server orders keys under its case-insensitive collation, giving A, a2, b, C where byte order
// would give A, C, a2, b.
TEST_F(MysqlStoreTest, ListingsComeInTheServersCollationOrder) {
  for (const char* path : {"b", "A", "a2", "C"}) ASSERT_TRUE(store_->write(path, std::nullopt, "", "u", "d"));
  EXPECT_EQ(listed_paths(store_->list(std::nullopt).value()), (std::vector<std::string>{"A", "a2", "b", "C"}));
  // A scope with no rows is an empty listing, not an error.
  auto empty_scope = store_->list(std::string_view("none"));
  ASSERT_TRUE(empty_scope.has_value());
  EXPECT_TRUE(empty_scope->files.empty());
  EXPECT_EQ(empty_scope->total_size_bytes, 0u);
}

// A hand-inserted row with a NULL digest maps to an empty sha256, and its datetimes are read as
// UTC. The 09:30:00.25 value becomes 1781602200 s plus 250000000 ns, and 10:00:00 on that day is
// 1800 s later, 1781604000.
TEST_F(MysqlStoreTest, RowsAreMappedByColumnName) {
  run_sql(*admin_,
          "INSERT INTO workspace_files VALUES ('null-digest', 'abc', 'someone', 'made by hand', "
          "'2026-06-16 09:30:00.250000', '2026-06-16 10:00:00', 3, NULL)");
  auto listing = store_->list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  ASSERT_EQ(listing->files.size(), 1u);
  const FileMetadata& file = listing->files[0];
  EXPECT_EQ(file.sha256, std::nullopt);
  EXPECT_EQ(file.created_by, "someone");
  EXPECT_EQ(file.desc, "made by hand");
  EXPECT_EQ(file.created_at, (DateTime{1781602200, 250000000, 0}));
  EXPECT_EQ(file.updated_at, (DateTime{1781604000, 0, 0}));
  EXPECT_EQ(file.size_bytes, 3u);
}

// A zero datetime cannot become a DateTime, so the listing fails as a whole with a decoding error
// naming created_at rather than skipping that row.
TEST_F(MysqlStoreTest, OneRowThatCannotBeMappedFailsTheWholeListing) {
  ASSERT_TRUE(store_->write("good", std::nullopt, "x", "u", "d").has_value());
  run_sql(*admin_,
          "INSERT INTO workspace_files VALUES ('zero-date', '', '', '', '0000-00-00 00:00:00', "
          "'2026-06-16 10:00:00', 0, NULL)");
  auto listing = store_->list(std::nullopt);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(listing.error().text().starts_with("error occurred while decoding column \"created_at\": "))
      << listing.error().text();
}

// Sizes are summed modulo 2^64: (2^64 − 1) + 3 = 2^64 + 2, which wraps to 2.
TEST_F(MysqlStoreTest, TotalSizeWrapsModuloTwoToTheSixtyFourth) {
  run_sql(*admin_,
          "INSERT INTO workspace_files VALUES ('big1', '', '', '', NOW(6), NOW(6), 18446744073709551615, NULL), "
          "('big2', '', '', '', NOW(6), NOW(6), 3, NULL)");
  auto listing = store_->list(std::nullopt);
  ASSERT_TRUE(listing.has_value()) << format_error(listing.error());
  EXPECT_EQ(listing->total_size_bytes, 2u);
}

// connect leaves an existing table of the same name unchanged. read works because it needs only
// relative_path and content, while list fails with the database's error over the missing columns.
TEST_F(MysqlStoreTest, ATableWithOtherColumnsIsLeftAsItIs) {
  run_sql(*admin_, "DROP TABLE workspace_files");
  run_sql(*admin_, "CREATE TABLE workspace_files (relative_path VARCHAR(100) PRIMARY KEY, content TEXT)");
  run_sql(*admin_, "INSERT INTO workspace_files VALUES ('odd', 'body')");
  auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
  ASSERT_TRUE(store.has_value()) << format_error(store.error());
  EXPECT_EQ((*store)->read("odd", std::nullopt).value(), "body");
  auto listing = (*store)->list(std::nullopt);
  ASSERT_FALSE(listing.has_value());
  // Only the fixed prefix is compared; "error returned from database" is 28 characters long.
  EXPECT_EQ(listing.error().text().substr(0, 28), "error returned from database");
}

// Each of these writes is refused by the server and surfaced as its error. Values longer than
// their columns give 1406 (769 > 768 for the key, 256 > 255 for the creator), bytes that are not
// UTF-8 give 1366, and none of them leaves a row.
TEST_F(MysqlStoreTest, BadInputIsTheDatabasesErrorAndLeavesNothingBehind) {
  // A key longer than its column, a creator longer than its column, text that is not UTF-8.
  const std::string long_key(769, 'k');
  auto too_long = store_->write(long_key, std::nullopt, "x", "u", "d");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(too_long.error().text().starts_with("error returned from database: 1406 (22001): "))
      << too_long.error().text();

  auto long_creator = store_->write("ok.txt", std::nullopt, "x", std::string(256, 'c'), "d");
  ASSERT_FALSE(long_creator.has_value());
  EXPECT_TRUE(long_creator.error().text().starts_with("error returned from database: 1406 ("));

  auto not_utf8 = store_->write("bad.txt", std::nullopt, "\xff\xfe", "u", "d");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().text().starts_with("error returned from database: 1366 (22007): "))
      << not_utf8.error().text();

  EXPECT_TRUE(table_rows(*admin_).empty());

  // Keys with NUL characters and non-ASCII letters are ordinary keys.
  const std::string odd_key = std::string("nul\0key/\xc3\xa9t\xc3\xa9.txt", 17);
  ASSERT_TRUE(store_->write(odd_key, std::nullopt, "ok", "u", "d").has_value());
  EXPECT_EQ(store_->read(odd_key, std::nullopt).value(), "ok");
  EXPECT_EQ(listed_paths(store_->list(std::nullopt).value()), std::vector<std::string>{odd_key});
}

}  // namespace
}  // namespace velmora
