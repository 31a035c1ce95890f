// The database and the table `workspace_files`: identifier check and creation.
#pragma once

#include <string>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

class ConnectionPool;

// `name` between backquotes, or Message when it holds anything but [A-Za-z0-9_] or is empty.
Result<std::string> quote_mysql_identifier(std::string_view name);

std::string create_database_statement(std::string_view quoted_database);
std::string create_table_statement(std::string_view quoted_database);

// Creates the database and the table when missing, on connections of `server_pool`.
Result<void> ensure_schema(ConnectionPool& server_pool, std::string_view database);

}  // namespace velmora
