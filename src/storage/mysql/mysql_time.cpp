/*
 * Converts between DateTime instants and DATETIME values in UTC, keeping microseconds. Stored
 * values that do not name a real calendar time are rejected.
 */
#include "storage/mysql/mysql_time.h"

#include <cstdint>

#include "util/date_time.h"

namespace velmora {

MYSQL_TIME to_mysql_datetime(const DateTime& instant) {
  // Zeroing the offset before to_civil makes the fields UTC wall-clock time, whatever offset the
  // instant carried.
  DateTime utc = instant;
  utc.offset_seconds = 0;
  const CivilTime civil = to_civil(utc);
  MYSQL_TIME value{};
  value.year = static_cast<unsigned>(civil.year);
  value.month = static_cast<unsigned>(civil.month);
  value.day = static_cast<unsigned>(civil.day);
  value.hour = static_cast<unsigned>(civil.hour);
  value.minute = static_cast<unsigned>(civil.minute);
  value.second = static_cast<unsigned>(civil.second);
  // Integer division drops sub-microsecond digits: 123456789 ns becomes 123456 µs.
  value.second_part = instant.nanos / 1000;
  value.time_type = MYSQL_TIMESTAMP_DATETIME;
  return value;
}

std::optional<DateTime> from_mysql_datetime(const MYSQL_TIME& value) {
  // Each field is checked against its calendar range, including the month's day count. Zero dates,
  // or a value such as February 30, therefore return nullopt.
  if (value.neg || value.year > 9999 || value.month < 1 || value.month > 12 || value.day < 1 ||
      value.day > static_cast<unsigned>(days_in_month(static_cast<int>(value.year), static_cast<int>(value.month))) ||
      value.hour > 23 || value.minute > 59 || value.second > 59 || value.second_part > 999999) {
    return std::nullopt;
  }
  const CivilTime civil{static_cast<int>(value.year), static_cast<int>(value.month),  static_cast<int>(value.day),
                        static_cast<int>(value.hour), static_cast<int>(value.minute), static_cast<int>(value.second)};
  DateTime instant;
  instant.unix_seconds = unix_seconds_from_civil(civil);
  // second_part is at most 999999 here, so multiplying by 1000 stays below 10^9 and fits.
  instant.nanos = static_cast<std::uint32_t>(value.second_part * 1000);
  instant.offset_seconds = 0;
  return instant;
}

}  // namespace velmora
