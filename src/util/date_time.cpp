#include "util/date_time.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/digits.h"

namespace velmora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a % b < 0) != (b < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, CivilTime& civil) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  civil.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  civil.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  civil.year = static_cast<int>(year_of_era + era * 400 + (civil.month <= 2));
}

// The text shows whole minutes of offset: an offset with leftover seconds (old local mean
// times, or a TZ such as <+0030>-0:00:30) is rounded to the nearest minute, half a minute
// away from zero. The local time is shown in this same offset, so that the text names the
// instant itself.
// An offset that the "HH:MM" layout cannot hold, or that a reader refuses (24 hours and more,
// which a TZ such as <-2459>24:59:59 gives), is shown as UTC: the text still names the
// instant, and every reader takes it.
constexpr std::int32_t kLargestShownOffsetMinutes = 23 * 60 + 59;

std::int32_t shown_offset_seconds(std::int32_t offset_seconds) {
  const std::int32_t minutes = (std::abs(offset_seconds) + 30) / 60;
  if (minutes > kLargestShownOffsetMinutes) return 0;
  return (offset_seconds < 0 ? -minutes : minutes) * 60;
}

// The date, the time of day and the fraction in the shown offset, without the offset. Nanoseconds
// of a second or more mark a leap second (as a reader of "...:60" gives them): shown as second 60.
std::string format_local_part(const DateTime& value) {
  DateTime shown = value;
  shown.offset_seconds = shown_offset_seconds(value.offset_seconds);
  CivilTime civil = to_civil(shown);
  std::uint32_t nanos = value.nanos;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    civil.second += 1;
  }
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", civil.year, civil.month, civil.day,
                             civil.hour, civil.minute, civil.second);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%06u", nanos / 1'000);
    } else {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%09u", nanos);
    }
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

// "+HH:MM" or "-HH:MM" of the shown offset ("+00:00" when it rounds to zero: "-00:00"
// would say that the offset is unknown).
std::string format_offset(std::int32_t offset_seconds) {
  const std::int32_t shown = shown_offset_seconds(offset_seconds);
  const char sign = shown < 0 ? '-' : '+';
  const std::int32_t minutes = std::abs(shown) / 60;
  char buffer[32];
  const int length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  return std::string(buffer, static_cast<std::size_t>(length));
}

// A fixed-width run of ASCII digits at `pos`, advancing it.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, int& value) {
  if (pos + width > text.size()) return false;
  // The widths read are at most four digits, so every value fits.
  const std::optional<unsigned> digits = parse_digits<unsigned>(text.substr(pos, width), 10, 9999);
  if (!digits) return false;
  value = static_cast<int>(*digits);
  pos += width;
  return true;
}

bool expect_char(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

}  // namespace

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

CivilTime to_civil(const DateTime& value) {
  const std::int64_t local = value.unix_seconds + value.offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t second_of_day = local - days * kSecondsPerDay;
  CivilTime civil{};
  civil_from_days(days, civil);
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  return civil;
}

std::int64_t unix_seconds_from_civil(const CivilTime& civil) {
  return days_from_civil(civil.year, civil.month, civil.day) * kSecondsPerDay + civil.hour * 3600 + civil.minute * 60 +
         civil.second;
}

std::string format_sidecar_date_time(const DateTime& value) {
  std::string text = format_local_part(value);
  text += shown_offset_seconds(value.offset_seconds) == 0 ? std::string("Z") : format_offset(value.offset_seconds);
  return text;
}

std::string format_rfc3339(const DateTime& value) {
  return format_local_part(value) + format_offset(value.offset_seconds);
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  // date-time = full-date ("T" / "t" / " ") partial-time time-offset
  std::size_t pos = 0;
  CivilTime civil{};
  if (!read_digits(text, pos, 4, civil.year) || !expect_char(text, pos, '-') ||
      !read_digits(text, pos, 2, civil.month) || !expect_char(text, pos, '-') ||
      !read_digits(text, pos, 2, civil.day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, civil.hour) || !expect_char(text, pos, ':') ||
      !read_digits(text, pos, 2, civil.minute) || !expect_char(text, pos, ':') ||
      !read_digits(text, pos, 2, civil.second)) {
    return std::nullopt;
  }
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 || civil.day > days_in_month(civil.year, civil.month) ||
      civil.hour > 23 || civil.minute > 59 || civil.second > 60) {
    return std::nullopt;
  }

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::uint32_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds are read but carry nothing we can keep.
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      }
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }

  std::int32_t offset_seconds = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    int hours = 0, minutes = 0;
    if (!read_digits(text, pos, 2, hours) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, minutes) ||
        hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = (hours * 60 + minutes) * 60 * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // A leap second is kept as second 59 with a full extra second of nanoseconds, the form
  // that the writer shows as second 60 again.
  const bool leap_second = civil.second == 60;
  if (leap_second) {
    civil.second = 59;
    nanos += kNanosPerSecond;
  }
  DateTime value;
  value.unix_seconds = unix_seconds_from_civil(civil) - offset_seconds;
  value.nanos = nanos;
  value.offset_seconds = offset_seconds;
  return value;
}

}  // namespace velmora
