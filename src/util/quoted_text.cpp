#include "util/quoted_text.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "util/text.h"

namespace velmora {

namespace {

bool is_printable(char32_t c) {
  // The plain space is the only separator shown as itself. Every other Zs, Zl or Zp character is
  // escaped.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // decode_utf8_at expects valid UTF-8, so any invalid bytes are turned into U+FFFD before
  // decoding starts.
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t c = decode_utf8_at(valid, pos);
    switch (c) {
      case U'\0':
        out += "\\0";
        // `continue` skips the printable test, because the escape has already been written.
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(valid, start, pos - start);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace velmora
