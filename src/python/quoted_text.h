// The quoted form of a text used by the representations: "a\tb\u{301}".
#pragma once

#include <string>
#include <string_view>

namespace velmora::python {

std::string quoted_text(std::string_view text);

}  // namespace velmora::python
