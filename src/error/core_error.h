// The one error value of every operation below the Python boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// The order is fixed: the Python layer maps kinds to exception types in it.
enum class ErrorKind { InvalidPath, PathEscape, NotFound, LockConflict, InvalidRanges, Io, Message };

// An input/output failure: an operating-system error code, or a failure that
// our own file layer raises with a fixed description (code 0).
class IoError {
 public:
  static IoError from_errno(int code) { return IoError(code, {}); }
  static IoError fixed(std::string description) { return IoError(0, std::move(description)); }
  static IoError invalid_utf8() { return fixed("stream did not contain valid UTF-8"); }
  static IoError write_zero() { return fixed("failed to write whole buffer"); }

  int code() const { return code_; }
  bool is_not_found() const;
  bool is_would_block() const;
  // "message (os error N)" for an OS error, the fixed description otherwise.
  std::string display() const;

 private:
  IoError(int code, std::string description) : code_(code), description_(std::move(description)) {}
  int code_;
  std::string description_;
};

class CoreError {
 public:
  static CoreError InvalidPath(std::string text) { return {ErrorKind::InvalidPath, std::move(text)}; }
  static CoreError PathEscape(std::string text) { return {ErrorKind::PathEscape, std::move(text)}; }
  static CoreError NotFound(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
  static CoreError LockConflict(std::string text) { return {ErrorKind::LockConflict, std::move(text)}; }
  static CoreError InvalidRanges(std::string text) { return {ErrorKind::InvalidRanges, std::move(text)}; }
  static CoreError Message(std::string text) { return {ErrorKind::Message, std::move(text)}; }
  static CoreError Io(IoError io) { return CoreError(std::move(io)); }
  static CoreError IoFromErrno(int code) { return CoreError(IoError::from_errno(code)); }

  ErrorKind kind() const { return kind_; }
  // The detail text (empty for Io).
  const std::string& text() const { return text_; }
  // Only meaningful when kind() == ErrorKind::Io.
  const IoError& io() const { return io_; }

 private:
  CoreError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)), io_(IoError::from_errno(0)) {}
  explicit CoreError(IoError io) : kind_(ErrorKind::Io), io_(std::move(io)) {}
  ErrorKind kind_;
  std::string text_;
  IoError io_;
};

// The display form shown to users: "not found: x", "io error: ...", a bare Message.
std::string format_error(const CoreError& error);

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected<CoreError>(std::move(error)); }

}  // namespace velmora
