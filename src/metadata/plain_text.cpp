/*
 * Decides which sidecar texts may be written plain or unescaped in double quotes, checking
 * character by character.
 */
#include "metadata/plain_text.h"

namespace velmora {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Words that YAML 1.1 or 1.2 read as a boolean or null when plain, in any letter case.
bool is_reserved_word(std::string_view text) {
  // Compared by length, then per character in lowercase, so "YES" and "Off" match but "yess" does
  // not.
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  for (std::string_view word : kWords) {
    if (word.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) same = lower(text[i]) == word[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

bool is_plain_safe_text(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  // A digit, '-', '.' or '~' first is refused, so "1.0" and "-x" get quoted.
  if (!is_ascii_letter(first) && first != '_' && first != '/') return false;
  if (text.back() == ' ') return false;
  char previous = '\0';
  for (char c : text) {
    const bool allowed = is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '/' || c == '@' ||
                         c == '+' || c == '-' || (c == ' ' && previous != ' ');
    if (!allowed) return false;
    previous = c;
  }
  return !is_reserved_word(text);
}

}  // namespace velmora

namespace velmora {

bool is_verbatim_in_double_quotes(char32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7F) return code_point != '"' && code_point != '\\';
  // Printable but refused: the line and paragraph separators and the byte order mark.
  if (code_point == 0x2028 || code_point == 0x2029 || code_point == 0xFEFF) return false;
  return (code_point >= 0xA0 && code_point <= 0xD7FF) || (code_point >= 0xE000 && code_point <= 0xFFFD) ||
         (code_point >= 0x10000 && code_point <= 0x10FFFF);
}

}  // namespace velmora
