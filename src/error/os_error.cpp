#include "error/os_error.h"

#include <cstring>

namespace velmora {

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message(text);
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return message;
}

std::string os_error_display(int code) { return os_error_message(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace velmora
