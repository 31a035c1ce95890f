// Operating-system error texts.
#pragma once

#include <string>

namespace velmora {

// The system's message for an errno value, trailing white space removed.
std::string os_error_message(int code);

// "message (os error N)": how every OS error is shown to users.
std::string os_error_display(int code);

}  // namespace velmora
