#include "storage/mysql/transaction.h"

#include <mysql.h>

namespace velmora {

namespace {

constexpr unsigned int kInTransaction = SERVER_STATUS_IN_TRANS;

}  // namespace

DbResult<Transaction> Transaction::begin(Connection& connection) {
  if (auto started = connection.run_text("BEGIN"); !started) return db_fail(std::move(started.error()));
  Transaction transaction(connection);
  unsigned int status = 0;
  if (mariadb_get_infov(connection.handle(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0 ||
      (status & kInTransaction) == 0) {
    return db_fail(DbFailure::begin_failed());  // the guard rolls back whatever state the session is in
  }
  return transaction;
}

Transaction::~Transaction() {
  // A broken connection is closed, not rolled back: the server may still be running a statement
  // that was given up, and ends the transaction when the connection closes.
  if (connection_ == nullptr || connection_->broken()) return;
  if (mysql_rollback(connection_->handle()) != 0) connection_->mark_broken();
}

DbResult<void> Transaction::commit() {
  Connection* connection = connection_;
  if (mysql_commit(connection->handle()) != 0) return db_fail(connection->last_failure());
  connection_ = nullptr;
  return {};
}

DbResult<void> Transaction::rollback() {
  Connection* connection = connection_;
  connection_ = nullptr;
  if (mysql_rollback(connection->handle()) != 0) {
    DbFailure failure = connection->last_failure();
    connection->mark_broken();  // the session's transaction state is unknown now
    return db_fail(std::move(failure));
  }
  return {};
}

}  // namespace velmora
