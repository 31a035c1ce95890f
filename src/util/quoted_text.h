// The quoted form of a text, as representations and messages show it: "a\tb\u{301}".
#pragma once

#include <string>
#include <string_view>

namespace velmora {

std::string quoted_text(std::string_view text);

}  // namespace velmora
