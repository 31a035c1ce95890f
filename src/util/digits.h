// Parsers of digit strings, for every layer that reads numbers from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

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

}  // namespace velmora
