// The layout reader against the YAML parser: whatever the fast reader accepts, the parser
// must read as the very same record, and every sidecar we write must take the fast road.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "metadata/sha256.h"
#include "metadata/sidecar.h"
#include "metadata/sidecar_layout.h"
#include "metadata/sidecar_yaml.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Compares the seven fields both readers fill, field by field.
bool same_record(const FileMetadata& a, const FileMetadata& b) {
  return a.relative_path == b.relative_path && a.created_by == b.created_by && a.desc == b.desc &&
         a.created_at == b.created_at && a.updated_at == b.updated_at && a.size_bytes == b.size_bytes &&
         a.sha256 == b.sha256;
}

// The one property of the fast reader: when it reads a record, the parser reads that record.
// Returns whether the fast reader took the text.
bool expect_readers_agree(const std::string& text) {
  const auto fast = read_sidecar_layout(text);
  // When the fast reader declines, the parser is not consulted, so declined texts pass this check
  // whatever the parser makes of them.
  if (!fast) return false;
  const auto parsed = read_sidecar_yaml(text);
  // Anything the fast reader accepts, the parser must accept too.
  EXPECT_TRUE(parsed.has_value()) << testing::PrintToString(text) << "\n" << (parsed ? "" : parsed.error());
  if (parsed) {
    EXPECT_TRUE(same_record(*fast, *parsed)) << testing::PrintToString(text);
  }
  return true;
}

std::string random_text(std::mt19937& rng) {
  // Built once. The atoms are every single byte below 0x80, control bytes and NUL included, then
  // pieces that mean something to YAML, then multi-byte sequences.
  static const std::vector<std::string> atoms = [] {
    std::vector<std::string> list;
    for (int byte = 0; byte < 0x80; ++byte) list.emplace_back(1, static_cast<char>(byte));
    for (const char* piece : {"a",
                              "b",
                              "z",
                              "A",
                              "_",
                              "/",
                              ".",
                              "-",
                              "+",
                              "@",
                              " ",
                              "  ",
                              "\n",
                              "\r\n",
                              "\t",
                              "\"",
                              "\\",
                              "- ",
                              ": ",
                              " #",
                              "---",
                              "...",
                              "true",
                              "null",
                              "~",
                              "123",
                              "0x",
                              "\xC2\x80",
                              "\xC2\x85",
                              "\xC2\xA0",
                              "\xC3\xA9",
                              "\xCC\x81",
                              "\xDF\xBF",
                              "\xE0\xA0\x80",
                              "\xE2\x80\xA8",
                              "\xE2\x80\xA9",
                              "\xED\x9F\xBF",
                              "\xEE\x80\x80",
                              "\xEF\xBB\xBF",
                              "\xEF\xBF\xBD",
                              "\xEF\xBF\xBE",
                              "\xEF\xBF\xBF",
                              "\xF0\x90\x80\x80",
                              "\xF0\x9F\x98\x80",
                              "\xF4\x8F\xBF\xBF",
                              "\xE4\xB8\xAD"}) {
      list.emplace_back(piece);
    }
    return list;
  }();
  std::string text;
  // Mostly short texts; now and then a long one, and now and then a plain-looking one.
  const std::size_t count = rng() % 8 == 0 ? rng() % 200 : rng() % 12;
  const bool letters_only = rng() % 4 == 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The index runs over all 23 characters of the plain set.
    text += letters_only ? std::string(1, "abcxyz_./-+@ 0123456789"[rng() % 23]) : atoms[rng() % atoms.size()];
  }
  return text;
}

