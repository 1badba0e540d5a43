// The clocks that the lease logic reads, as an interface so that tests run
// the logic on a scripted clock. Deadlines count on the monotonic clock; the
// UTC clock only writes and checks the marks.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "lease_backend.h"

namespace tickmint::lease {

class LeaseClock {
 public:
  virtual ~LeaseClock() = default;
  // Time on a clock that no one can set, from an arbitrary origin.
  virtual Millis monotonic() = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC on the system clock.
  virtual std::int64_t utc_ms() = 0;
  virtual void sleep_for(Millis duration) = 0;
};

class SystemLeaseClock final : public LeaseClock {
 public:
  Millis monotonic() override { return read(CLOCK_MONOTONIC); }
  std::int64_t utc_ms() override { return read(CLOCK_REALTIME).count(); }
  void sleep_for(Millis duration) override { std::this_thread::sleep_for(duration); }

 private:
  static Millis read(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return Millis(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  }
};

}  // namespace tickmint::lease
