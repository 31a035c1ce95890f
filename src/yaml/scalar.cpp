/*
 * Decides which typed value a YAML scalar stands for, and words the "invalid type" messages that
 * readers share. resolve_scalar lets an explicit bool, int, float or null tag force one reading,
 * which fails as Invalid. Untagged plain scalars go through resolve_plain, trying null, then
 * booleans, then integers, then floats, and otherwise giving a string. Integers are parsed in 128
 * bits and sorted by range into four kinds: unsigned 64-bit, signed 64-bit, and unsigned or signed
 * 128-bit kept as decimal text. unexpected_message uses describe to name what was found instead of
 * what was wanted.
 */
#include "yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/digits.h"
#include "util/quoted_text.h"

namespace velmora::yaml {

namespace {

using u128 = unsigned __int128;

constexpr u128 kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr u128 kI64Max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
constexpr u128 kU128Max = ~static_cast<u128>(0);
// The largest unsigned 128-bit value with its top bit cleared, that is, the largest signed 128-bit
// value.
constexpr u128 kI128Max = kU128Max >> 1;

bool starts_with_sign(std::string_view text) { return !text.empty() && (text[0] == '+' || text[0] == '-'); }

// A leading zero followed only by digits ("007") is a string, not a number.
bool digits_but_not_number(std::string_view text) {
  if (starts_with_sign(text)) text.remove_prefix(1);
  // A lone "0" or "-0" is a number, so only two or more characters that start with 0 can be a
  // padded string; "0.5" fails the digit loop and stays a candidate number.
  if (text.size() <= 1 || text[0] != '0') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Signed {
  bool negative = false;
  u128 magnitude = 0;
};

// One optional sign, then digits; a sign alone fails.
std::optional<Signed> parse_signed_digits(std::string_view text, unsigned radix, u128 positive_limit) {
  Signed result;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A negative value may reach one past the positive limit: with the i64 limit,
  // "-9223372036854775808" is accepted with magnitude 2^63.
  auto magnitude = parse_digits<u128>(text, radix, result.negative ? positive_limit + 1 : positive_limit);
  if (!magnitude) return std::nullopt;
  result.magnitude = *magnitude;
  return result;
}

struct Radix {
  std::string_view prefix;
  unsigned radix;
};
// Prefixed forms are tried in this order before decimal.
constexpr Radix kPrefixed[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

std::optional<u128> parse_unsigned(std::string_view text, u128 limit) {
  std::string_view unpositive = text;
  // One leading "+" is allowed before both prefixed and decimal forms.
  if (!unpositive.empty() && unpositive[0] == '+') unpositive.remove_prefix(1);
  for (const Radix& r : kPrefixed) {
    if (!unpositive.starts_with(r.prefix)) continue;
    std::string_view rest = unpositive.substr(r.prefix.size());
    // A sign after the prefix, as in "0x-1", is refused here.
    if (starts_with_sign(rest)) return std::nullopt;
    if (auto value = parse_digits<u128>(rest, r.radix, limit)) return value;
  }
  // Signs are refused for the decimal reading, so "-5" is left to parse_negative and "+-5" fails.
  // The padding check looks at the whole text, so "+007" stays a string too.
  if (starts_with_sign(unpositive) || digits_but_not_number(text)) return std::nullopt;
  return parse_digits<u128>(unpositive, 10, limit);
}

// Mostly negative numbers: what the unsigned reading left over.
std::optional<Signed> parse_negative(std::string_view text, u128 positive_limit) {
  for (const Radix& r : kPrefixed) {
    // For "-0x10" the prefix "-0x" matches and "-10" is parsed in base 16, giving negative 16.
    const std::string prefix = "-" + std::string(r.prefix);
    if (!text.starts_with(prefix)) continue;
    const std::string negative = "-" + std::string(text.substr(prefix.size()));
    if (auto value = parse_signed_digits(negative, r.radix, positive_limit)) return value;
  }
  if (digits_but_not_number(text)) return std::nullopt;
  return parse_signed_digits(text, 10, positive_limit);
}

std::string decimal(u128 value) {
  std::string digits;
  do {
    // Digits are built from the least significant end; do/while makes zero give "0".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string decimal(const Signed& value) { return (value.negative ? "-" : "") + decimal(value.magnitude); }

// Ranges are tried from the narrowest: "5" is Unsigned, "-5" Negative, "18446744073709551616"
// BigUnsigned, "-9223372036854775809" BigNegative; anything past 128 bits gives no integer.
std::optional<ScalarValue> resolve_integer(std::string_view text) {
  ScalarValue value;
  if (auto unsigned_value = parse_unsigned(text, kU64Max)) {
    value.kind = ScalarValue::Kind::Unsigned;
    value.unsigned_value = static_cast<std::uint64_t>(*unsigned_value);
    return value;
  }
  if (auto signed_value = parse_negative(text, kI64Max)) {
    value.kind = ScalarValue::Kind::Negative;
    const auto magnitude = static_cast<std::uint64_t>(signed_value->magnitude);
    value.signed_value =
        signed_value->negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return value;
  }
  if (auto big = parse_unsigned(text, kU128Max)) {
    value.kind = ScalarValue::Kind::BigUnsigned;
    value.text = decimal(*big);
    return value;
  }
  if (auto big = parse_negative(text, kI128Max)) {
    value.kind = ScalarValue::Kind::BigNegative;
    value.text = decimal(*big);
    return value;
  }
  return std::nullopt;
}

// A decimal number: digits with an optional point (at least one digit in all)
// and an optional exponent. Infinities and NaN are written .inf and .nan.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  // Only "-" is accepted here; parse_float strips a leading "+" before calling.
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  }
  // At least one mantissa digit is needed: "." and "-.e5" fail, while ".5" and "5." pass.
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Any text left after the exponent, such as "1e5x", fails.
  return i == text.size();
}

// Whether a decimal number too large or too small for a double is too large.
bool overflows(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t exponent_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The exponent saturates at 1,000,000,000 so a long run of digits cannot overflow long long.
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first_nonzero = mantissa.find_first_of("123456789");
  // A mantissa of zeros, like "0e999", is zero and cannot overflow.
  if (first_nonzero == std::string_view::npos) return false;
  // This is the decimal exponent of the first significant digit: 2 for "123.4", since point 3
  // minus index 0 minus 1 gives 2; -3 for "0.005", since first digit 4 minus point 1 gives 3.
  const long long magnitude = first_nonzero < point ? static_cast<long long>(point - first_nonzero) - 1
                                                    : -static_cast<long long>(first_nonzero - point);
  // "1e400" gives 0 + 400 > 0, an overflow; "1e-400" gives -400, an underflow.
  return magnitude + exponent > 0;
}

std::optional<double> parse_finite_decimal(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range covers both ends: an underflow reads as zero with the text's sign ("-1e-400"
  // gives -0.0), while an overflow gives no float.
  if (error == std::errc::result_out_of_range) {
    if (overflows(text)) return std::nullopt;
    return text[0] == '-' ? -0.0 : 0.0;
  }
  // Partial parses and non-finite results are refused; infinities come only from the .inf
  // spellings.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view unpositive = text;
  if (!unpositive.empty() && unpositive[0] == '+') {
    unpositive.remove_prefix(1);
    // A second sign, as in "++1" or "+-1", is refused.
    if (starts_with_sign(unpositive)) return std::nullopt;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  // Negative infinity and NaN are matched against the whole text, so "+.nan" falls through to the
  // decimal check and is no float.
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return parse_finite_decimal(unpositive);
}

// The shortest text that reads back as the same double, always with a point.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  // Fixed notation with the shortest digits that round-trip; for a finite double this can run past
  // 300 characters, which the buffer allows for.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // On failure of to_chars the text is empty.
  std::string text(buffer, error == std::errc() ? end : buffer);
  // A whole value such as 1e20 prints without a point, as "100000000000000000000", and gains ".0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

ScalarValue invalid(std::string_view text, std::string_view want) {
  ScalarValue value;
  value.kind = ScalarValue::Kind::Invalid;
  value.text = std::string(text);
  value.invalid_want = want;
  return value;
}

ScalarValue string_value(std::string_view text) {
  ScalarValue value;
  value.kind = ScalarValue::Kind::String;
  value.text = std::string(text);
  return value;
}

ScalarValue null_value() {
  ScalarValue value;
  value.kind = ScalarValue::Kind::Null;
  return value;
}

ScalarValue bool_value(bool boolean) {
  ScalarValue value;
  value.kind = ScalarValue::Kind::Bool;
  value.boolean = boolean;
  return value;
}

ScalarValue float_value(double number) {
  ScalarValue value;
  value.kind = ScalarValue::Kind::Float;
  value.float_value = number;
  return value;
}

}  // namespace

bool is_null_text(std::string_view text) { return text == "~" || text == "null" || text == "Null" || text == "NULL"; }

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

ScalarValue resolve_plain(std::string_view text) {
  if (text.empty() || is_null_text(text)) return null_value();
  if (auto boolean = parse_bool(text)) return bool_value(*boolean);
  // Integers come before floats, so "5" is an integer and "5.0" a float.
  if (auto integer = resolve_integer(text)) return *integer;
  // Padded digits such as "007" stay strings here instead of reading as the float 7.
  if (!digits_but_not_number(text)) {
    if (auto number = parse_float(text)) return float_value(*number);
  }
  return string_value(text);
}

ScalarValue resolve_scalar(const Node& scalar) {
  const std::string_view text = scalar.text;
  if (scalar.tag != nullptr) {
    const std::string_view tag = *scalar.tag;
    if (tag == kBoolTag) {
      auto boolean = parse_bool(text);
      return boolean ? bool_value(*boolean) : invalid(text, "a boolean");
    }
    if (tag == kIntTag) {
      auto integer = resolve_integer(text);
      return integer ? *integer : invalid(text, "an integer");
    }
    if (tag == kFloatTag) {
      auto number = parse_float(text);
      return number ? float_value(*number) : invalid(text, "a float");
    }
    if (tag == kNullTag) return is_null_text(text) ? null_value() : invalid(text, "null");
    // A plain scalar with a local tag resolves as if it were untagged; a quoted one is a string.
    if (scalar.has_local_tag() && scalar.style == ScalarStyle::Plain) return resolve_plain(text);
    // Any other tag gives a string whatever the text, so a plain "5" with such a tag is a string.
    return string_value(text);
  }
  // Quoted and block scalars are always strings when untagged.
  if (scalar.style == ScalarStyle::Plain) return resolve_plain(text);
  return string_value(text);
}

std::string describe(const ScalarValue& value) {
  switch (value.kind) {
    case ScalarValue::Kind::Null:
      return "unit value";
    case ScalarValue::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case ScalarValue::Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case ScalarValue::Kind::Negative:
      return "integer `" + std::to_string(value.signed_value) + "`";
    case ScalarValue::Kind::BigUnsigned:
      return "integer `" + value.text + "` as u128";
    case ScalarValue::Kind::BigNegative:
      return "integer `" + value.text + "` as i128";
    case ScalarValue::Kind::Float:
      return "floating point `" + float_text(value.float_value) + "`";
    case ScalarValue::Kind::String:
    case ScalarValue::Kind::Invalid:
      // An Invalid value is named by its text, as a string.
      return "string " + quoted_text(value.text);
  }
  return "string " + quoted_text(value.text);
}

std::string unexpected_message(const Node& node, std::string_view expected) {
  std::string found;
  switch (node.kind) {
    case NodeKind::Sequence:
      found = "sequence";
      break;
    case NodeKind::Mapping:
      found = "map";
      break;
    case NodeKind::Void:
    case NodeKind::Alias:
      // Void and Alias nodes are reported as the text ending where a value was due.
      return "EOF while parsing a value";
    case NodeKind::Scalar: {
      const ScalarValue value = resolve_scalar(node);
      // A tag that rejects its text is reported as that rejection rather than as a type mismatch:
      // an int-tagged "abc" gives "invalid value: string ..., expected an integer".
      if (value.kind == ScalarValue::Kind::Invalid) {
        return "invalid value: string " + quoted_text(value.text) + ", expected " + std::string(value.invalid_want);
      }
      found = describe(value);
      break;
    }
  }
  // For example, a sequence read where u64 was wanted gives "invalid type: sequence, expected
  // u64".
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace velmora::yaml
