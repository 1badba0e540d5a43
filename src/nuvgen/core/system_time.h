// What the clocks need from the operating system, one definition per
// platform:
//   read_realtime()        the real-time (wall) clock as seconds and
//                          nanoseconds since the epoch, never a monotonic one;
//   local_zone_offset(s)   seconds that the local calendar time of UTC second
//                          `s` runs ahead of UTC (negative west of Greenwich),
//                          daylight saving included; 0 where it is unknown;
//   sleep_resuming(d)      a pause of at least `d`.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

#if defined(_WIN32)
#include "nuvgen/core/system_time_win32.h"
#else

#include <cerrno>

namespace nuvgen {

inline timespec read_realtime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

inline std::int64_t local_zone_offset(time_t utc_second) {
  tm local{};
  return localtime_r(&utc_second, &local) != nullptr
             ? static_cast<std::int64_t>(timegm(&local)) - utc_second
             : 0;
}

// A signal that interrupts the sleep does not shorten it, any other failure
// ends it at once.
inline void sleep_resuming(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace nuvgen

#endif
