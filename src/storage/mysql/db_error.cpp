/*
 * Turns what the MySQL client reports into DbFailure values and DbFailure values into CoreError.
 * failure_from_client decides between a server reply and a client-side failure by the error
 * number's range, then sorts client failures into protocol, encoding or communication kinds. For
 * communication failures it reads a trailing resolver code or errno out of the client's message
 * text, so the user sees the operating system's own wording. full_text builds the user-facing text
 * from the kind, and map_db_error picks lock conflicts out by number or by text.
 */
#include "storage/mysql/db_error.h"

#include <errmsg.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "error/os_error.h"
#include "platform/socket.h"

namespace velmora {

namespace {

// Server error numbers that map_db_error reports as LockConflict.
constexpr unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kDeadlock = 1213;         // ER_LOCK_DEADLOCK

// Any number outside both client ranges is treated as the server's own error reply.
bool is_client_error(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
}

// `digits` whole as a decimal number, a leading minus allowed.
std::optional<int> parse_number(std::string_view digits) {
  // The whole view must be consumed, so "12a" fails; an empty view, a leading '+' or a value too
  // large for int also give nullopt.
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Negative numbers are refused here because they are resolver codes, handled by resolver_failure
// instead.
std::optional<int> parse_errno(std::string_view digits) {
  std::optional<int> value = parse_number(digits);
  if (value && *value < 0) return std::nullopt;
  return value;
}

// The text between the last '(' and the closing ')' that ends `message`; absent without them.
std::optional<std::string_view> trailing_parenthesized(std::string_view message) {
  if (!message.ends_with(')')) return std::nullopt;
  const std::size_t open = message.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The length drops both parentheses: for "refused (111)" the '(' is at index 8, so the result is
  // the 3 characters "111".
  return message.substr(open + 1, message.size() - open - 2);
}

// The connection failures whose message may end in a system error number.
bool carries_errno(unsigned number) {
  switch (number) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return true;
    default:
      return false;
  }
}

// The client's "Unknown server host '...' (-2)" carries getaddrinfo's code; shown as the resolver's
// message with the nearest errno, like every other operating-system error.
std::optional<std::string> resolver_failure(std::string_view message) {
  const std::optional<std::string_view> digits = trailing_parenthesized(message);
  if (!digits) return std::nullopt;
  const std::optional<int> code = parse_number(*digits);
  // Only a negative code counts as a resolver code; zero or a positive number is left for the
  // client's own text.
  if (!code || *code >= 0) return std::nullopt;
  return resolver_error_display(*code);
}

}  // namespace

std::optional<int> trailing_errno(std::string_view message) {
  // A trailing parenthesis wins: if it holds no number, the "system error: " form is not tried.
  // Example: "..., system error: 104" has no closing ')', so the text after the marker gives 104.
  if (std::optional<std::string_view> digits = trailing_parenthesized(message)) return parse_errno(*digits);
  constexpr std::string_view kSystemError = "system error: ";
  std::size_t at = message.rfind(kSystemError);
  if (at != std::string_view::npos) return parse_errno(message.substr(at + kSystemError.size()));
  return std::nullopt;
}

DbFailure DbFailure::server_error(unsigned number, std::string sqlstate, std::string message) {
  DbFailure failure(Kind::ServerError, std::move(message));
  failure.number_ = number;
  failure.sqlstate_ = std::move(sqlstate);
  return failure;
}

DbFailure DbFailure::communication(std::string detail) { return DbFailure(Kind::Communication, std::move(detail)); }
// Carries no message; full_text supplies the fixed wording.
DbFailure DbFailure::pool_timed_out() { return DbFailure(Kind::PoolTimedOut, {}); }
DbFailure DbFailure::protocol(std::string detail) { return DbFailure(Kind::Protocol, std::move(detail)); }
DbFailure DbFailure::column_not_found(std::string name) { return DbFailure(Kind::ColumnNotFound, std::move(name)); }

DbFailure DbFailure::column_index_out_of_bounds(std::size_t len, std::size_t index) {
  DbFailure failure(Kind::ColumnIndexOutOfBounds, {});
  failure.len_ = len;
  failure.index_ = index;
  return failure;
}

DbFailure DbFailure::column_decode(std::string column, std::string detail) {
  DbFailure failure(Kind::ColumnDecode, std::move(detail));
  failure.column_ = std::move(column);
  return failure;
}

DbFailure DbFailure::encode(std::string detail) { return DbFailure(Kind::Encode, std::move(detail)); }
DbFailure DbFailure::begin_failed() { return DbFailure(Kind::BeginFailed, {}); }
DbFailure DbFailure::interrupted() { return DbFailure(Kind::Interrupted, {}); }

std::string DbFailure::full_text() const {
  switch (kind_) {
    case Kind::ServerError:
      // An empty sqlstate drops the parenthesized part, giving "error returned from database: N:
      // message".
      if (sqlstate_.empty()) return "error returned from database: " + std::to_string(number_) + ": " + message_;
      return "error returned from database: " + std::to_string(number_) + " (" + sqlstate_ + "): " + message_;
    case Kind::Communication:
      return "error communicating with database: " + message_;
    case Kind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case Kind::Protocol:
      return "encountered unexpected or invalid data: " + message_;
    case Kind::ColumnNotFound:
      return "no column found for name: " + message_;
    case Kind::ColumnIndexOutOfBounds:
      return "column index out of bounds: the len is " + std::to_string(len_) + ", but the index is " +
             std::to_string(index_);
    case Kind::ColumnDecode:
      return "error occurred while decoding column " + column_ + ": " + message_;
    case Kind::Encode:
      return "error occurred while encoding a value: " + message_;
    case Kind::BeginFailed:
      return "got unexpected connection status after attempting to begin transaction";
    case Kind::Interrupted:
      return "the database call was interrupted";
  }
  // Reached only for a kind value outside the listed enumerators.
  return message_;
}

CoreError map_db_error(DbFailure failure) {
  // Only a server reply is matched by number, and its bare message, not the full text, goes into
  // LockConflict.
  if (failure.kind() == DbFailure::Kind::ServerError &&
      (failure.number() == kLockWaitTimeout || failure.number() == kDeadlock)) {
    return CoreError::LockConflict(failure.message());
  }
  std::string text = failure.full_text();
  // A lock wait that ran out can also come back under another number, its text kept: the storage
  // engine's error 146 wrapped in 1030 ("Got error 146 \"Lock wait timeout exceeded; ...\" from
  // storage engine InnoDB") or in a failed commit (1180). It is still a lock conflict.
  if (text.find("Lock wait timeout") != std::string::npos) return CoreError::LockConflict(std::move(text));
  // Any other failure, of any kind, keeps its full text.
  return CoreError::Message(std::move(text));
}

DbFailure failure_from_client(unsigned number, const char* sqlstate, const char* message) {
  // A null message becomes empty text rather than being dereferenced.
  std::string text = message != nullptr ? message : "";
  if (!is_client_error(number)) {
    std::string state = sqlstate != nullptr ? sqlstate : "";
    // "00000" is the standard SQLSTATE for success, so it is cleared and full_text shows no state.
    if (state == "00000") state.clear();
    return DbFailure::server_error(number, std::move(state), std::move(text));
  }
  switch (number) {
    case CR_MALFORMED_PACKET:
    case CR_VERSION_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_NOT_IMPLEMENTED:
    case CR_NEW_STMT_METADATA:
      return DbFailure::protocol(std::move(text));
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
    case CR_UNSUPPORTED_PARAM_TYPE:
      return DbFailure::encode(std::move(text));
    default:
      break;
  }
  if (number == CR_UNKNOWN_HOST) {
    if (std::optional<std::string> detail = resolver_failure(text)) return DbFailure::communication(std::move(*detail));
  }
  // Only these connection failures are searched for an errno; a nonzero one replaces the client's
  // text with the operating system's display.
  if (carries_errno(number)) {
    if (std::optional<int> code = trailing_errno(text)) {
      if (*code != 0) return DbFailure::communication(os_error_display(*code));
      // No call failed: the read that lost the connection met its orderly end, so the server
      // closed it, and there is no OS error to show.
      constexpr std::string_view kNoSystemError = ", system error: 0";
      // Example: "Lost connection to server during query, system error: 0" yields code 0; the
      // suffix is cut, then the prefix rewritten, giving "the server closed the connection during
      // query".
      if (text.ends_with(kNoSystemError)) text.resize(text.size() - kNoSystemError.size());
      constexpr std::string_view kLost = "Lost connection to server";
      if (text.starts_with(kLost)) text = "the server closed the connection" + text.substr(kLost.size());
    }
  }
  // With no usable number, the client's text is kept unchanged as the detail.
  return DbFailure::communication(std::move(text));
}

}  // namespace velmora
