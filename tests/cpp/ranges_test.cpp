/*
 * Tests the line-range helpers. parse_ranges turns a spec such as "3-7,1" into a list of LineRange
 * sorted by start, and extract_ranges selects the lines of a text that fall in any range.
 * splice_range replaces the lines of one range with new text. Table cases pin down the edge cases,
 * and seeded random rounds compare both text functions with the plain line model built from
 * split_lines. In that model a line keeps its '\n' and only '\n' ends a line.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ranges/line_range.h"

namespace velmora {
namespace {

using Ranges = std::vector<LineRange>;
// The largest value a line number can take: "18446744073709551615" parses to it, and one more is
// refused as an overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct ParseCase {
  std::string spec;
  Ranges expected;
};

TEST(ParseRangesTest, AcceptedSpecs) {
  // Leading '+' and zeros are allowed, blanks around numbers and dashes are trimmed, and empty
  // pieces between commas are skipped. The result is sorted by start with duplicates kept. For
  // example, "3-3,1-10,3-4" gives {1,10},{3,3},{3,4}.
  const ParseCase cases[] = {
      {"5", {{5, 5}}},
      {"+5", {{5, 5}}},
      {"007-9", {{7, 9}}},
      {" 3 - 7 , 1", {{1, 1}, {3, 7}}},
      {"3-3,1-10,3-4", {{1, 10}, {3, 3}, {3, 4}}},
      {"1-5,2-3,1-5", {{1, 5}, {1, 5}, {2, 3}}},
      {"+1-+2", {{1, 2}}},
      {",,4,,", {{4, 4}}},
      {"1-18446744073709551615", {{1, kMax}}},
      {"18446744073709551615", {{kMax, kMax}}},
      {"0001-00002", {{1, 2}}},
      // Unicode white space is trimmed too: NBSP, ideographic space, line separator, tab.
      {"\xC2\xA0"
       "2\xE3\x80\x80-\xE2\x80\xA8"
       "3\t",
       {{2, 3}}},
      {"\n1\r\n", {{1, 1}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ranges(c.spec);
    ASSERT_TRUE(parsed.has_value()) << c.spec << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << c.spec;
  }
}

TEST(ParseRangesTest, EqualStartsKeepSpecOrder) {
  // The four ranges starting at 2 come out in spec order (8, 3, 2, 5), not by end, so the sort on
  // start must be stable.
  auto parsed = parse_ranges("9-9,2-8,2-3,2-2,1-1,2-5");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (Ranges{{1, 1}, {2, 8}, {2, 3}, {2, 2}, {2, 5}, {9, 9}}));
}

struct RefusedCase {
  std::string spec;
  std::string message;
};

TEST(ParseRangesTest, RefusedSpecsNameTheirFault) {
  // The message quotes the trimmed piece that failed. The first failing piece in spec order is the
  // one reported: in "1-2,4-3,x" the order fault of 4-3 wins over the bad start of x. Inside a
  // piece the order is start number, end number, the zero check, then start <= end.
  const RefusedCase cases[] = {
      {"", "no valid ranges specified"},
      {",, ,", "no valid ranges specified"},
      {" \xE3\x80\x80 , \xC2\xA0", "no valid ranges specified"},
      {"a-5", "invalid start in 'a-5'"},
      {"-5", "invalid start in '-5'"},
      {"+", "invalid start in '+'"},
      {"-", "invalid start in '-'"},
      {"++5", "invalid start in '++5'"},
      {"1 2", "invalid start in '1 2'"},
      {"1 2-3", "invalid start in '1 2-3'"},
      {"\xD9\xA3", "invalid start in '\xD9\xA3'"},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
      {"18446744073709551616", "invalid start in '18446744073709551616'"},
      {"99999999999999999999-1", "invalid start in '99999999999999999999-1'"},
      {"5-", "invalid end in '5-'"},
      {"1-2-3", "invalid end in '1-2-3'"},
      {"1--3", "invalid end in '1--3'"},
      {"1-+", "invalid end in '1-+'"},
      {"1-x", "invalid end in '1-x'"},
      {"  1 - 2 x  ", "invalid end in '1 - 2 x'"},
      {"1-18446744073709551616", "invalid end in '1-18446744073709551616'"},
      {"0-3", "line numbers are 1-indexed and must be >= 1"},
      {"3-0", "line numbers are 1-indexed and must be >= 1"},
      {"0", "line numbers are 1-indexed and must be >= 1"},
      {"000", "line numbers are 1-indexed and must be >= 1"},
      {"4-2", "start (4) must be <= end (2)"},
      {"0010-09", "start (10) must be <= end (9)"},
      {"1-2,x", "invalid start in 'x'"},
      {"1-2,4-3,x", "start (4) must be <= end (3)"},
      // Start is checked before end, and the number checks before the order checks.
      {"x-y", "invalid start in 'x-y'"},
      {"0-x", "invalid end in '0-x'"},
      {"5-0", "line numbers are 1-indexed and must be >= 1"},
      // Bytes that are not UTF-8 show as U+FFFD and never break the trim.
      {"1-\xE2\x85", "invalid end in '1-\xEF\xBF\xBD'"},
      {"\xFF", "invalid start in '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ranges(c.spec);
    ASSERT_FALSE(parsed.has_value()) << c.spec;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidRanges) << c.spec;
    EXPECT_EQ(parsed.error().text(), c.message) << c.spec;
  }
}

struct ExtractCase {
  std::string content;
  Ranges ranges;
  std::string expected;
};

TEST(ExtractRangesTest, SelectsWholeLinesInFileOrder) {
  // Each selected line appears once and in file order, whatever the order or overlap of the
  // ranges. A last line without '\n' is copied as it is, ranges past the end select nothing, and a
  // lone '\r' does not end a line.
  const ExtractCase cases[] = {
      {"a\nb\nc", {{2, 2}}, "b\n"},
      {"a\nb\nc", {{3, 9}}, "c"},
      {"a\nb\nc", {{4, 5}}, ""},
      {"a\nb\nc\n", {{1, 2}, {2, 3}}, "a\nb\nc\n"},
      {"a\nb\nc\n", {{2, 3}, {1, 2}}, "a\nb\nc\n"},
      {"a\nb\nc\n", {{3, 3}, {1, 1}}, "a\nc\n"},
      {"a\nb\nc\n", {{1, 1}, {1, 1}, {1, 1}}, "a\n"},
      {"a\nb\nc\n", {{1, 3}, {2, 2}}, "a\nb\nc\n"},
      {"a\nb\nc\nd\n", {{1, 1}, {3, 3}}, "a\nc\n"},
      {"a\nb\nc\nd\n", {{2, 2}, {3, 3}}, "b\nc\n"},
      {"", {{1, 5}}, ""},
      {"\n\n", {{2, 2}}, "\n"},
      {"\n\n", {{3, 3}}, ""},
      {"a\r\nb\r\n", {{1, 1}}, "a\r\n"},
      {"a\rb\nc", {{1, 1}}, "a\rb\n"},
      {"a\nb\n", {{1, kMax}}, "a\nb\n"},
      {"a\nb\n", {{kMax, kMax}}, ""},
      {"a\nb\nc\n", {{2, kMax}, {1, 1}}, "a\nb\nc\n"},
      {"a\nb\nc\n", {}, ""},
      // Ranges not from the parser: a zero start counts from line 1, an inverted range selects nothing.
      {"a\nb\nc\n", {{0, 1}}, "a\n"},
      {"a\nb\nc\n", {{3, 2}}, ""},
      {"a\nb\nc\n", {{3, 1}, {2, 2}}, "b\n"},
      {"a\nb\nc\n", {{2, 1}, {3, 3}}, "c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_ranges(c.content, c.ranges), c.expected) << testing::PrintToString(c.content);
  }
}

// The line model, written as plainly as possible, to compare the fast paths against.
std::vector<std::string> split_lines(const std::string& text) {
  // Every line keeps its '\n', a final piece without one is a line too, and an empty text has no
  // lines.
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    current.push_back(c);
    // The moved-from string is cleared so that it is known to be empty before the next line
    // starts.
    if (c == '\n') lines.push_back(std::move(current)), current.clear();
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string reference_extract(const std::string& text, const Ranges& ranges) {
  std::string out;
  const auto lines = split_lines(text);
  // The break makes a line that lies in several ranges appear only once.
  for (std::uint64_t n = 1; n <= lines.size(); ++n) {
    for (const auto& r : ranges) {
      if (r.start <= n && n <= r.end) {
        out += lines[n - 1];
        break;
      }
    }
  }
  return out;
}

std::string reference_splice(const std::string& text, LineRange range, const std::string& replacement) {
  const auto lines = split_lines(text);
  std::string out;
  // k is the number of lines kept before the replacement: start - 1, but never more than the line
  // count. For "a\nb\n" and {5,6}, k = min(2, 4) = 2, so the replacement is appended after both
  // lines, giving "a\nb\nz\n".
  std::uint64_t k = std::min<std::uint64_t>(lines.size(), range.start - 1);
  for (std::uint64_t n = 1; n <= lines.size(); ++n) {
    if (n == k + 1) out += replacement;
    if (n < range.start || n > range.end) out += lines[n - 1];
  }
  // When the range starts after the last line, the in-loop insertion never fires, so the
  // replacement goes at the end. This also covers an empty text.
  if (k == lines.size()) out += replacement;
  return out;
}

std::string random_text(std::mt19937& rng) {
  // '\n' appears twice so that lines are frequent, and '\r' is there to check that it never ends a
  // line.
  static const char alphabet[] = {'a', 'b', '\n', '\n', '\r', ' '};
  // The length is 0 to 23 bytes, so an empty text occurs.
  std::string text(rng() % 24, ' ');
  for (char& c : text) c = alphabet[rng() % sizeof alphabet];
  return text;
}

TEST(ExtractRangesTest, AgreesWithTheLineModelOnRandomInput) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng);
    Ranges ranges(rng() % 5);
    for (auto& r : ranges) {
      // Starts 1 to 12 and ends up to 5 beyond the start. With texts of at most 23 bytes, many
      // ranges run past the last line.
      r.start = 1 + rng() % 12;
      r.end = r.start + rng() % 6;
    }
    ASSERT_EQ(extract_ranges(text, ranges), reference_extract(text, ranges))
        << testing::PrintToString(text) << " " << testing::PrintToString(ranges.size());
  }
}

TEST(ExtractRangesTest, ManyRangesOverALargeTextStayLinear) {
  // 200,000 lines and as many ranges: a lines-times-ranges walk would not finish in time.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i + 1) + "\n";
  Ranges ranges;
  // Counting down by two from 199999 gives every odd line in descending order, which is 100,000
  // ranges.
  for (std::int64_t n = 199999; n >= 1; n -= 2) {  // every odd line, unsorted
    ranges.push_back({static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n)});
  }
  const std::string picked = extract_ranges(text, ranges);
  EXPECT_EQ(picked.substr(0, 14), "line 1\nline 3\n");
  // Each picked line ends in '\n', so 100,000 line breaks means exactly the odd lines and each of
  // them once.
  EXPECT_EQ(std::count(picked.begin(), picked.end(), '\n'), 100000);
}

struct SpliceCase {
  std::optional<std::string> old_text;
  LineRange range;
  std::string replacement;
  std::string expected;
};

TEST(SpliceRangeTest, ReplacesTheLinesOfTheRange) {
  // The replacement goes in as it is: "X" without '\n' joins the next line, "a\nXc\n". A range
  // past the end appends, an absent old text yields just the replacement, and a range running past
  // the end drops everything from its start.
  const SpliceCase cases[] = {
      {"a\nb\nc\n", {2, 2}, "X\n", "a\nX\nc\n"},
      {"a\nb\nc\n", {2, 2}, "X", "a\nXc\n"},
      {"a\nb\nc\n", {2, 2}, "", "a\nc\n"},
      {"a\nb\nc\n", {2, 10}, "X\n", "a\nX\n"},
      {"a\nb\n", {5, 6}, "z\n", "a\nb\nz\n"},
      {"a", {3, 3}, "z", "az"},
      {"a", {1, 1}, "z", "z"},
      {"a\nb\nc\n", {1, 3}, "", ""},
      {"a\nb\nc\n", {1, 1}, "1\n2\n3\n", "1\n2\n3\nb\nc\n"},
      {"a\nb\nc", {3, 3}, "Z\n", "a\nb\nZ\n"},
      {"a\nb\nc", {4, 4}, "Z", "a\nb\ncZ"},
      {"a\r\nb\r\n", {1, 1}, "x\n", "x\nb\r\n"},
      {"\n\n\n", {2, 2}, "x", "\nx\n"},
      {"a\nb\n", {1, kMax}, "x", "x"},
      {"a\nb\n", {kMax, kMax}, "x", "a\nb\nx"},
      {std::nullopt, {3, 7}, "new\n", "new\n"},
      {std::nullopt, {1, 1}, "", ""},
      {"", {2, 2}, "only", "only"},
      // Ranges not from the parser: an inverted range removes nothing and inserts before its start.
      {"a\nb\nc\n", {3, 1}, "X\n", "a\nb\nX\nc\n"},
      {"a\nb\nc\n", {2, 1}, "X\n", "a\nX\nb\nc\n"},
      {"a\nb\nc\n", {0, 1}, "X\n", "X\nb\nc\n"},
  };
  for (const auto& c : cases) {
    // A string_view into the case's own string, or nullopt for an absent old text.
    std::optional<std::string_view> old_view;
    if (c.old_text) old_view = *c.old_text;
    EXPECT_EQ(splice_range(old_view, c.range, c.replacement), c.expected)
        << testing::PrintToString(c.old_text.value_or("<absent>")) << " " << c.range.start << "-" << c.range.end;
  }
}

TEST(SpliceRangeTest, AgreesWithTheLineModelOnRandomInput) {
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng);
    const std::string replacement = random_text(rng);
    LineRange range;
    // Starts at 1 or more, since reference_splice computes start - 1.
    range.start = 1 + rng() % 10;
    range.end = range.start + rng() % 5;
    ASSERT_EQ(splice_range(std::string_view(text), range, replacement), reference_splice(text, range, replacement))
        << testing::PrintToString(text) << " " << range.start << "-" << range.end;
  }
}

}  // namespace
}  // namespace velmora
