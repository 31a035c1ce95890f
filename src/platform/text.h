// UTF-8 and Unicode helpers shared by every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Where a byte string stops being valid UTF-8.
struct Utf8Problem {
  std::size_t valid_up_to;                 // bytes before the first bad sequence
  std::optional<std::size_t> error_length; // absent: the input ends inside a sequence
};

// Absent when the whole text is valid UTF-8.
std::optional<Utf8Problem> find_utf8_problem(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_problem(bytes).has_value(); }

// Each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for messages: its bytes with invalid UTF-8 shown as U+FFFD.
std::string path_display(const std::filesystem::path& path);

// Decodes one code point of valid UTF-8 at `pos`, advancing `pos`.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point (a scalar value: no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F), or nothing for any other character.
inline std::optional<unsigned> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Digits alone, at least one, each below `radix` (2 to 16, letters in either case), as a
// value of at most `limit`; nothing for any other text. No sign, no prefix.
template <typename Unsigned>
std::optional<Unsigned> parse_digits(std::string_view digits, unsigned radix, Unsigned limit) {
  if (digits.empty()) return std::nullopt;
  Unsigned value = 0;
  for (char c : digits) {
    const std::optional<unsigned> digit = hex_digit_value(c);
    if (!digit || *digit >= radix) return std::nullopt;
    if (value > (limit - static_cast<Unsigned>(*digit)) / radix) return std::nullopt;
    value = value * radix + static_cast<Unsigned>(*digit);
  }
  return value;
}

// One or more ASCII digits and nothing else, as a value that fits 64 unsigned bits.
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  return parse_digits<std::uint64_t>(text, 10, UINT64_MAX);
}

// A to Z become a to z; every other byte stays.
std::string ascii_lowercase(std::string_view text);

}  // namespace velmora