DateTime random_date_time(std::mt19937_64& rng) {
  DateTime value;
  // The subtraction shifts the range down so that negative times (before 1970) occur as well.
  value.unix_seconds = static_cast<std::int64_t>(rng() % 253402300799ull) - 62135596800ll / 2;
  // The cases are whole seconds, milliseconds, microseconds, any nanosecond count, and a leap
  // second.
  switch (rng() % 5) {
    case 0:
      value.nanos = 0;
      break;
    case 1:
      value.nanos = static_cast<std::uint32_t>(rng() % 1000) * 1'000'000;
      break;
    case 2:
      value.nanos = static_cast<std::uint32_t>(rng() % 1'000'000) * 1'000;
      break;
    case 3:
      value.nanos = static_cast<std::uint32_t>(rng() % 1'000'000'000);
      break;
    default:
      value.nanos = 1'000'000'000 + static_cast<std::uint32_t>(rng() % 1000);  // a leap second
  }
  // A third of the time the offset is 0. Otherwise it is a whole number of minutes from -1439 to
  // +1439.
  value.offset_seconds = rng() % 3 == 0 ? 0 : static_cast<std::int32_t>(rng() % (2 * 1439 + 1)) * 60 - 1439 * 60;
  if (value.nanos >= 1'000'000'000) {
    // Only the last second of a minute has a leap second after it.
    const std::int64_t local = value.unix_seconds + value.offset_seconds;
    // Moves the time onto second 59 of its local minute. The double modulo keeps a negative local
    // time in 0..59: local = -60 gives 0, so 59 is added, and local = -61 gives 59, so nothing is
    // added.
    value.unix_seconds += 59 - ((local % 60) + 60) % 60;
  }
  return value;
}

FileMetadata random_record(std::mt19937& rng, std::mt19937_64& rng64) {
  FileMetadata record;
  record.relative_path = random_text(rng);
  record.created_by = random_text(rng);
  record.desc = random_text(rng);
  record.created_at = random_date_time(rng64);
  record.updated_at = random_date_time(rng64);
  // Edge sizes 0, 1 and UINT64_MAX, plus a small value and a fully random one.
  const std::uint64_t sizes[] = {0, 1, rng64() % 100000, rng64(), UINT64_MAX};
  record.size_bytes = sizes[rng() % 5];
  // The digest is absent a quarter of the time, arbitrary text a quarter of the time, and the hex
  // digest of desc otherwise.
  switch (rng() % 4) {
    case 0:
      record.sha256.reset();
      break;
    case 1:
      record.sha256 = random_text(rng);
      break;
    default:
      record.sha256 = sha256_hex(record.desc);
  }
  return record;
}

TEST(SidecarReadersTest, EverySidecarWeWriteTakesTheFastRoadAndReadsAsTheParserReadsIt) {
  std::mt19937 rng(20260616);
  std::mt19937_64 rng64(1616);
  // Whatever serialize_metadata writes must be taken by the fast reader, and both readers must
  // give back the original record.
  for (int round = 0; round < 30000; ++round) {
    const FileMetadata record = random_record(rng, rng64);
    const auto text = serialize_metadata(record);
    ASSERT_TRUE(text.has_value());
    const auto fast = read_sidecar_layout(*text);
    ASSERT_TRUE(fast.has_value()) << testing::PrintToString(*text);
    ASSERT_TRUE(same_record(*fast, record)) << testing::PrintToString(*text);
    const auto parsed = read_sidecar_yaml(*text);
    ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(*text);
    ASSERT_TRUE(same_record(*parsed, record)) << testing::PrintToString(*text);
  }
}

// Property: the general reader reads the layout writer's text and libyaml's emitter's text
// of the same record back to that record.
TEST(SidecarReadersTest, BothWritersReadBackAsTheSameRecord) {
  std::mt19937 rng(18182026);
  std::mt19937_64 rng64(1818);
  // Counts the records the layout writer took. Requiring more than 1000 keeps the layout half of
  // the loop from passing on no cases at all.
  int direct = 0;
  for (int round = 0; round < 30000; ++round) {
    const FileMetadata record = random_record(rng, rng64);
    const auto emitted = emit_sidecar_yaml(record);
    ASSERT_TRUE(emitted.has_value()) << emitted.error();
    const auto from_emitter = read_sidecar_yaml(*emitted);
    ASSERT_TRUE(from_emitter.has_value()) << testing::PrintToString(*emitted) << "\n" << from_emitter.error();
    ASSERT_TRUE(same_record(*from_emitter, record)) << testing::PrintToString(*emitted);

    const auto layout = write_sidecar_layout(record);
    // The layout writer declines some records, such as those whose texts need an escape. Those
    // records are checked through the emitter only.
    if (!layout) continue;
    ++direct;
    const auto from_layout = read_sidecar_yaml(*layout);
    ASSERT_TRUE(from_layout.has_value()) << testing::PrintToString(*layout) << "\n" << from_layout.error();
    ASSERT_TRUE(same_record(*from_layout, record)) << testing::PrintToString(*layout);
    const auto fast = read_sidecar_layout(*layout);
    ASSERT_TRUE(fast.has_value()) << testing::PrintToString(*layout);
    ASSERT_TRUE(same_record(*fast, record)) << testing::PrintToString(*layout);
    // When the layout writer takes a record, serialize_metadata must produce exactly its text.
    ASSERT_EQ(*serialize_metadata(record), *layout);
  }
  EXPECT_GT(direct, 1000);
}

// Where libyaml writes a text unescaped (printable ASCII, and the letters of the Basic
// Multilingual Plane), the layout writer writes the very same bytes.
TEST(SidecarReadersTest, LayoutWriterWritesWhatTheEmitterWrites) {
  // These include YAML indicators, words a plain scalar would read as another type (true, null, ~,
  // 123), blanks at either end, and a text over 300 bytes with one blank. Each must come out byte
  // for byte as the emitter writes it.
  const std::string texts[] = {"notes/a.txt", "first draft", "",
                               " ",           "a  b",        " lead",
                               "trail ",      "it's",        "\"quoted\"",
                               "back\\slash", "true",        "null",
                               "~",           "123",         "-1",
                               "0x1F",        "a: b",        "# c",
                               "- x",         "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                               "{a}",         "[",           "%",
                               "@x",          "`",           "!t",
                               "&a",          "*a",          "|",
                               ">",           "?",           std::string(300, 'w') + " " + std::string(5, 'x')};
  for (const std::string& text : texts) {
    FileMetadata record;
    record.relative_path = text;
    record.created_by = text;
    record.desc = text;
    // Fixed times, one with a fraction and an offset, so that only the texts vary.
    record.created_at = {1781595000, 500'000'000, 7200};
    record.updated_at = {1781690400, 0, 0};
    record.size_bytes = 5;
    record.sha256 = sha256_hex(text);
    const auto layout = write_sidecar_layout(record);
    ASSERT_TRUE(layout.has_value()) << testing::PrintToString(text);
    const auto emitted = emit_sidecar_yaml(record);
    ASSERT_TRUE(emitted.has_value());
    EXPECT_EQ(*layout, *emitted) << testing::PrintToString(text);
  }
  // Texts that need an escape or a block are the emitter's.
  for (const std::string& text : std::vector<std::string>{"a\nb", "tab\there", std::string(1, '\0'), "\xC2\x85",
                                                          "\xEF\xBB\xBF"
                                                          "bom",
                                                          "\xE2\x80\xA8", "bad \xFF byte"}) {
    FileMetadata record;
    record.desc = text;
    record.relative_path = "a";
    record.created_by = "b";
    // Each of these needs an escape or a block, or is not valid UTF-8, so the layout writer
    // declines.
    EXPECT_FALSE(write_sidecar_layout(record).has_value()) << testing::PrintToString(text);
  }
}

// Edits that matter to YAML: quotes, escapes, breaks, indentation, comments, indicators,
// bytes that libyaml refuses, and whole lines moved, doubled or dropped.
std::string mutate(std::string text, std::mt19937& rng) {
  static const std::vector<std::string> pieces = {" ",
                                                  "  ",
                                                  "\t",
                                                  "\n",
                                                  "\r",
                                                  "\r\n",
                                                  "\n ",
                                                  "\"",
                                                  "'",
                                                  "\\",
                                                  "\\x",
                                                  "\\u",
                                                  "\\U",
                                                  "\\0",
                                                  "\\/",
                                                  "\\ ",
                                                  "\\\n",
                                                  ":",
                                                  ": ",
                                                  " #",
                                                  "#",
                                                  "-",
                                                  "- ",
                                                  "?",
                                                  "!",
                                                  "!!str ",
                                                  "&a ",
                                                  "*a",
                                                  "|",
                                                  ">",
                                                  "{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  ",",
                                                  "~",
                                                  "null",
                                                  "true",
                                                  "0x",
                                                  "0o",
                                                  "+",
                                                  ".",
                                                  "T",
                                                  "Z",
                                                  "60",
                                                  "99",
                                                  "\xC2\x85",
                                                  "\xC2\xA0",
                                                  "\xE2\x80\xA8",
                                                  "\xEF\xBB\xBF",
                                                  "\xEF\xBF\xBE",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xFF",
                                                  "\xC3",
                                                  std::string(1, '\0'),
                                                  "\x01",
                                                  "\x7f",
                                                  "---\n",
                                                  "...\n",
                                                  "sha256: x\n",
                                                  "desc: d\n",
                                                  "note: n\n"};
  // One to three edits. The loop stops early once the text is empty.
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    // at may equal size(), one past the end, so an insert or a cut can land at the very end. The
    // edits that touch a byte check for that.
    const std::size_t at = rng() % (text.size() + 1);
    switch (rng() % 6) {
      case 0:
        text.insert(at, pieces[rng() % pieces.size()]);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1 + rng() % 3);
        break;
      case 2:
        // Any byte value, valid UTF-8 or not.
        if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
        break;
      case 3:
        if (at < text.size()) text.replace(at, 1, pieces[rng() % pieces.size()]);
        break;
      case 4:
        text.resize(at);
        break;
      default: {
        // Moves one whole line to another place.
        const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t begin = start == std::string::npos || at == 0 ? 0 : start + 1;
        const std::size_t end = text.find('\n', begin);
        // A last line without '\n' is never moved.
        if (end == std::string::npos) break;
        // The line is taken with its '\n'.
        const std::string line = text.substr(begin, end - begin + 1);
        text.erase(begin, line.size());
        // Put back at any byte position, not only at a line start, and half the time twice.
        text.insert(text.empty() ? 0 : rng() % (text.size() + 1), rng() % 2 ? line + line : line);
      }
    }
  }
  return text;
}

