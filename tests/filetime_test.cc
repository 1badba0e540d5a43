/*
 * Checks the conversion of a FILETIME, a count of 100 ns units since 1601, into a POSIX timespec.
 * A table compares seconds and nanoseconds around the epoch and at both ends of the 64-bit range.
 * A fixed source then feeds the same conversion to BasicUtcClock, so that now_ms is tested on top
 * of it.
 */
#include "nuvgen/core/filetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "nuvgen/core/clock.h"

namespace nuvgen {
namespace {

constexpr std::uint64_t kEpoch = 116444736000000000;  // 1970-01-01 as a FILETIME
constexpr std::uint64_t kUnitsPerMs = 10000;

// Times before the epoch round down, so the nanoseconds never go negative: one unit before it is
// -1 s plus 999999900 ns, not 0 s minus 100 ns.
TEST(FileTime, ConvertsToPosixSecondsAndNanoseconds) {
  const struct {
    const char* name;
    std::uint64_t filetime;
    std::int64_t seconds;
    long nanoseconds;
  } cases[] = {
      {"the epoch", kEpoch, 0, 0},
      {"one unit after it", kEpoch + 1, 0, 100},
      {"the last unit of the first second", kEpoch + 9999999, 0, 999999900},
      {"the base time", kEpoch + 1582136402000 * kUnitsPerMs, 1582136402, 0},
      {"a unit short of the next millisecond", kEpoch + 1582136402000 * kUnitsPerMs + 9999,
       1582136402, 999900},
      {"one unit before the epoch", kEpoch - 1, -1, 999999900},
      {"one second before the epoch", kEpoch - 10000000, -1, 0},
      {"1601-01-01", 0, -11644473600, 0},
      {"the largest FILETIME", UINT64_MAX, 1833029933770, 955161500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const timespec ts = filetime_to_timespec(c.filetime);
    EXPECT_EQ(static_cast<std::int64_t>(ts.tv_sec), c.seconds);
    EXPECT_EQ(ts.tv_nsec, c.nanoseconds);
  }
}

// Through the library's clock: the milliseconds truncate, and a system time
// before 1970, however close, is a failure rather than tick -1 or 0.
struct FileTimeSource {
  std::uint64_t filetime;
  timespec now() const { return filetime_to_timespec(filetime); }
};

TEST(FileTime, GivesTheLibraryClockItsMilliseconds) {
  const BasicUtcClock<FileTimeSource> clock(
      FileTimeSource{kEpoch + 1582136402000 * kUnitsPerMs + kUnitsPerMs - 1});
  // The source stands 9999 units, 0.9999 ms, past this millisecond; rounding would give
  // 1582136402001.
  EXPECT_EQ(clock.now_ms(), 1582136402000);
  const BasicUtcClock<FileTimeSource> before_epoch(FileTimeSource{kEpoch - 1});
  EXPECT_THROW(before_epoch.now_ms(), CallFailure);
}

}  // namespace
}  // namespace nuvgen
