// DATETIME values: the UTC wall-clock time of an instant, with microseconds.
#pragma once

#include <mysql.h>

#include <optional>

#include "util/date_time.h"

namespace velmora {

// The instant as a UTC DATETIME; nanoseconds below the microsecond are dropped.
MYSQL_TIME to_mysql_datetime(const DateTime& instant);

// A DATETIME taken as UTC, offset zero; absent for a value that names no real instant
// (zero dates, out-of-range fields).
std::optional<DateTime> from_mysql_datetime(const MYSQL_TIME& value);

}  // namespace velmora
