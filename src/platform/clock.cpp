#include "platform/clock.h"

#include <ctime>

namespace velmora {

namespace {

DateTime read_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  DateTime now;
  now.unix_seconds = ts.tv_sec;
  now.nanos = static_cast<std::uint32_t>(ts.tv_nsec);
  return now;
}

}  // namespace

DateTime now_local() {
  DateTime now = read_clock();
  tzset();
  std::time_t seconds = static_cast<std::time_t>(now.unix_seconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) != nullptr) now.offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return now;
}

DateTime now_utc() { return read_clock(); }

}  // namespace velmora
