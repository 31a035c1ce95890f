// Database error mapping, identifier quoting, statement texts and scope patterns: no server needed.
#include <errmsg.h>
#include <gtest/gtest.h>

#include <string>

#include "storage/mysql/db_error.h"
#include "storage/mysql/mysql_time.h"
#include "storage/mysql/operations.h"
#include "storage/mysql/schema.h"
#include "storage/mysql/statements.h"

namespace velmora {
namespace {

// The two server numbers the test name calls lock wait timeout and deadlock both map to
// LockConflict, and the error text is the server message alone, without the "error returned from
// database" prefix; format_error then adds "lock conflict: " in front.
TEST(MapDbError, LockWaitTimeoutAndDeadlockRepliesBecomeLockConflictWithTheServerMessageAlone) {
  for (unsigned number : {1205u, 1213u}) {
    // Both numbers are given the same SQLSTATE and message, so only the number decides the kind
    // here.
    CoreError error = map_db_error(DbFailure::server_error(number, "40001", "Deadlock found; try again"));
    EXPECT_EQ(error.kind(), ErrorKind::LockConflict) << number;
    EXPECT_EQ(error.text(), "Deadlock found; try again");
    EXPECT_EQ(format_error(error), "lock conflict: Deadlock found; try again");
  }
}

// Every failure in this table maps to the plain Message kind, and the mapped text equals
// full_text(), so each kind's prefix is kept.
TEST(MapDbError, FullTextsOfEveryFailure) {
  struct Case {
    DbFailure failure;
    std::string text;
  };
  // With an empty SQLSTATE the parenthesised state is dropped: 1062 with "23000" gives "1062
  // (23000): …", while 1064 with "" gives "1064: …".
  const Case cases[] = {
      {DbFailure::server_error(1062, "23000", "Duplicate entry 'a' for key 'PRIMARY'"),
       "error returned from database: 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'"},
      {DbFailure::server_error(1064, "", "You have an error"), "error returned from database: 1064: You have an error"},
      {DbFailure::communication("Connection refused (os error 111)"),
       "error communicating with database: Connection refused (os error 111)"},
      {DbFailure::pool_timed_out(), "pool timed out while waiting for an open connection"},
      {DbFailure::protocol("bad packet"), "encountered unexpected or invalid data: bad packet"},
      {DbFailure::column_not_found("created_at"), "no column found for name: created_at"},
      {DbFailure::column_index_out_of_bounds(1, 3), "column index out of bounds: the len is 1, but the index is 3"},
      {DbFailure::column_decode("\"size_bytes\"", "mismatched types"),
       "error occurred while decoding column \"size_bytes\": mismatched types"},
      {DbFailure::encode("bad parameter"), "error occurred while encoding a value: bad parameter"},
      {DbFailure::begin_failed(), "got unexpected connection status after attempting to begin transaction"},
  };
  // The same text is checked twice: once as the failure renders it, and once after mapping, so
  // mapping must neither change nor shorten it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.full_text(), c.text);
    CoreError error = map_db_error(c.failure);
    EXPECT_EQ(error.kind(), ErrorKind::Message) << c.text;
    EXPECT_EQ(error.text(), c.text);
  }
}

// The text "Lock wait timeout" also yields LockConflict, whatever the failure kind or server
// number (a communication failure, server error 1099). Unlike the 1205/1213 case, the full
// prefixed text is kept. The match is case-sensitive, so the three other casings stay Message.
TEST(MapDbError, LockWaitTimeoutTextIsLockConflictOnlyInItsExactCase) {
  CoreError found = map_db_error(DbFailure::communication("Lock wait timeout exceeded"));
  EXPECT_EQ(found.kind(), ErrorKind::LockConflict);
  EXPECT_EQ(found.text(), "error communicating with database: Lock wait timeout exceeded");

  CoreError other_error_number = map_db_error(DbFailure::server_error(1099, "HY000", "Lock wait timeout here"));
  EXPECT_EQ(other_error_number.kind(), ErrorKind::LockConflict);
  EXPECT_EQ(other_error_number.text(), "error returned from database: 1099 (HY000): Lock wait timeout here");

  for (const char* text : {"lock wait timeout exceeded", "LOCK WAIT TIMEOUT", "Lock Wait Timeout"}) {
    EXPECT_EQ(map_db_error(DbFailure::communication(text)).kind(), ErrorKind::Message) << text;
  }
}

// Numbers that are not client codes are treated as server replies, keeping number and state.
// Client codes become communication, protocol or encode failures, with the client's text rewritten
// into OS-style wording where it carries an OS error.
TEST(FailureFromClient, ServerRepliesAndClientFailuresAreToldApart) {
  DbFailure server = failure_from_client(1045, "28000", "Access denied for user 'u'@'h' (using password: YES)");
  EXPECT_EQ(server.kind(), DbFailure::Kind::ServerError);
  EXPECT_EQ(server.full_text(),
            "error returned from database: 1045 (28000): Access denied for user 'u'@'h' (using password: YES)");

  // The trailing "(111)" is read as the OS error, and the message is replaced with that error's
  // own text, "Connection refused".
  DbFailure refused = failure_from_client(CR_CONN_HOST_ERROR, "HY000", "Can't connect to server on '127.0.0.1' (111)");
  EXPECT_EQ(refused.full_text(), "error communicating with database: Connection refused (os error 111)");

  // Without a "system error:" suffix, the lost-connection text passes through unchanged.
  DbFailure lost = failure_from_client(CR_SERVER_LOST, "HY000", "Lost connection to server during query");
  EXPECT_EQ(lost.full_text(), "error communicating with database: Lost connection to server during query");

  // Here the OS error comes from the number after "system error:", so 104 is shown as "Connection
  // reset by peer (os error 104)".
  DbFailure reset = failure_from_client(
      CR_SERVER_LOST, "HY000",
      "Lost connection to server at 'handshake: reading initial communication packet', system error: 104");
  EXPECT_EQ(reset.full_text(), "error communicating with database: Connection reset by peer (os error 104)");

  // A negative resolver code such as -2 is shown with a resolver message and a positive OS error
  // number, 2.
  DbFailure unknown_host = failure_from_client(CR_UNKNOWN_HOST, "HY000", "Unknown server host 'nohost' (-2)");
  EXPECT_EQ(unknown_host.full_text(), "error communicating with database: Name or service not known (os error 2)");

  // A lost connection where no call failed met the connection's orderly end: the server closed it,
  // and there is no OS error to show.
  DbFailure ended = failure_from_client(CR_SERVER_LOST, "HY000",
                                        "Lost connection to server at 'reading authorization packet', system error: 0");
  // A system error of 0 means no call failed, so the text names the stage quoted in the client
  // message instead of an OS error.
  EXPECT_EQ(ended.full_text(),
            "error communicating with database: the server closed the connection at 'reading authorization "
            "packet'");

  // Malformed-packet and version-mismatch codes become Protocol failures, and the version text is
  // kept verbatim; an unsupported parameter type becomes Encode.
  EXPECT_EQ(failure_from_client(CR_MALFORMED_PACKET, "HY000", "Malformed packet").kind(), DbFailure::Kind::Protocol);
  EXPECT_EQ(failure_from_client(CR_VERSION_ERROR, "HY000", "Protocol mismatch. Server Version = 9 Client Version = 10")
                .full_text(),
            "encountered unexpected or invalid data: Protocol mismatch. Server Version = 9 Client Version = 10");
  EXPECT_EQ(failure_from_client(CR_UNSUPPORTED_PARAM_TYPE, "HY000", "x").kind(), DbFailure::Kind::Encode);
}

// Digits-only names and a lone underscore are accepted. Each success is wrapped in backticks with
// no escaping, which is only possible because backticks themselves are refused.
TEST(QuoteMysqlIdentifier, AcceptsOnlyAsciiLettersDigitsAndUnderscore) {
  EXPECT_EQ(quote_mysql_identifier("ws_1").value(), "`ws_1`");
  EXPECT_EQ(quote_mysql_identifier("2024").value(), "`2024`");
  EXPECT_EQ(quote_mysql_identifier("_").value(), "`_`");
  // The last name is built with an explicit length of 3 so the embedded NUL stays in the string;
  // the UTF-8 name is refused because its bytes are not ASCII.
  const std::string names[] = {
      "my-db", "my.db", "my db", "a`b", "caf\xc3\xa9", "", "a;DROP", "a\nb", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    auto quoted = quote_mysql_identifier(name);
    ASSERT_FALSE(quoted.has_value()) << name;
    EXPECT_EQ(quoted.error().kind(), ErrorKind::Message);
    // The refused name is echoed inside single quotes as given, including the newline or NUL.
    EXPECT_EQ(quoted.error().text(), "invalid mysql identifier: '" + name + "', only [A-Za-z0-9_] is allowed");
  }
}

// The statements take an already quoted name and splice it in as is. The size checks split each
// length into fixed text plus the 6 bytes of "`ws_1`": 30 for the database statement, 528 for the
// table statement. Any whitespace change would therefore fail here.
TEST(SchemaStatements, AreSentByteForByte) {
  EXPECT_EQ(create_database_statement("`ws_1`"), "CREATE DATABASE IF NOT EXISTS `ws_1`");
  EXPECT_EQ(create_database_statement("`ws_1`").size(), 30u + 6u);
  const std::string table = create_table_statement("`ws_1`");
  EXPECT_EQ(table.size(), 528u + 6u);
  EXPECT_EQ(table,
            "CREATE TABLE IF NOT EXISTS `ws_1`.workspace_files (\n"
            "                relative_path VARCHAR(768) NOT NULL PRIMARY KEY,\n"
            "                content LONGTEXT NOT NULL,\n"
            "                created_by VARCHAR(255) NOT NULL DEFAULT '',\n"
            "                description TEXT NOT NULL,\n"
            "                created_at DATETIME(6) NOT NULL,\n"
            "                updated_at DATETIME(6) NOT NULL,\n"
            "                size_bytes BIGINT UNSIGNED NOT NULL,\n"
            "                sha256 CHAR(64) NULL\n"
            "            ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci");
}

TEST(StoreStatements, MultiLineTextsKeepTheirLayout) {
  // Each line break in the stored statements is followed by exactly 21 spaces, so re-indenting the
  // constants breaks these tests.
  const std::string joint = "\n" + std::string(21, ' ');
  EXPECT_EQ(std::string(sql::kListScope),
            "SELECT relative_path, created_by, description, created_at, updated_at, size_bytes, sha256" + joint +
                "FROM workspace_files" + joint + "WHERE relative_path = ? OR relative_path LIKE ?" + joint +
                "ORDER BY relative_path");
  EXPECT_EQ(std::string(sql::kInsert),
            "INSERT INTO workspace_files" + joint +
                "(relative_path, content, created_by, description, created_at, updated_at, size_bytes, sha256)" +
                joint + "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(std::string(sql::kUpdate),
            "UPDATE workspace_files" + joint +
                "SET content = ?, description = ?, updated_at = ?, size_bytes = ?, sha256 = ?" + joint +
                "WHERE relative_path = ?");
}

// The trailing slash is dropped for the exact match. In the pattern, each _, % and backslash gets
// a backslash in front, and then % is appended. For example, "a_b/" gives exact "a_b" and pattern
// a\_b/% (the literal doubles the backslash).
TEST(ScopeMatch, EscapesLikeWildcardsAndTheEscapeCharacter) {
  struct Case {
    const char* prefix;
    const char* exact;
    const char* pattern;
  };
  const Case cases[] = {
      {"docs/", "docs", "docs/%"},
      {"a_b/", "a_b", "a\\_b/%"},
      {"50%/", "50%", "50\\%/%"},
      {"back\\slash/", "back\\slash", "back\\\\slash/%"},
      {"alice/s1/", "alice/s1", "alice/s1/%"},
  };
  for (const Case& c : cases) {
    ScopeMatch match = scope_match(c.prefix);
    EXPECT_EQ(match.exact, c.exact);
    EXPECT_EQ(match.pattern, c.pattern);
  }
}

// The offset of 7200 seconds plays no part in the result: the fields are the UTC wall clock. The
// 123456789 nanoseconds are cut to 123456 microseconds, not rounded.
TEST(MysqlTime, InstantsBecomeUtcWallClockWithMicroseconds) {
  DateTime instant{1781602200, 123456789, 7200};  // 2026-06-16T09:30:00.123456789Z shown at +02:00
  MYSQL_TIME value = to_mysql_datetime(instant);
  EXPECT_EQ(value.year, 2026u);
  EXPECT_EQ(value.month, 6u);
  EXPECT_EQ(value.day, 16u);
  EXPECT_EQ(value.hour, 9u);
  EXPECT_EQ(value.minute, 30u);
  EXPECT_EQ(value.second, 0u);
  EXPECT_EQ(value.second_part, 123456u);
  auto back = from_mysql_datetime(value);
  ASSERT_TRUE(back.has_value());
  // The round trip loses the last three digits (789 ns) and the offset, which comes back as 0.
  EXPECT_EQ(*back, (DateTime{1781602200, 123456000, 0}));
}

TEST(MysqlTime, ValuesThatNameNoInstantAreRefused) {
  // An all-zero value names no date, so it is refused rather than read as some epoch.
  MYSQL_TIME zero{};
  EXPECT_FALSE(from_mysql_datetime(zero).has_value());
  MYSQL_TIME february_30{};
  february_30.year = 2025;
  february_30.month = 2;
  february_30.day = 30;
  EXPECT_FALSE(from_mysql_datetime(february_30).has_value());
  // The copy keeps month 2 and the zero time fields; only the year and day change, so 2024-02-29
  // passes where 2025-02-30 did not.
  MYSQL_TIME leap_day = february_30;
  leap_day.year = 2024;
  leap_day.day = 29;
  EXPECT_TRUE(from_mysql_datetime(leap_day).has_value());
}

}  // namespace
}  // namespace velmora
