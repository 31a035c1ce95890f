#include <gtest/gtest.h>

#include "util/text.h"

namespace velmora {
namespace {

TEST(UtilTextTest, Utf8ProblemsDescribeTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> valid_up_to;
    std::optional<std::size_t> error_length;
  };
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt},
      {"\xFF", 0, 1},
      {"ab\xC3", 2, std::nullopt},  // cut off by the end
      {"\xE2\x82", 0, std::nullopt},
      {"\xE2\x82x", 0, 2},
      {"\xED\xA0\x80", 0, 1},  // surrogate
      {"\xF0\x9F\x98\x80ok", std::nullopt, std::nullopt},
      {"\xF0\x9F\x98", 0, std::nullopt},
      {"\xF4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xC0\xAF", 0, 1},          // overlong
  };
  for (const auto& c : cases) {
    auto problem = find_utf8_problem(c.bytes);
    if (!c.valid_up_to) {
      EXPECT_FALSE(problem.has_value()) << c.bytes;
      continue;
    }
    ASSERT_TRUE(problem.has_value()) << c.bytes;
    EXPECT_EQ(problem->valid_up_to, *c.valid_up_to);
    EXPECT_EQ(problem->error_length, c.error_length);
  }
}

TEST(UtilTextTest, LossyDecodingReplacesEachBadSequence) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
}

TEST(UtilTextTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\u2003x y\u00A0\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200Bx"), "\u200Bx");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // A sequence cut off by the end must not read past the text.
  EXPECT_EQ(trim_unicode_whitespace("a\xE2\x85"), "a\xE2\x85");
  EXPECT_EQ(ascii_lowercase("FiLE\xC3\x89"), "file\xC3\x89");
}

}  // namespace
}  // namespace velmora

#include "util/quoted_text.h"

namespace velmora {
namespace {

TEST(QuotedTextTest, EscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes/a.txt", "\"notes/a.txt\""},
      {"a\tb\nc\rd\\e\"f'g", "\"a\\tb\\nc\\rd\\\\e\\\"f'g\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"caf\xC3\xA9 e\xCC\x81", "\"caf\xC3\xA9 e\\u{301}\""},             // combining accent: Grapheme_Extend
      {"\x1B[0m\xC2\xA0\xE2\x80\x8B", "\"\\u{1b}[0m\\u{a0}\\u{200b}\""},  // Cc, Zs, Cf
      {"", "\"\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_text(text), quoted);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The eight-bytes-at-a-time ASCII skip must still stop exactly at the first bad byte.
TEST(UtilTextTest, FirstBadByteIsFoundAtEveryOffset) {
  for (std::size_t offset = 0; offset < 40; ++offset) {
    std::string text(48, 'a');
    text[offset] = '\xFF';
    auto problem = find_utf8_problem(text);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->valid_up_to, offset);
    text[offset] = '\xC3';  // a two-byte sequence cut short by the next ASCII byte
    problem = find_utf8_problem(text);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->valid_up_to, offset);
    EXPECT_EQ(problem->error_length, std::optional<std::size_t>(1));
  }
}

}  // namespace
}  // namespace velmora
