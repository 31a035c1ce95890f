// Which texts the sidecar writer writes without libyaml's emitter, and how.
#pragma once

#include <string_view>

namespace velmora {

// True for a text that provably reads back as itself, as a text, from a plain YAML scalar
// in any reader: a letter, "_" or "/" first (never a number, indicator or null "~"), then
// only letters, digits, "_./@+-" and inner single spaces, and no boolean or null word.
// Both sidecar writers write such a text plain; the layout reader relies on the same rule.
bool is_plain_safe_text(std::string_view text);

// A code point that libyaml's parser takes as it stands inside a double-quoted scalar:
// printable, other than '"' and '\', and neither a line break (which would fold) nor a byte
// order mark. The layout writer quotes a text made of these (and of '"' and '\', escaped)
// itself; the layout reader takes them unescaped.
bool is_verbatim_in_double_quotes(char32_t code_point);

}  // namespace velmora
