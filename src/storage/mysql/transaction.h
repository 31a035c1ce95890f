// A transaction on one connection that is rolled back unless it is committed.
#pragma once

#include "storage/mysql/connection.h"
#include "storage/mysql/db_error.h"

namespace velmora {

class Transaction {
 public:
  // Starts a transaction with the session's settings.
  static DbResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  // An abandoned transaction is rolled back here, before the connection can serve anyone else;
  // when the rollback fails, the connection is discarded instead of going back to its pool.
  ~Transaction();

  DbResult<void> commit();
  DbResult<void> rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once the transaction has ended
};

}  // namespace velmora
