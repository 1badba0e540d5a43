// The millisecond clocks that the workers read, and the pause they take.
//
// A clock is a small value type with `now_ms()`, the wall clock in signed
// milliseconds since 1970-01-01 00:00:00 of that clock, and, where a worker
// pauses, `sleep_for()`. The workers hold their clock by value, so tests
// substitute a scripted one and the product pays for no indirection.
//
// Both clocks read the real-time clock, not a monotonic one: a change of the
// system time must reach the workers.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/system_time.h"

namespace nuvgen {

inline constexpr const char* kClockBeforeEpochMessage =
    "Clock error: the system time is before 1970-01-01 00:00:00 UTC.";

// Whole seconds times 1000 plus the milliseconds of the current second,
// truncated.
constexpr std::int64_t to_milliseconds(std::int64_t seconds, long nanoseconds) {
  return seconds * 1000 + nanoseconds / 1000 / 1000;
}

// The system's real-time clock, as seconds and nanoseconds since the epoch.
// The pause, sleep_resuming(), and the reading come from system_time.h.
struct RealtimeSource {
  timespec now() const { return read_realtime(); }
};

// UTC milliseconds since the epoch. A system time before the epoch cannot be
// a tick of this library and stops the call with a CallFailure.
template <typename Source = RealtimeSource>
class BasicUtcClock {
 public:
  BasicUtcClock() = default;
  explicit BasicUtcClock(Source source) : source_(source) {}

  std::int64_t now_ms() const {
    const timespec ts = source_.now();
    if (ts.tv_sec < 0) [[unlikely]] {
      throw CallFailure(kClockBeforeEpochMessage);
    }
    return to_milliseconds(ts.tv_sec, ts.tv_nsec);
  }

  void sleep_for(std::chrono::nanoseconds duration) const { sleep_resuming(duration); }

 private:
  [[no_unique_address]] Source source_;
};

// The local wall clock read as if it were UTC: the UTC seconds converted to
// the local calendar time (daylight saving included) and back to seconds as
// though that calendar time were UTC. It runs ahead of UTC by the zone's
// offset and jumps whenever the offset changes.
//
// The conversion costs several times the clock read, and its result depends
// only on the whole UTC second (the zone rules are read once per process), so
// the offset of the last second seen is kept and reused until the second
// changes. Readings are exactly those of a conversion at every call.
//
// Not thread-safe: each user keeps its own instance, guarded by whatever lock
// guards that user.
template <typename Source = RealtimeSource>
class BasicLocalAsUtcClock {
 public:
  BasicLocalAsUtcClock() = default;
  explicit BasicLocalAsUtcClock(Source source) : source_(source) {}

  std::int64_t now_ms() {
    const timespec ts = source_.now();
    if (ts.tv_sec != cached_second_) [[unlikely]] {
      refresh_offset(ts.tv_sec);
    }
    return to_milliseconds(std::int64_t{ts.tv_sec} + cached_offset_, ts.tv_nsec);
  }

 private:
  void refresh_offset(time_t utc_second) {
    cached_offset_ = local_zone_offset(utc_second);
    cached_second_ = utc_second;
  }

  [[no_unique_address]] Source source_;
  // No reading has this second, so the first reading always converts.
  time_t cached_second_ = std::numeric_limits<time_t>::min();
  std::int64_t cached_offset_ = 0;
};

using UtcClock = BasicUtcClock<>;
using LocalAsUtcClock = BasicLocalAsUtcClock<>;

}  // namespace nuvgen
