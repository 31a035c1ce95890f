/*
 * Implements the IoError queries and display, and format_error, which prefixes each CoreError
 * kind's text with its label for users.
 */
#include "error/core_error.h"

#include <cerrno>

#include "error/os_error.h"

namespace velmora {

bool IoError::is_not_found() const { return code_ == ENOENT; }

bool IoError::is_would_block() const { return code_ == EWOULDBLOCK || code_ == EAGAIN; }

std::string IoError::display() const {
  // Code 0 marks a failure raised by our own layer, so its fixed description is shown instead of
  // an OS message.
  if (code_ == 0) return description_;
  return os_error_display(code_);
}

std::string format_error(const CoreError& error) {
  switch (error.kind()) {
    case ErrorKind::InvalidPath:
      return "invalid path: " + error.text();
    case ErrorKind::PathEscape:
      return "path escapes workspace: " + error.text();
    case ErrorKind::NotFound:
      return "not found: " + error.text();
    case ErrorKind::LockConflict:
      return "lock conflict: " + error.text();
    case ErrorKind::InvalidRanges:
      return "invalid ranges: " + error.text();
    case ErrorKind::Io:
      return "io error: " + error.io().display();
    case ErrorKind::Message:
      return error.text();
  }
  // Reached only for a kind value outside the enumerators, where the text alone is returned.
  return error.text();
}

}  // namespace velmora
