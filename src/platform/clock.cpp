#include "platform/clock.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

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

// The TZ that the rules were last loaded for here (absent: TZ unset).
struct LoadedZone {
  std::mutex mutex;
  bool loaded = false;
  std::optional<std::string> tz;
};

// Never destroyed: a call may still read it while the process's exit handlers run.
LoadedZone& loaded_zone() {
  static LoadedZone& zone = *new LoadedZone;
  return zone;
}

}  // namespace

void reload_time_zone_rules_if_changed() {
  const char* current = std::getenv("TZ");
  LoadedZone& zone = loaded_zone();
  std::lock_guard lock(zone.mutex);
  const bool unchanged = zone.loaded && (current == nullptr ? !zone.tz.has_value() : zone.tz == current);
  if (unchanged) return;
  zone.tz = current == nullptr ? std::nullopt : std::optional<std::string>(current);
  ::tzset();
  zone.loaded = true;
}

DateTime now_local() {
  DateTime now = read_clock();
  // localtime_r uses the rules as loaded: unlike tzset it reads no environment once they are.
  std::time_t seconds = static_cast<std::time_t>(now.unix_seconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) != nullptr) now.offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return now;
}

DateTime now_utc() { return read_clock(); }

}  // namespace velmora
