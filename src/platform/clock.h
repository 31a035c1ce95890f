// Clock readings: the system clock as a DateTime, in the local offset or in UTC.
#pragma once

#include "util/date_time.h"

namespace velmora {

// Loads the C library's time-zone rules again (tzset) when TZ is not what they were last
// loaded for here, and on the first call. Reads the process environment, which another
// thread may be changing: call it where nothing can (the extension module: with the
// interpreter lock held, before a write lets go of it). Cheap when TZ is unchanged, and it
// takes no file-system call then (tzset looks at /etc/localtime each time).
void reload_time_zone_rules_if_changed();

// The system clock with nanoseconds, shown in the local offset that the loaded time-zone
// rules give for that instant. Reads neither the environment nor any file once the rules
// are loaded (by reload_time_zone_rules_if_changed, or by the C library on first use).
DateTime now_local();

// The system clock with nanoseconds, offset zero.
DateTime now_utc();

}  // namespace velmora
