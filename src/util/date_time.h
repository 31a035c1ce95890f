// An instant with the UTC offset it is shown in, its calendar fields and its text forms: the
// sidecar form ("Z" for offset zero) and RFC 3339 with a numeric offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct DateTime {
  std::int64_t unix_seconds = 0;    // whole seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;          // 0..999'999'999
  std::int32_t offset_seconds = 0;  // seconds east of UTC in which the instant is shown

  bool operator==(const DateTime&) const = default;
};

// 2026-06-16T09:30:00.500+02:00; fraction only when not zero (3, 6 or 9 digits); "Z" for offset zero.
// An offset with seconds is shown rounded to the minute, and the local time in that shown
// offset, so the text always names the value's instant.
std::string format_sidecar_date_time(const DateTime& value);

// As above, but a zero offset is written "+00:00", never "Z".
std::string format_rfc3339(const DateTime& value);

// RFC 3339 with an offset ("Z" or "+HH:MM"); the result keeps the offset of the text.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Calendar fields of a DateTime in its own offset (proleptic Gregorian).
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime to_civil(const DateTime& value);
// Seconds since the epoch of a UTC wall-clock time.
std::int64_t unix_seconds_from_civil(const CivilTime& civil);

// Proleptic Gregorian: every fourth year, but not a century unless it divides by 400.
bool is_leap_year(int year);
// The number of days of `month` (1 to 12) in `year`.
int days_in_month(int year, int month);

}  // namespace velmora
