// idgen_bench's clock, the local wall clock read as UTC, and the pause that
// a signal does not shorten.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuvgen/core/clock.h"

namespace nuvgen {
namespace {

// Hands the clock whatever reading the test has set.
class ScriptedSource {
 public:
  explicit ScriptedSource(const timespec* reading) : reading_(reading) {}
  timespec now() const { return *reading_; }

 private:
  const timespec* reading_;
};

// The reading converted at every call, the direct way: to local calendar
// time and back to seconds as though it were UTC.
std::int64_t local_as_utc_ms(const timespec& ts) {
  const time_t seconds = ts.tv_sec;
  tm local{};
  EXPECT_NE(localtime_r(&seconds, &local), nullptr);
  return std::int64_t{timegm(&local)} * 1000 + ts.tv_nsec / 1000 / 1000;
}

long offset_at(time_t seconds) {
  tm local{};
  localtime_r(&seconds, &local);
  return local.tm_gmtoff;
}

constexpr std::int64_t kMsPerSecond = 1000;
constexpr long kNsPerMs = 1000 * 1000;

timespec at(std::int64_t seconds, long nanoseconds = 0) {
  // Normalises a negative or oversized nanosecond part into the seconds.
  std::int64_t total = seconds * 1000000000 + nanoseconds;
  std::int64_t whole = total / 1000000000;
  std::int64_t rest = total % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --whole;
  }
  return timespec{static_cast<time_t>(whole), static_cast<long>(rest)};
}

time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  tm date{};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  date.tm_hour = hour;
  date.tm_min = minute;
  date.tm_sec = second;
  return timegm(&date);
}

// A change of the zone's offset, or (before == after) a plain instant.
struct Mark {
  time_t when;  // first second with the new offset, UTC
  long before;  // offset in seconds during the second before
  long after;   // offset in seconds from `when` on
};

struct Zone {
  const char* tz;
  std::vector<Mark> marks;
};

// Daylight saving starts and ends in 2024, with the offsets around them;
// zones without daylight saving have one fixed mark.
std::vector<Zone> zones() {
  return {
      {"Europe/Berlin",
       {{utc(2024, 3, 31, 1, 0), 3600, 7200}, {utc(2024, 10, 27, 1, 0), 7200, 3600}}},
      {"America/New_York",
       {{utc(2024, 3, 10, 7, 0), -18000, -14400}, {utc(2024, 11, 3, 6, 0), -14400, -18000}}},
      // Daylight saving of 30 minutes.
      {"Australia/Lord_Howe",
       {{utc(2024, 4, 6, 15, 0), 39600, 37800}, {utc(2024, 10, 5, 15, 30), 37800, 39600}}},
      // West of Greenwich, half an hour, with daylight saving.
      {"America/St_Johns",
       {{utc(2024, 3, 10, 5, 30), -12600, -9000}, {utc(2024, 11, 3, 4, 30), -9000, -12600}}},
      // An offset of seconds, given up at an instant that is no whole minute.
      {"Africa/Monrovia", {{utc(1972, 1, 7, 0, 44, 30), -2670, 0}}},
      {"Asia/Kolkata", {{utc(2024, 6, 1, 12, 0), 19800, 19800}}},
      {"Asia/Kathmandu", {{utc(2024, 6, 1, 12, 0), 20700, 20700}}},
      {"UTC", {{utc(2024, 6, 1, 12, 0), 0, 0}}},
  };
}

// Readings that step across every mark forwards and backwards in strides
// below a second, stay within one second for several readings, and jump far
// in both directions.
std::vector<timespec> walk(const std::vector<Mark>& marks) {
  std::vector<timespec> readings;
  for (const Mark& mark : marks) {
    for (long ms = -2500; ms <= 2500; ms += 130) readings.push_back(at(mark.when, ms * kNsPerMs));
    for (long ms = 2999; ms >= -2500; ms -= 170) readings.push_back(at(mark.when, ms * kNsPerMs));
    // The last nanosecond before the change and the first one after it.
    readings.push_back(at(mark.when, -1));
    readings.push_back(at(mark.when));
    readings.push_back(at(mark.when, -1));
    // An hour either side, where the wall clock repeats or skips.
    readings.push_back(at(mark.when - 3600, 999999999));
    readings.push_back(at(mark.when + 3600, 1));
    readings.push_back(at(mark.when - 1800, 500 * kNsPerMs));
    readings.push_back(at(mark.when + 1800, 999999));
    readings.push_back(at(mark.when + 1800, 1000000));
  }
  const time_t first = marks.front().when;
  const time_t last = marks.back().when;
  const timespec jumps[] = {
      at(last + 182 * 86400),
      at(first - 182 * 86400),
      at(first, -500 * kNsPerMs),
      at(last),
      at(0),
      at(-1, 999999999),
      at(-86400 * 365),
      at(2000000000),
      at(4102444800),  // 2100-01-01, past the 32-bit seconds
      at(first),
      at(first, 1),
      at(first + 1),
      at(first),
  };
  readings.insert(readings.end(), std::begin(jumps), std::end(jumps));
  return readings;
}

