// The clocks that the lease logic reads, as an interface so that tests run
// the logic on a scripted clock. Deadlines count on CLOCK_BOOTTIME (the
// wrapper's, the keeper's and those in the lease record alike); the UTC
// clock only writes and checks the marks.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "lease_backend.h"

namespace tickmint::lease {

// The clock every deadline counts on. No one can set it, and unlike
// CLOCK_MONOTONIC it goes on counting while the machine is suspended: a
// lease runs out on etcd's machines during a suspend of this one, so a
// resume must find the deadlines passed at once, not as far behind as the
// suspend lasted.
inline constexpr clockid_t kDeadlineClock = CLOCK_BOOTTIME;

// Reads a clock as clock_gettime does; tests put a scripted one in its place.
using ClockReader = int (*)(clockid_t, timespec*);

inline Millis read_clock(ClockReader reader, clockid_t clock) {
  timespec now{};
  reader(clock, &now);
  return Millis(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

class LeaseClock {
 public:
  virtual ~LeaseClock() = default;
  // Time on the deadline clock (kDeadlineClock), from an arbitrary origin:
  // monotonic, and counting through a suspend.
  virtual Millis monotonic() = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC on the system clock.
  virtual std::int64_t utc_ms() = 0;
  virtual void sleep_for(Millis duration) = 0;
};

class SystemLeaseClock final : public LeaseClock {
 public:
  explicit SystemLeaseClock(ClockReader reader = ::clock_gettime) : reader_(reader) {}
  Millis monotonic() override { return read_clock(reader_, kDeadlineClock); }
  std::int64_t utc_ms() override { return read_clock(reader_, CLOCK_REALTIME).count(); }
  void sleep_for(Millis duration) override { std::this_thread::sleep_for(duration); }

 private:
  ClockReader reader_;
};

}  // namespace tickmint::lease
