/*
 * UTF-8 helpers. find_utf8_problem locates the first ill-formed sequence and feeds is_valid_utf8,
 * describe_utf8_problem and utf8_lossy. decode_utf8_at and append_utf8 convert single code points,
 * and decode_utf8_at expects already-valid text. Trimming relies on ICU's White_Space property,
 * and lowercasing touches only ASCII.
 */
#include "util/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velmora {

namespace {

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Returns the first ill-formed sequence, with `valid_up_to` set to the index of its lead byte.
std::optional<Utf8Problem> find_utf8_problem(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t index = 0;
  while (index < length) {
    // Most texts are ASCII: skip eight such bytes at a time.
    while (index + 8 <= length) {
      std::uint64_t block;
      std::memcpy(&block, data + index, sizeof block);
      // If any of the eight bytes has its high bit set, the scan drops to a byte-by-byte check.
      // The memcpy copy keeps the read independent of alignment.
      if (block & 0x8080808080808080ULL) break;
      index += 8;
    }
    if (index >= length) break;
    const unsigned char first = data[index];
    if (first < 0x80) {
      ++index;
      continue;
    }
    const std::size_t start = index;
    auto bad = [&](std::optional<std::size_t> error_length) { return Utf8Problem{start, error_length}; };
    // Mirrors the well-formed byte sequences of the Unicode standard (table 3-7):
    // the second byte's range depends on the first byte.
    unsigned char low = 0x80, high = 0xBF;
    std::size_t width = 0;
    // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2. Stray
    // continuation bytes and F5 to FF are refused with length 1.
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // These bounds exclude overlong forms after E0 and F0, surrogates after ED, and values above
      // U+10FFFF after F4.
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      return bad(1);
    }
    // When the text ends inside a sequence, the error length is left absent, which marks it as
    // incomplete.
    if (start + 1 >= length) return bad(std::nullopt);
    const unsigned char second = data[start + 1];
    if (second < low || second > high) return bad(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= length) return bad(std::nullopt);
      // The error length counts the lead byte and the good continuations before the bad byte. For
      // example, E2 82 41 gives 2, so 41 is scanned again.
      if (!is_continuation(data[start + k])) return bad(k);
    }
    index = start + width;
  }
  return std::nullopt;
}

std::string describe_utf8_problem(const Utf8Problem& problem) {
  if (!problem.error_length) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(problem.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(*problem.error_length) + " bytes from index " +
         std::to_string(problem.valid_up_to);
}

// Appends each valid prefix followed by one U+FFFD, then skips the bad bytes and repeats on the
// rest. For example, "a\xFFb" becomes "a", U+FFFD, "b". A sequence cut off at the end yields a
// single U+FFFD, and the loop stops there.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto problem = find_utf8_problem(bytes);
    if (!problem) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, problem->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!problem->error_length) break;
    bytes.remove_prefix(problem->valid_up_to + *problem->error_length);
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// The scalar-value precondition is not checked here.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Requires pos < text.size(). The width is taken from the lead byte alone, and continuation bytes
// are not checked.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(pos);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  std::size_t width = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  if (pos + width > text.size()) {
    // A sequence cut off by the end of the text never moves past it.
    pos = text.size();
    return U'\uFFFD';
  }
  // The mask keeps the payload bits of the lead byte. For E2 82 AC: 0xE2 & 0x0F = 2, then (2 << 6)
  // | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  char32_t value = first & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) value = (value << 6) | (byte(pos + k) & 0x3F);
  pos += width;
  return value;
}

bool is_unicode_whitespace(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

// Trims forward from the start, then backward from the end, and the back scan never crosses
// `begin`.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(decode_utf8_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding a copy leaves `end` unmoved when the code point is not white space.
    std::size_t probe = start;
    if (!is_unicode_whitespace(decode_utf8_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Bytes of 0x80 and above are left unchanged, so multi-byte UTF-8 sequences survive intact.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmora
