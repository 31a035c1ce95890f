/*
 * Tests the sidecar metadata layer. serialize_metadata and deserialize_metadata turn a
 * FileMetadata record into YAML text and back; read_sidecar and write_sidecar move that text
 * through a directory descriptor; metadata_for_write builds the record for a new write from the
 * previous sidecar when one reads. The format tests pin the exact key order and date-time form,
 * and round-trip hand-picked and randomly generated texts through every text field. The reading
 * tests pin accepted documents, refusal messages, the shared YAML rules and the nesting bound. The
 * file tests stage a sidecar under a staging name and rename it into place, as the store does.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "metadata/metadata_for_write.h"
#include "metadata/sha256.h"
#include "metadata/sidecar.h"
#include "metadata/sidecar_file.h"
#include "platform/clock.h"
#include "platform/staging_name.h"
#include "platform/unique_fd.h"
#include "stress_support.h"
#include "util/date_time.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::write_raw;

// 2026-06-16T09:30:00.500+02:00
const DateTime kCreated{1781595000, 500'000'000, 7200};
// 2026-06-17T10:00:00Z
const DateTime kUpdated{1781690400, 0, 0};
// The digest metadata_for_write produces for the content "hello" (see the first-write test), so
// the sample record pairs it with size 5.
const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Every field is set, with one date carrying a nonzero offset and one at zero; the exact-text test
// below depends on each of these values.
FileMetadata sample_record() {
  FileMetadata record;
  record.relative_path = "notes/a.txt";
  record.created_by = "bot";
  record.desc = "first draft";
  record.created_at = kCreated;
  record.updated_at = kUpdated;
  record.size_bytes = 5;
  record.sha256 = kHelloDigest;
  return record;
}

// Every field goes through EXPECT rather than ASSERT, so one wrong field still lets the others
// report.
void expect_same_record(const FileMetadata& actual, const FileMetadata& expected) {
  EXPECT_EQ(actual.relative_path, expected.relative_path);
  EXPECT_EQ(actual.created_by, expected.created_by);
  EXPECT_EQ(actual.desc, expected.desc);
  EXPECT_EQ(actual.created_at, expected.created_at);
  EXPECT_EQ(actual.updated_at, expected.updated_at);
  EXPECT_EQ(actual.size_bytes, expected.size_bytes);
  EXPECT_EQ(actual.sha256, expected.sha256);
}

// Serializes, then parses. A failure at either step is reported through EXPECT and returns a
// default record, so the caller's comparison fails too instead of the test stopping here.
FileMetadata round_trip(const FileMetadata& record) {
  auto text = serialize_metadata(record);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  if (!text) return {};
  auto back = deserialize_metadata(*text);
  EXPECT_TRUE(back.has_value()) << *text << "\n" << (back ? "" : back.error());
  return back ? *back : FileMetadata{};
}

// Keys come in declaration order. Each date-time keeps its own offset (+02:00, or Z when the
// offset is zero) and its milliseconds as .500. The size is unquoted, while the digest is
// double-quoted even though it is plain hex.
TEST(SidecarFormatTest, KeysInFieldOrderAndDateTimesInTheirWrittenForm) {
  auto text = serialize_metadata(sample_record());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "relative_path: notes/a.txt\n"
            "created_by: bot\n"
            "desc: first draft\n"
            "created_at: 2026-06-16T09:30:00.500+02:00\n"
            "updated_at: 2026-06-17T10:00:00Z\n"
            "size_bytes: 5\n"
            "sha256: \"" +
                kHelloDigest + "\"\n");
}

// An absent digest is omitted rather than written as null, and a document without the key reads
// back as an empty optional.
TEST(SidecarFormatTest, AbsentDigestWritesNoKey) {
  FileMetadata record = sample_record();
  record.sha256.reset();
  auto text = serialize_metadata(record);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("sha256"), std::string::npos);
  EXPECT_FALSE(round_trip(record).sha256.has_value());
}

// "\xFF" can never occur in valid UTF-8, so serialization fails. rfind(prefix, 0) == 0 is a
// starts-with test on the error text.
TEST(SidecarFormatTest, TextThatIsNotUtf8CannotBeSerialized) {
  FileMetadata record = sample_record();
  record.desc = "bad \xFF byte";
  auto text = serialize_metadata(record);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), ErrorKind::Message);
  EXPECT_EQ(text.error().text().rfind("failed to serialize metadata: ", 0), 0u) << text.error().text();
}

// Texts that a careless emitter turns into another value, another node or broken YAML.
const std::vector<std::string>& nasty_texts() {
  // Built once on the first call as a function-local static. It covers blank strings, YAML
  // indicators and document markers, words YAML reads as booleans, nulls or numbers, embedded NUL
  // and control bytes, multibyte UTF-8, and long texts an emitter might fold.
  static const std::vector<std::string> texts = {
      "",
      " ",
      "  ",
      "\t",
      "\n",
      "\r",
      "\r\n",
      "\n\n",
      "a\n",
      "a\n\n",
      "\na",
      " a",
      "a ",
      " a ",
      "a  b",
      "line one\nline two",
      "trailing newline\n",
      "lone\rcarriage",
      "tab\there",
      "\"quoted\"",
      "'single'",
      "it's",
      "back\\slash",
      "#",
      "# comment",
      "a #b",
      "a#b",
      "key: value",
      "a:b",
      ":",
      "a:",
      "- x",
      "-",
      "--",
      "? x",
      "?",
      "---",
      "...",
      "--- x",
      "... x",
      "%YAML 1.2",
      "%TAG",
      "@at",
      "`tick",
      "!tag",
      "!!str",
      "&anchor",
      "*alias",
      "|",
      "|-",
      ">",
      ">+",
      "{a: 1}",
      "[1, 2]",
      "{",
      "]",
      ",",
      "true",
      "True",
      "TRUE",
      "false",
      "yes",
      "No",
      "on",
      "OFF",
      "y",
      "n",
      "~",
      "null",
      "Null",
      "NULL",
      "123",
      "-1",
      "+1",
      "0x1F",
      "0o17",
      "1e3",
      "1.5",
      ".5",
      ".inf",
      "-.inf",
      ".nan",
      "1_000",
      "12:30:00",
      "2026-06-16",
      "2026-06-16T09:30:00Z",
      "=",
      "<<",
      std::string("nul\0inside", 10),
      std::string(1, '\0'),
      "\x01\x02\x1b\x7f",
      "bell\a",
      "\v\f",
      "caf\xC3\xA9",
      "\xC3\xA9t\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xF0\x9F\x98\x80 emoji",
      "e\xCC\x81",             // combining acute accent
      "\xC2\x85",              // NEL
      "\xC2\xA0nbsp\xC2\xA0",  // no-break spaces at both ends
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",  // line and paragraph separators
      "\xEF\xBB\xBF"
      "bom",                       // byte order mark first
      "\xEF\xBF\xBE\xEF\xBF\xBF",  // noncharacters U+FFFE U+FFFF
      "\xED\x9F\xBF\xEE\x80\x80",  // U+D7FF U+E000
      "\xF4\x8F\xBF\xBF",          // U+10FFFF
      std::string(5000, 'x'),
      std::string(300, ' ') + "x" + std::string(300, ' '),
      "words " + std::string(200, 'w') + " and more words after a very long one",
  };
  return texts;
}

// The same text goes into all four text fields at once, including the optional sha256, which must
// also carry any text. SCOPED_TRACE prints the text escaped, so a failure shows which entry broke.
TEST(SidecarFormatTest, NastyTextsReadBackUnchangedInEveryTextField) {
  for (const std::string& text : nasty_texts()) {
    FileMetadata record = sample_record();
    record.relative_path = text;
    record.created_by = text;
    record.desc = text;
    record.sha256 = text;
    SCOPED_TRACE(testing::PrintToString(text));
    expect_same_record(round_trip(record), record);
  }
}

// Joins 0 to 15 atoms, each drawn uniformly from the 128 single ASCII bytes (NUL and control bytes
// included) and the YAML-sensitive pieces and multibyte sequences below. This yields neighbours no
// hand list covers, such as "- " followed by "\n".
std::string random_text(std::mt19937& rng) {
  // A lambda builds the atom list once, on the first call; later calls reuse it.
  static const std::vector<std::string> atoms = [] {
    std::vector<std::string> list;
    for (int byte = 0; byte < 0x80; ++byte) list.emplace_back(1, static_cast<char>(byte));
    for (const char* piece : {" ",
                              " ",
                              "  ",
                              "\n",
                              "\r\n",
                              "- ",
                              "? ",
                              ": ",
                              " #",
                              "---",
                              "...",
                              "%",
                              "true",
                              "~",
                              "null",
                              "123",
                              "0x",
                              "\xC3\xA9",
                              "\xCC\x81",
                              "\xC2\x85",
                              "\xC2\xA0",
                              "\xE2\x80\xA8",
                              "\xE2\x80\xA9",
                              "\xEF\xBB\xBF",
                              "\xEF\xBF\xBE",
                              "\xF0\x9F\x98\x80",
                              "\xE4\xB8\xAD"}) {
      list.emplace_back(piece);
    }
    return list;
  }();
  std::string text;
  // The count is 0 to 15; zero gives the empty text.
  const std::size_t count = rng() % 16;
  for (std::size_t i = 0; i < count; ++i) text += atoms[rng() % atoms.size()];
  return text;
}

TEST(SidecarFormatTest, GeneratedTextsReadBackUnchanged) {
  // The fixed seed makes every run check the same 20000 records, so a failing round can be
  // repeated.
  std::mt19937 rng(20260616);
  for (int round = 0; round < 20000; ++round) {
    FileMetadata record = sample_record();
    record.relative_path = random_text(rng);
    record.created_by = random_text(rng);
    record.desc = random_text(rng);
    // Three rounds in four carry a digest text and the fourth has none, so absent digests are
    // round-tripped as well.
    if (rng() % 4 != 0) {
      record.sha256 = random_text(rng);
    } else {
      record.sha256.reset();
    }
    // Two 32-bit draws fill all 64 bits: a high draw of 1 and a low draw of 2 give 4294967298.
    record.size_bytes = (static_cast<std::uint64_t>(rng()) << 32) | rng();
    // ASSERT stops at the first bad round instead of flooding the output over 20000 rounds.
    const FileMetadata back = round_trip(record);
    ASSERT_EQ(back.relative_path, record.relative_path);
    ASSERT_EQ(back.created_by, record.created_by);
    ASSERT_EQ(back.desc, record.desc);
    ASSERT_EQ(back.sha256, record.sha256);
    ASSERT_EQ(back.size_bytes, record.size_bytes);
  }
}

// Covers a 7-nanosecond fraction with a -05:30 offset (-19800 s), a 250000-nanosecond fraction in
// UTC, and both ends of the uint64 size range.
TEST(SidecarFormatTest, DateTimesAndSizeLimitsReadBackUnchanged) {
  FileMetadata record = sample_record();
  record.created_at = {1781595000, 7, -(5 * 3600 + 1800)};
  record.updated_at = {1781595000, 250'000, 0};
  record.size_bytes = UINT64_MAX;
  expect_same_record(round_trip(record), record);
  record.size_bytes = 0;
  expect_same_record(round_trip(record), record);
}

// The sample record's first five lines without size_bytes or sha256, so each case appends its own
// ending. On its own it lacks the required size_bytes.
const std::string kHead =
    "relative_path: notes/a.txt\n"
    "created_by: bot\n"
    "desc: first draft\n"
    "created_at: 2026-06-16T09:30:00.500+02:00\n"
    "updated_at: 2026-06-17T10:00:00Z\n";

// Null in each of its spellings means no digest, while a quoted "null" is the text itself. Unknown
// keys of any shape are skipped, even when repeated. Document markers, a + sign, hex and !!int
// tags are accepted for the size. A flow mapping with quoted dates reads the same as the block
// form.
TEST(SidecarReadingTest, AcceptedDocuments) {
  struct Case {
    std::string yaml;
    std::optional<std::string> sha256;
    std::uint64_t size_bytes;
  };
  const Case cases[] = {
      {kHead + "size_bytes: 5\n", std::nullopt, 5},
      {kHead + "size_bytes: 5\nsha256: ~\n", std::nullopt, 5},
      {kHead + "size_bytes: 5\nsha256: null\n", std::nullopt, 5},
      {kHead + "size_bytes: 5\nsha256:\n", std::nullopt, 5},
      {kHead + "size_bytes: 5\nsha256: !!null ~\n", std::nullopt, 5},
      {kHead + "size_bytes: 5\nsha256: \"null\"\n", "null", 5},
      {kHead + "size_bytes: 5\nsha256: " + kHelloDigest + "\n", kHelloDigest, 5},
      {kHead + "size_bytes: 5\nnote: extra keys are ignored\n", std::nullopt, 5},
      {kHead + "size_bytes: 5\nnote: 1\nnote: [2]\nnote: {three: 3}\n", std::nullopt, 5},
      {kHead + "note: {nested: [1, 2, {deep: x}]}\nsize_bytes: 5\nother: [a, b]\n", std::nullopt, 5},
      {"---\n" + kHead + "size_bytes: +5\n...\n", std::nullopt, 5},
      {kHead + "size_bytes: 18446744073709551615\n", std::nullopt, UINT64_MAX},
      {kHead + "size_bytes: 0x10\n", std::nullopt, 16},
      {kHead + "size_bytes: !!int 5\n", std::nullopt, 5},
      {kHead + "size_bytes: !!int \"5\"\n", std::nullopt, 5},
      {"{relative_path: notes/a.txt, created_by: bot, desc: first draft, created_at: "
       "'2026-06-16T09:30:00.500+02:00', updated_at: \"2026-06-17T10:00:00Z\", size_bytes: 5}",
       std::nullopt, 5},
  };
  for (const auto& c : cases) {
    auto record = deserialize_metadata(c.yaml);
    ASSERT_TRUE(record.has_value()) << c.yaml << "\n" << record.error();
    EXPECT_EQ(record->relative_path, "notes/a.txt");
    EXPECT_EQ(record->created_by, "bot");
    EXPECT_EQ(record->desc, "first draft");
    EXPECT_EQ(record->created_at, kCreated) << c.yaml;
    EXPECT_EQ(record->updated_at, kUpdated) << c.yaml;
    EXPECT_EQ(record->sha256, c.sha256) << c.yaml;
    EXPECT_EQ(record->size_bytes, c.size_bytes) << c.yaml;
  }
}

// Text fields keep the scalar's source text: 123 stays "123", ~ stays "~" rather than becoming
// absent, true stays "true", and the literal block keeps its final newline.
TEST(SidecarReadingTest, TextFieldsTakeAnyScalarAsWritten) {
  const std::string yaml =
      "relative_path: 123\n"
      "created_by: ~\n"
      "desc: |\n  two\n  lines\n"
      "created_at: 2026-06-16T09:30:00.500+02:00\n"
      "updated_at: 2026-06-17T10:00:00Z\n"
      "size_bytes: 5\n"
      "sha256: true\n";
  auto record = deserialize_metadata(yaml);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->relative_path, "123");
  EXPECT_EQ(record->created_by, "~");
  EXPECT_EQ(record->desc, "two\nlines\n");
  EXPECT_EQ(record->sha256, "true");
}

// Each case gives only the start of the message, matched as a prefix. Messages name the field, the
// type found, the type expected and a position. A quoted "5" or a !!str tag is refused as the
// size, and one past UINT64_MAX is reported as u128.
TEST(SidecarReadingTest, RefusedDocumentsSayWhy) {
  struct Case {
    std::string yaml;
    std::string error_start;
  };
  const Case cases[] = {
      {"", "missing field `relative_path`"},
      {"---\n", "missing field `relative_path` at line 2 column 1"},
      {"# only a comment\n", "missing field `relative_path` at line 2 column 1"},
      {"{}", "missing field `relative_path`"},
      {"relative_path: a\n", "missing field `created_by`"},
      {"relative_path: a\ncreated_by: b\ncreated_at: 2026-06-16T09:30:00Z\nupdated_at: 2026-06-16T09:30:00Z\n"
       "size_bytes: 1\n",
       "missing field `desc`"},
      {kHead, "missing field `size_bytes`"},
      {kHead + "size_bytes: 5\ndesc: again\n", "duplicate field `desc`"},
      {kHead + "size_bytes: 5\nsha256: ~\nsha256: ~\n", "duplicate field `sha256`"},
      {"relative_path: {a: b}\n", "relative_path: invalid type: map, expected a string at line 1 column 16"},
      {"relative_path: a\ndesc: [x]\n", "desc: invalid type: sequence, expected a string at line 2 column 7"},
      {kHead + "size_bytes: 5\nsha256: [x]\n", "sha256: invalid type: sequence, expected a string at line 7 column 9"},
      {kHead + "size_bytes: 5\nsha256: !!null x\n", "invalid value: string \"x\", expected null"},
      {kHead + "size_bytes: \"5\"\n", "size_bytes: invalid type: string \"5\", expected u64 at line 6 column 13"},
      {kHead + "size_bytes: !!str 5\n", "size_bytes: invalid type: string \"5\", expected u64 at line 6 column 13"},
      {kHead + "size_bytes: -1\n", "size_bytes: invalid type: integer `-1`, expected u64 at line 6 column 13"},
      {kHead + "size_bytes: 1.5\n", "size_bytes: invalid type: floating point `1.5`, expected u64 at line 6 column 13"},
      {kHead + "size_bytes: 18446744073709551616\n",
       "size_bytes: invalid type: integer `18446744073709551616` as u128, expected u64 at line 6 column 13"},
      {kHead + "size_bytes:\n", "size_bytes: invalid type: unit value, expected u64 at line 6 column 12"},
      {"relative_path: a\ncreated_by: b\ndesc: c\ncreated_at: yesterday\n",
       "created_at: invalid value: string \"yesterday\", expected an RFC 3339 date-time at line 4 column 13"},
      {"relative_path: a\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\nupdated_at: 2026-06-16\n",
       "updated_at: invalid value: string \"2026-06-16\", expected an RFC 3339 date-time at line 5 column 13"},
      {"~\n", "invalid type: unit value, expected struct FileMetadata"},
      {"- a\n- b\n", "invalid type: sequence, expected struct FileMetadata"},
      {"just text\n", "invalid type: string \"just text\", expected struct FileMetadata"},
      {"\"\"\n", "invalid type: string \"\", expected struct FileMetadata"},
      {"? [a]\n: b\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {kHead + "size_bytes: 5\n---\n" + kHead + "size_bytes: 5\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"relative_path: \"unterminated\n", "found unexpected end of stream at line 2 column 1, while scanning a quoted"},
      {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
      {"relative_path: a\n\tdesc: tab\n", "found a tab character that violates indentation at line 2 column 1"},
      {"desc: \x01\n", "control characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto record = deserialize_metadata(c.yaml);
    ASSERT_FALSE(record.has_value()) << c.yaml;
    EXPECT_EQ(record.error().rfind(c.error_start, 0), 0u) << c.yaml << "\ngot: " << record.error();
  }
}

// Sidecars follow the same reading rules as config.yaml: aliases followed, tags and
// repeated unknown keys as a hand edit may leave them, one integer grammar.
TEST(SidecarReadingTest, HandEditedSidecarsReadByTheSharedRules) {
  // Both dates are shared by every case, so each YAML spells out only the fields the case is
  // about.
  const std::string tail = "created_at: 2026-06-16T09:30:00.500+02:00\nupdated_at: 2026-06-17T10:00:00Z\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string created_by_or_error;  // the error's start when `reads` is false
    std::string desc;
    std::uint64_t size_bytes;
    // Defaults to true, so only the refused cases spell out false; they pass "" and 0 for the
    // unused desc and size.
    bool reads = true;
  };
  // Aliases resolve to the anchored value, even for the size (12), but an alias of a mapping is
  // refused in a text field. Core and local tags leave text unchanged. 007 is not an integer in
  // the shared grammar, while 0b101 reads as 5, 0o17 as 15 and +5 as 5.
  const Case cases[] = {
      {"alias of a scalar", "relative_path: a\ncreated_by: &w alice\ndesc: *w\n" + tail + "size_bytes: 5\n", "alice",
       "alice", 5},
      {"alias of an anchored key's value used as size",
       "relative_path: a\nn: &n 12\ncreated_by: b\ndesc: c\n" + tail + "size_bytes: *n\n", "b", "c", 12},
      {"alias of a mapping in a text field", "relative_path: a\nm: &m {x: 1}\ncreated_by: *m\n",
       "created_by: invalid type: map, expected a string", "", 0, false},
      {"unknown key three times",
       "relative_path: a\nnote: 1\ncreated_by: b\nnote: [2]\ndesc: c\nnote: {x: 3}\n" + tail + "size_bytes: 5\n", "b",
       "c", 5},
      {"core tag on a text", "relative_path: a\ncreated_by: !!int 5\ndesc: !!bool true\n" + tail + "size_bytes: 5\n",
       "5", "true", 5},
      {"local tag on a text and on the size",
       "relative_path: a\ncreated_by: !who b\ndesc: !!str c\n" + tail + "size_bytes: !n 5\n", "b", "c", 5},
      {"size tagged as an integer", "relative_path: a\ncreated_by: b\ndesc: c\n" + tail + "size_bytes: !!int '5'\n",
       "b", "c", 5},
      {"size with leading zeros is a text", "relative_path: a\ncreated_by: b\ndesc: c\n" + tail + "size_bytes: 007\n",
       "size_bytes: invalid type: string \"007\", expected u64", "", 0, false},
      {"binary size", "relative_path: a\ncreated_by: b\ndesc: c\n" + tail + "size_bytes: 0b101\n", "b", "c", 5},
      {"octal size", "relative_path: a\ncreated_by: b\ndesc: c\n" + tail + "size_bytes: 0o17\n", "b", "c", 15},
      {"signed size", "relative_path: a\ncreated_by: b\ndesc: c\n" + tail + "size_bytes: +5\n", "b", "c", 5},
      {"unknown anchor", "relative_path: *nope\n", "unknown anchor at line 1 column 16", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = deserialize_metadata(c.yaml);
    // A refused case checks only the message prefix and skips the field checks.
    if (!c.reads) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().rfind(c.created_by_or_error, 0), 0u) << record.error();
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->created_by, c.created_by_or_error);
    EXPECT_EQ(record->desc, c.desc);
    EXPECT_EQ(record->size_bytes, c.size_bytes);
  }
}

// flow_nesting(3) gives "[[[]]]": n nested sequences, so with the top mapping the value sits n + 1
// levels deep.
std::string flow_nesting(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Nesting bound: 128 levels counting the top mapping, for a value that is skipped and one that
// is read, in flow and in block style.
TEST(SidecarReadingTest, NestingStopsPast128Levels) {
  // Every required field except desc, which each document below supplies in its own place.
  const std::string rest =
      "relative_path: a\ncreated_by: b\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n";
  // The value gets total - 1 levels, because the top mapping counts as one. 127 and 128 stay
  // within the bound; 129 is one past it.
  for (std::size_t total : {127u, 128u, 129u}) {
    SCOPED_TRACE(total);
    // "note: " puts the first bracket (level 2) at column 7.
    const std::string past_bound = "recursion limit exceeded at line 1 column " + std::to_string(7 + 127);

    // With total 129 the value has 128 brackets, and the bracket at column 7 + 127 = 134 would
    // open level 129; that is where the error points.
    auto skipped = deserialize_metadata("note: " + flow_nesting(total - 1) + "\ndesc: c\n" + rest);
    if (total <= 128) {
      EXPECT_TRUE(skipped.has_value()) << skipped.error();
    } else {
      ASSERT_FALSE(skipped.has_value());
      EXPECT_EQ(skipped.error(), past_bound);
    }

    std::string block = "note:\n";
    for (std::size_t level = 2; level <= total; ++level) block += std::string(level - 1, ' ') + "k:\n";
    auto skipped_block = deserialize_metadata(block + "desc: c\n" + rest);
    EXPECT_EQ(skipped_block.has_value(), total <= 128) << (skipped_block ? "" : skipped_block.error());
    if (!skipped_block) {
      EXPECT_EQ(skipped_block.error().rfind("recursion limit exceeded at line 129 column", 0), 0u);
    }

    // A field's value fails on its kind, which the reader meets before the depth.
    auto read = deserialize_metadata("desc: " + flow_nesting(total - 1) + "\n" + rest);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "desc: invalid type: sequence, expected a string at line 1 column 7");
  }
}

// A planted sidecar of brackets stops the parse at the bound, whatever its length.
TEST(SidecarReadingTest, DeepBracketsUnderAnUnknownKeyStopEarly) {
  // The message matches the 129-level case above: the parse reports the bracket at column 134, not
  // a position near the end of the 200000 brackets.
  auto record = deserialize_metadata("note: " + std::string(200000, '[') + "\n");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), "recursion limit exceeded at line 1 column 134");
}

// The sidecar functions work on a directory descriptor, as the store hands them one.
class SidecarFileTest : public testing::Test {
 protected:
  // An O_PATH directory descriptor serves only as the base for the *at calls inside the sidecar
  // functions. If it cannot be opened, the ASSERT ends the test before any call uses it.
  void SetUp() override {
    dir_ = UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
  }
  // root_ is passed so that error messages can name the full path, as the read-failure tests
  // check.
  Result<FileMetadata> read(const std::string& name) { return read_sidecar(dir_.get(), name, root_); }
  // Written as the store writes it: staged under a staging name, then put in place of `name`.
  Result<void> write(const FileMetadata& record, const std::string& name) {
    // Nothing replaces `name` until rename_over_target runs. A staging failure is already a
    // CoreError, while a rename failure is wrapped as Io.
    auto staged = write_sidecar(record, dir_.get(), name);
    if (!staged) return fail(std::move(staged.error()));
    if (auto renamed = staged->rename_over_target(); !renamed) return fail(CoreError::Io(std::move(renamed.error())));
    return {};
  }
  FileMetadata for_write(const std::string& relative, std::string_view content, std::string_view created_by,
                         std::string_view desc) {
    // A sidecar that is missing or no longer reads starts a fresh record, as in the file store.
    auto previous = read_sidecar(dir_.get(), relative + ".meta.yaml", root_);
    // A null pointer, given for any read failure, tells metadata_for_write to start a fresh
    // record.
    return metadata_for_write(previous ? &*previous : nullptr, relative, content, created_by, desc);
  }
  // Declared before root_, so the scratch directory exists when root_ copies its path. In reverse
  // destruction order, dir_ closes before the directory is removed.
  testing_support::ScratchDir scratch_{"velmora-metadata"};
  const fs::path root_ = scratch_.path();
  UniqueFd dir_;
};

TEST_F(SidecarFileTest, WrittenSidecarReadsBack) {
  write_raw(root_ / "a.txt.meta.yaml", std::string(4096, '#'));  // an older, longer sidecar is replaced whole
  ASSERT_TRUE(write(sample_record(), "a.txt.meta.yaml").has_value());
  // A byte comparison: the file holds exactly the serialized text, with nothing left over from the
  // 4096 bytes it replaced.
  EXPECT_EQ(slurp(root_ / "a.txt.meta.yaml"), *serialize_metadata(sample_record()));
  auto back = read("a.txt.meta.yaml");
  ASSERT_TRUE(back.has_value()) << format_error(back.error());
  expect_same_record(*back, sample_record());
}

// This created_by makes serialize_metadata fail, so nothing should be staged or renamed.
TEST_F(SidecarFileTest, UnserializableRecordLeavesTheFileAlone) {
  write_raw(root_ / "a.txt.meta.yaml", "old");
  FileMetadata record = sample_record();
  record.created_by = "\xC3";
  auto written = write(record, "a.txt.meta.yaml");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Message);
  EXPECT_EQ(slurp(root_ / "a.txt.meta.yaml"), "old");
  // One entry means no staging file was left behind beside the untouched old sidecar.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// The staged sidecar is destroyed at the block's end without rename_over_target, and the root is
// then empty, so destroying an unplaced staged sidecar removes its file. The status passed as the
// file being replaced has mode 0640, which the staged file takes on.
TEST_F(SidecarFileTest, AStagedSidecarIsHiddenFromListingsAndRemovedUnlessPlaced) {
  {
    struct stat previous {};
    previous.st_mode = S_IFREG | 0640;
    previous.st_uid = ::geteuid();
    previous.st_gid = ::getegid();
    const FileStatus previous_status(previous);
    const FileToReplace old_file{previous_status, -1};
    auto staged = write_sidecar(sample_record(), dir_.get(), "a.txt.meta.yaml", &old_file);
    ASSERT_TRUE(staged.has_value()) << format_error(staged.error());
    const std::string name = staged->staging_name();
    EXPECT_TRUE(is_staging_name(name)) << name;
    EXPECT_EQ(slurp(root_ / name), *serialize_metadata(sample_record()));
    EXPECT_EQ(fs::status(root_ / name).permissions(), static_cast<fs::perms>(0640));
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

// A missing file gives NotFound with the path. Invalid bytes give an Io error without a path. A
// directory gives Io. A parse failure gives Message, prefixed "invalid metadata <path>: ".
TEST_F(SidecarFileTest, ReadFailuresHaveTheirKinds) {
  auto result = read("gone.meta.yaml");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(format_error(result.error()), "not found: " + (root_ / "gone.meta.yaml").string());

  write_raw(root_ / "binary.meta.yaml", kHead + "size_bytes: 5\nsha256: \xFF\xFE\n");
  result = read("binary.meta.yaml");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(format_error(result.error()), "io error: stream did not contain valid UTF-8");

  fs::create_directory(root_ / "dir.meta.yaml");
  result = read("dir.meta.yaml");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);

  write_raw(root_ / "damaged.meta.yaml", kHead);
  result = read("damaged.meta.yaml");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Message);
  EXPECT_EQ(result.error().text(),
            "invalid metadata " + (root_ / "damaged.meta.yaml").string() + ": missing field `size_bytes`");
}

TEST_F(SidecarFileTest, SpecialFilesAndLinksAreNotRead) {
  // A FIFO would block a reader (or a writer) for ever; a link is the store's to follow.
  ASSERT_EQ(::mkfifo((root_ / "fifo.meta.yaml").c_str(), 0600), 0);
  fs::create_symlink(root_ / "target.meta.yaml", root_ / "link.meta.yaml");
  for (const char* name : {"fifo.meta.yaml", "link.meta.yaml"}) {
    auto result = read(name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << name;
  }
  // The link's target was never made, so following the link would have given NotFound; getting Io
  // shows that the link itself was refused.
  EXPECT_FALSE(fs::exists(root_ / "target.meta.yaml"));
  // The FIFO is still there, and the test got this far, so reading it neither blocked nor removed
  // it.
  EXPECT_TRUE(fs::is_fifo(root_ / "fifo.meta.yaml"));
}

// The message keeps the rest of the path as it is and shows the invalid byte as the UTF-8
// replacement character.
TEST_F(SidecarFileTest, MessageShowsAPathThatIsNotUtf8WithReplacement) {
  write_raw(root_ / "bad\xFFname.meta.yaml", "[]");
  auto result = read("bad\xFFname.meta.yaml");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "invalid metadata " + root_.string() +
                                       "/bad\xEF\xBF\xBDname.meta.yaml: invalid type: sequence, expected struct "
                                       "FileMetadata");
}

using MetadataForWriteTest = SidecarFileTest;

// Before the clock is read, no sidecar exists, so this is a first write.
TEST_F(MetadataForWriteTest, FirstWriteStartsAFreshRecordFromOneClockReading) {
  const DateTime before = now_local();
  const FileMetadata record = for_write("a.txt", "hello", "alice", "greeting");
  EXPECT_EQ(record.relative_path, "a.txt");
  EXPECT_EQ(record.created_by, "alice");
  EXPECT_EQ(record.desc, "greeting");
  // Equal times show that a single clock reading set both fields.
  EXPECT_EQ(record.created_at, record.updated_at);
  // Only the offset and whole seconds are checked, because the record's reading comes after
  // `before`.
  EXPECT_EQ(record.updated_at.offset_seconds, before.offset_seconds);
  EXPECT_GE(record.updated_at.unix_seconds, before.unix_seconds);
  EXPECT_EQ(record.size_bytes, 5u);
  EXPECT_EQ(record.sha256, kHelloDigest);
}

// Empty content still gets size 0 and a present digest, rather than an absent one.
TEST_F(MetadataForWriteTest, EmptyContent) {
  const FileMetadata record = for_write("empty.txt", "", "alice", "");
  EXPECT_EQ(record.size_bytes, 0u);
  EXPECT_EQ(record.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The new caller differs from the stored creator, yet created_by and created_at survive. desc,
// size and digest come from the new write: size 8 is the length of "new text".
TEST_F(MetadataForWriteTest, KeepsCreatorAndCreationTimeOfAGoodSidecar) {
  FileMetadata old = sample_record();
  old.desc = "old description";
  old.size_bytes = 999;
  ASSERT_TRUE(write(old, "a.txt.meta.yaml").has_value());

  const FileMetadata record = for_write("a.txt", "new text", "mallory", "new description");
  EXPECT_EQ(record.created_by, "bot");
  EXPECT_EQ(record.created_at, kCreated);  // with the +02:00 it was written in
  EXPECT_EQ(record.desc, "new description");
  EXPECT_EQ(record.size_bytes, 8u);
  EXPECT_EQ(record.sha256, sha256_hex("new text"));
  // kUpdated is a fixed past time, so the fresh clock reading differs from it.
  EXPECT_NE(record.updated_at, kUpdated);
}

// The four texts are a sidecar missing size_bytes, an unclosed flow, invalid bytes and an empty
// file. Each one rewrites the same sidecar, and each must yield a record created by the new
// caller.
TEST_F(MetadataForWriteTest, DamagedOrSpecialSidecarStartsAFreshRecord) {
  const std::string damaged[] = {kHead, "not: [closed", "\xFF\xFE", ""};
  for (const std::string& text : damaged) {
    write_raw(root_ / "a.txt.meta.yaml", text);
    const FileMetadata record = for_write("a.txt", "x", "alice", "d");
    EXPECT_EQ(record.created_by, "alice");
    EXPECT_EQ(record.created_at, record.updated_at);
  }
  // Sidecars that exist but cannot be read: a directory, a FIFO (which must not block).
  fs::create_directory(root_ / "b.txt.meta.yaml");
  ASSERT_EQ(::mkfifo((root_ / "c.txt.meta.yaml").c_str(), 0600), 0);
  for (const char* relative : {"b.txt", "c.txt"}) {
    const FileMetadata record = for_write(relative, "x", "alice", "d");
    EXPECT_EQ(record.created_by, "alice") << relative;
    EXPECT_EQ(record.created_at, record.updated_at) << relative;
  }
}

TEST_F(MetadataForWriteTest, TimesCarryTheLocalOffsetThatTzGives) {
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TZ", "XYZ+05:30", 1);  // POSIX sign: five and a half hours west of UTC
  // The zone rules are reloaded after each TZ change, so this write sees the new zone and later
  // tests see the restored one.
  reload_time_zone_rules_if_changed();
  const FileMetadata record = for_write("a.txt", "x", "alice", "d");
  // TZ is restored before the checks, so a failing expectation cannot leave the changed zone
  // behind for other tests.
  if (saved != nullptr) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  reload_time_zone_rules_if_changed();
  // A POSIX "+05:30" means west of UTC, so the offset is -(5 * 3600 + 1800) = -19800 seconds, and
  // it is written as "-05:30".
  EXPECT_EQ(record.created_at.offset_seconds, -(5 * 3600 + 1800));
  EXPECT_TRUE(format_sidecar_date_time(record.created_at).ends_with("-05:30"));
}

}  // namespace
}  // namespace velmora
