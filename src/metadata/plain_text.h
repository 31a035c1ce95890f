// Which texts the sidecar writer leaves unquoted.
#pragma once

#include <string_view>

namespace velmora {

// True for a text that provably reads back as itself, as a text, from a plain YAML scalar
// in any reader: a letter, "_" or "/" first (never a number, indicator or null "~"), then
// only letters, digits, "_./@+-" and inner single spaces, and no boolean or null word.
// The writer double-quotes every other text; the layout reader relies on the same rule.
bool is_plain_safe_text(std::string_view text);

}  // namespace velmora
