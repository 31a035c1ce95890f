// Clock readings: an instant with the UTC offset it is shown in.
#pragma once

#include <cstdint>

namespace velmora {

struct DateTime {
  std::int64_t unix_seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;        // 0..999'999'999
  std::int32_t offset_seconds = 0;  // seconds east of UTC in which the instant is shown

  bool operator==(const DateTime&) const = default;
};

// The system clock with nanoseconds, shown in the local offset in force at that instant (TZ honoured).
DateTime now_local();

// The system clock with nanoseconds, offset zero.
DateTime now_utc();

}  // namespace velmora
