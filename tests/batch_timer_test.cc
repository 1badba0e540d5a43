/*
 * Runs one timed batch against a scripted clock, so neither real time nor a real pause is
 * involved. The generator counts its calls while the two callbacks append to one event list, which
 * keeps printing and pausing in their relative order. Each case then compares the counts and the
 * list with fixed expectations.
 */
#include "batch_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "scripted_clock.h"

namespace nuvgen::bench {
namespace {

using testing::ScriptedClock;

// Counts its calls and notes how often the clock had been read at each.
struct CountingGenerator {
  std::int64_t new_long() {
    ++calls;
    // One reading means the start is taken and the end is not; 0 or 2 puts this call outside the
    // timed span.
    if (clock->reads() != 1) ++calls_outside_the_readings;
    return static_cast<std::int64_t>(calls);
  }

  // Points at run_round's local clock, so it must not be followed once that function has returned;
  // the counters stay readable.
  ScriptedClock* clock;
  std::uint64_t calls = 0;
  std::uint64_t calls_outside_the_readings = 0;
};

struct Round {
  std::vector<std::string> events;  // printed lines and pauses, in order
  CountingGenerator generator;
};

Round run_round(std::int64_t start_ms, std::int64_t end_ms) {
  ScriptedClock clock;
  clock.then({start_ms, end_ms});
  Round round{{}, CountingGenerator{&clock}};
  run_batch(
      round.generator, clock,
      [&](std::string_view line) {
        round.events.push_back("print " + std::string(line));
        EXPECT_EQ(clock.reads(), 2) << "the line was made before the end reading";
      },
      [&](std::chrono::nanoseconds pause) {
        round.events.push_back("sleep " + std::to_string(pause.count()) + " ns");
      });
  EXPECT_EQ(clock.unread(), 0u);
  return round;
}

const std::string kLabel =
    "\xE6\xBC\x82\xE7\xA7\xBB\xEF\xBC\x8C\xE6\x80\xBB\xE5\x85\xB1\xEF\xBC\x9A";
const std::string kComma = "\xEF\xBC\x8C";

TEST(BatchTimer, OneRoundTimesExactlyTheBatchThenPrintsThenPausesOneSecond) {
  const struct {
    const char* name;
    std::int64_t start_ms;
    std::int64_t end_ms;
    // Unsigned 64-bit difference as text: an end 1 ms before the start gives -1, which wraps to
    // 18446744073709551615.
    std::string elapsed;
  } cases[] = {
      {"same reading", 1700000000000, 1700000000000, "0"},
      {"twelve milliseconds", 1700000000000, 1700000000012, "12"},
      {"end reading 1 ms behind wraps", 1700000000000, 1699999999999,
       std::to_string(std::numeric_limits<std::uint64_t>::max())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Round round = run_round(c.start_ms, c.end_ms);
    EXPECT_EQ(round.generator.calls, 50000u);
    EXPECT_EQ(round.generator.calls_outside_the_readings, 0u);
    const std::vector<std::string> expected = {
        "print " + kLabel + "50000" + kComma + c.elapsed + " ms\n", "sleep 1000000000 ns"};
    // Comparing whole lists also catches extra, missing or swapped events.
    EXPECT_EQ(round.events, expected);
  }
}

}  // namespace
}  // namespace nuvgen::bench