class LocalAsUtcClockTest : public ::testing::Test {
 protected:
  LocalAsUtcClockTest() {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
  }
  ~LocalAsUtcClockTest() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(LocalAsUtcClockTest, RunsAheadOfUtcByTheZonesOffsetAtThatInstant) {
  for (const Zone& zone : zones()) {
    SCOPED_TRACE(zone.tz);
    use_zone(zone.tz);
    timespec reading{};
    BasicLocalAsUtcClock<ScriptedSource> clock{ScriptedSource(&reading)};
    for (const Mark& mark : zone.marks) {
      SCOPED_TRACE(mark.when);
      // Without the zone's data every offset would read 0 and the test would
      // prove nothing.
      ASSERT_EQ(offset_at(mark.when - 1), mark.before);
      ASSERT_EQ(offset_at(mark.when), mark.after);
      reading = at(mark.when - 1, 999 * kNsPerMs + 999999);
      EXPECT_EQ(clock.now_ms(), (mark.when - 1 + mark.before) * kMsPerSecond + 999);
      reading = at(mark.when, 250 * kNsPerMs);
      EXPECT_EQ(clock.now_ms(), (mark.when + mark.after) * kMsPerSecond + 250);
      reading = at(mark.when - 1, 1);
      EXPECT_EQ(clock.now_ms(), (mark.when - 1 + mark.before) * kMsPerSecond);
    }
  }
}

// No second is taken for one already converted, not even the epoch.
TEST_F(LocalAsUtcClockTest, FirstReadingIsConvertedWhateverItsSecond) {
  use_zone("America/New_York");  // five hours behind UTC at the epoch
  const timespec firsts[] = {at(0, 5 * kNsPerMs), at(-1, 5 * kNsPerMs), at(1, 5 * kNsPerMs)};
  for (const timespec& first : firsts) {
    SCOPED_TRACE(first.tv_sec);
    timespec reading = first;
    BasicLocalAsUtcClock<ScriptedSource> clock{ScriptedSource(&reading)};
    EXPECT_EQ(clock.now_ms(), (first.tv_sec - 18000) * kMsPerSecond + 5);
  }
}

TEST_F(LocalAsUtcClockTest, EveryReadingEqualsAConversionAtThatReading) {
  for (const Zone& zone : zones()) {
    SCOPED_TRACE(zone.tz);
    use_zone(zone.tz);
    timespec reading{};
    BasicLocalAsUtcClock<ScriptedSource> clock{ScriptedSource(&reading)};
    for (const timespec& ts : walk(zone.marks)) {
      reading = ts;
      ASSERT_EQ(clock.now_ms(), local_as_utc_ms(ts))
          << "reading " << ts.tv_sec << " s " << ts.tv_nsec << " ns";
    }
  }
}

// --- sleep_resuming ---

volatile sig_atomic_t g_alarms = 0;

void count_alarm(int) { g_alarms = g_alarms + 1; }

std::chrono::nanoseconds monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// SIGALRM every 50 ms from a handler without SA_RESTART, so a sleep is
// interrupted again and again while the fixture lives.
class RepeatedAlarm : public ::testing::Test {
 protected:
  RepeatedAlarm() {
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    g_alarms = 0;
    itimerval every_50ms{};
    every_50ms.it_value.tv_usec = 50000;
    every_50ms.it_interval.tv_usec = 50000;
    setitimer(ITIMER_REAL, &every_50ms, nullptr);
  }
  ~RepeatedAlarm() override {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
};

TEST_F(RepeatedAlarm, SignalsDoNotShortenThePause) {
  // The alarms do interrupt a plain sleep here.
  timespec request{0, 400 * kNsPerMs};
  timespec remaining{};
  ASSERT_EQ(nanosleep(&request, &remaining), -1);
  ASSERT_EQ(errno, EINTR);
  g_alarms = 0;

  const auto start = monotonic_now();
  sleep_resuming(std::chrono::milliseconds(400));
  const auto slept = monotonic_now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(400));
  EXPECT_GE(g_alarms, 3);  // the handler ran, several times, during the pause
}

}  // namespace
}  // namespace nuvgen
