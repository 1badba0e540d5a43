// Windows system time, a FILETIME count of 100 ns units since
// 1601-01-01 00:00:00 UTC, as seconds and nanoseconds since the Unix epoch.
//
// Plain arithmetic with no Windows header, so that it is tested on every
// platform. The result has the form the POSIX real-time clock gives: whole
// seconds rounded down (negative before 1970) and nanoseconds 0 to 999999999,
// so every clock built on it reads the same milliseconds on both platforms.
#pragma once

#include <time.h>

#include <cstdint>

namespace nuvgen {

inline constexpr std::uint64_t kFileTimeUnitsPerSecond = 10'000'000;
inline constexpr long kNanosecondsPerFileTimeUnit = 100;
// 1970-01-01 00:00:00 UTC as a FILETIME: the 11644473600 seconds from 1601.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 11'644'473'600 * kFileTimeUnitsPerSecond;

constexpr timespec filetime_to_timespec(std::uint64_t filetime) {
  timespec ts{};
  if (filetime >= kUnixEpochAsFileTime) {
    const std::uint64_t since_epoch = filetime - kUnixEpochAsFileTime;
    ts.tv_sec = static_cast<time_t>(since_epoch / kFileTimeUnitsPerSecond);
    ts.tv_nsec =
        static_cast<long>(since_epoch % kFileTimeUnitsPerSecond) * kNanosecondsPerFileTimeUnit;
    return ts;
  }
  // Before the epoch: round the seconds down, so that the nanoseconds stay
  // non-negative, as the POSIX clock gives them.
  const std::uint64_t before_epoch = kUnixEpochAsFileTime - filetime;
  const std::uint64_t whole = before_epoch / kFileTimeUnitsPerSecond;
  const std::uint64_t rest = before_epoch % kFileTimeUnitsPerSecond;
  ts.tv_sec = -static_cast<time_t>(whole + (rest != 0 ? 1 : 0));
  ts.tv_nsec = rest != 0
                   ? static_cast<long>(kFileTimeUnitsPerSecond - rest) * kNanosecondsPerFileTimeUnit
                   : 0;
  return ts;
}

}  // namespace nuvgen
