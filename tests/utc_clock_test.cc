/*
 * Feeds BasicUtcClock fixed timespec readings instead of the system time, so that now_ms() can be
 * held to exact milliseconds and to a CallFailure before 1970.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "nuvgen/core/clock.h"

namespace nuvgen {
namespace {

// Hands the clock one fixed reading.
struct FixedSource {
  timespec reading;
  timespec now() const { return reading; }
};

// With 999999999 ns the result must be 999: rounding would give 1000, a millisecond not yet
// reached.
TEST(UtcClock, MillisecondsAreWholeSecondsPlusTruncatedMilliseconds) {
  const struct {
    time_t seconds;
    long nanoseconds;
    std::int64_t expected;
  } cases[] = {
      {0, 0, 0},
      {0, 999999999, 999},
      {1582136402, 1000000, 1582136402001},
      {1700000000, 123456789, 1700000000123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    BasicUtcClock<FixedSource> clock(FixedSource{{c.seconds, c.nanoseconds}});
    EXPECT_EQ(clock.now_ms(), c.expected);
  }
}

// Minus one second plus 999 ms is -1 ms, the closest whole millisecond before the epoch.
TEST(UtcClock, SystemTimeBeforeTheEpochIsAFailureNotATick) {
  BasicUtcClock<FixedSource> clock(FixedSource{{-1, 999000000}});
  try {
    clock.now_ms();
    FAIL() << "a reading before 1970 was taken as a tick";
  } catch (const CallFailure& error) {
    EXPECT_STREQ(error.what(), kClockBeforeEpochMessage);
  }
}

}  // namespace
}  // namespace nuvgen
