// The database and the table `workspace_files`: identifier check and creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "storage/mysql/pool_options.h"

namespace velmora {

// `name` between backquotes, or Message when it holds anything but [A-Za-z0-9_] or is empty.
Result<std::string> quote_mysql_identifier(std::string_view name);

std::string create_database_statement(std::string_view quoted_database);
std::string create_table_statement(std::string_view quoted_database);

// The one way the schema is made, by init and by every store that connects: on a pool of its own
// that names no database (gone again on return), checks that the server answers ("SELECT 1"),
// then validates the database name and creates the database and the table when missing.
// `acquire_timeout` bounds every wait for a connection; only tests shorten it.
Result<void> ensure_schema(const std::string& host, std::uint16_t port, const std::string& user,
                           const std::string& password, std::string_view database,
                           std::chrono::milliseconds acquire_timeout = kDefaultAcquireTimeout);

}  // namespace velmora