TEST(SidecarReadersTest, MutatedSidecarsAreReadAsTheParserReadsThemOrLeftToIt) {
  std::mt19937 rng(16062026);
  std::mt19937_64 rng64(2026);
  int fast_reads = 0;
  // 150,000 rounds with fixed seeds, so a failing text can be reproduced.
  for (int round = 0; round < 150000; ++round) {
    const auto text = serialize_metadata(random_record(rng, rng64));
    ASSERT_TRUE(text.has_value());
    if (expect_readers_agree(mutate(*text, rng))) ++fast_reads;
    // Stops at the first failure rather than repeat it across thousands of rounds.
    if (testing::Test::HasFailure()) return;
  }
  // Many edits keep the layout (a changed letter, a digit, an escape): they must have been seen.
  EXPECT_GT(fast_reads, 1000);
}

TEST(SidecarReadersTest, OtherLayoutsAreLeftToTheParser) {
  const std::string head =
      "relative_path: a\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n";
  // Each text differs from the plain layout in a single way, and the fast reader must decline all
  // of them.
  const std::string declined[] = {
      "---\n" + head,  // document markers
      head + "...\n",
      "\xEF\xBB\xBF" + head,  // a byte order mark
      "# comment\n" + head,
      head + "sha256: ~\n",  // a null digest
      head + "sha256: null\n",
      head + "sha256:\n",
      head + "note: extra\n",  // a key the record does not name
      head + "sha256: abc\nsha256: abc\n",
      "created_by: b\nrelative_path: a\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // keys out of order
      "relative_path: 'a'\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // single quotes
      "relative_path:  a\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // two blanks
      "relative_path: a \ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // a trailing blank
      "relative_path: a\ncreated_by: b\ndesc: |\n  c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // a literal block
      "relative_path: a\ncreated_by: b\ndesc: \"c\n  d\"\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // a quoted text over two lines
      "relative_path: \"a\\/b\"\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // an escape the emitter never writes
      "relative_path: \"\\uD800\"\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // a surrogate
      "relative_path: a\ncreated_by: b\ndesc: true\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // a plain word the emitter quotes
      "relative_path: a\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16t09:30:00z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5\n",  // a relaxed date-time
      "relative_path: a\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 0x5\n",  // another integer form
      "relative_path: a\ncreated_by: b\ndesc: c\ncreated_at: 2026-06-16T09:30:00Z\n"
      "updated_at: 2026-06-16T09:30:00Z\nsize_bytes: 5",  // no final line break
      "relative_path: a\r\ncreated_by: b\r\ndesc: c\r\ncreated_at: 2026-06-16T09:30:00Z\r\n"
      "updated_at: 2026-06-16T09:30:00Z\r\nsize_bytes: 5\r\n",
      "{relative_path: a, created_by: b, desc: c, created_at: 2026-06-16T09:30:00Z, "
      "updated_at: 2026-06-16T09:30:00Z, size_bytes: 5}\n",
  };
  // deserialize_metadata must give the same result as the parser alone, down to the same error
  // text.
  for (const std::string& text : declined) {
    EXPECT_FALSE(read_sidecar_layout(text).has_value()) << testing::PrintToString(text);
    // deserialize_metadata still reads (or refuses) them through the parser.
    const auto through = deserialize_metadata(text);
    const auto parsed = read_sidecar_yaml(text);
    ASSERT_EQ(through.has_value(), parsed.has_value()) << testing::PrintToString(text);
    if (through) {
      EXPECT_TRUE(same_record(*through, *parsed));
    } else {
      EXPECT_EQ(through.error(), parsed.error());
    }
  }
}

