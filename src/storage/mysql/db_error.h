// Failures of the MySQL client, and the one mapping that turns them into CoreError values.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

// One failure reported by the client: a server's error reply, or a failure known by its text.
class DbFailure {
 public:
  enum class Kind {
    ServerError,
    Communication,
    PoolTimedOut,
    Protocol,
    ColumnNotFound,
    ColumnIndexOutOfBounds,
    ColumnDecode,
    Encode,
    BeginFailed,
    Interrupted,
  };

  // `sqlstate` empty when the reply carried none.
  static DbFailure server_error(unsigned number, std::string sqlstate, std::string message);
  // `detail`: the operating-system error's display, or the client's own text when no errno is known.
  static DbFailure communication(std::string detail);
  static DbFailure pool_timed_out();
  static DbFailure protocol(std::string detail);
  static DbFailure column_not_found(std::string name);
  static DbFailure column_index_out_of_bounds(std::size_t len, std::size_t index);
  static DbFailure column_decode(std::string column, std::string detail);
  static DbFailure encode(std::string detail);
  static DbFailure begin_failed();
  // The calling thread's host interrupted a wait (CallInterruption); the host reports its own reason.
  static DbFailure interrupted();

  Kind kind() const { return kind_; }
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }
  // The server's message for a ServerError; otherwise the detail that fills the full text.
  const std::string& message() const { return message_; }

  // The text users see for this failure.
  std::string full_text() const;

 private:
  DbFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  unsigned number_ = 0;
  std::string sqlstate_;
  std::string message_;
  std::string column_;
  std::size_t len_ = 0;
  std::size_t index_ = 0;
};

template <typename T>
using DbResult = std::expected<T, DbFailure>;

inline std::unexpected<DbFailure> db_fail(DbFailure failure) { return std::unexpected<DbFailure>(std::move(failure)); }

// Lock-wait time-outs and deadlocks become LockConflict; everything else Message with the full text.
CoreError map_db_error(DbFailure failure);

// The system error number that ends a client connection message, "... (111)" or
// "..., system error: 104"; absent when it ends in neither. Zero is kept: it says that no call failed.
std::optional<int> trailing_errno(std::string_view message);

// A client error number (as from mysql_errno) classified and rendered; see db_error.cpp.
DbFailure failure_from_client(unsigned number, const char* sqlstate, const char* message);

}  // namespace velmora