// The inputs that the sidecar fuzz target keeps: each file, with and without its first
// byte (the target's mode byte), through both readers; every record read is written again
// and must take the fast road back.
TEST(SidecarReadersTest, FuzzCorpusReadsAlikeAndRoundTripsThroughTheFastReader) {
  // The corpus is found through the source file's own location, two directories up, then
  // fuzz/corpus/sidecar.
  const fs::path corpus = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / "sidecar";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string bytes = testing_support::slurp(entry.path());
    ++files;
    // An empty file is tried twice, since it has no first byte to drop.
    for (const std::string& text : {bytes, bytes.empty() ? bytes : bytes.substr(1)}) {
      expect_readers_agree(text);
      const auto parsed = read_sidecar_yaml(text);
      if (!parsed) continue;
      const auto written = serialize_metadata(*parsed);
      if (!written) continue;  // a text the parser took but that is not UTF-8 cannot be written
      // Whatever the parser read and serialize_metadata could write again must be taken by the
      // fast reader.
      const auto fast = read_sidecar_layout(*written);
      ASSERT_TRUE(fast.has_value()) << testing::PrintToString(*written);
      EXPECT_TRUE(same_record(*fast, *parsed)) << testing::PrintToString(*written);
    }
  }
  // More than 100 files, so that a corpus that is missing or nearly empty cannot pass unnoticed.
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace velmora
