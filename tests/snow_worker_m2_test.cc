#include "nuvgen/core/snow_worker_m2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "idgen_bench_options.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::id;
using testing::ScriptedBenchPolicy;
using testing::ScriptedClock;
using Worker = SnowWorkerM2<ScriptedBenchPolicy>;

constexpr std::int64_t kBase = kDefaultBaseTime;
constexpr std::int64_t kTick = 5000;  // the tick most tests start on

// The state the facade gives the classic worker for idgen_bench's record
// (worker id 1, 6 + 6 bits) with the given sequence bounds.
Worker::State state_for(std::int32_t max_seq, std::int32_t min_seq) {
  BenchOptions options = idgen_bench_options();
  options.method = 2;
  options.max_seq_number = max_seq;
  options.min_seq_number = min_seq;
  return make_sf_m1_state(options);
}

class SnowWorkerM2Test : public ::testing::Test {
 protected:
  void start(const Worker::State& state) { worker_.emplace(state, clock_); }
  // Draws one identifier with the clock reading `tick` (after the base time).
  std::int64_t at(std::int64_t tick) {
    clock_.then({kBase + tick});
    return worker_->next_id();
  }
  const Worker::State& state() const { return worker_->state(); }

  ScriptedClock clock_;
  std::optional<Worker> worker_;
};

TEST_F(SnowWorkerM2Test, FirstCallTakesTheMinimumSequenceOnTheCurrentTick) {
  start(state_for(0, 7));
  EXPECT_EQ(at(kTick), id(kTick, 7));
  EXPECT_EQ(state().last_tick, kTick);
  EXPECT_EQ(state().next_seq, 7u);  // the value issued last
  EXPECT_EQ(at(kTick), id(kTick, 8));
}

// The sequence counts up under the mask `max_seq_number`; when the masked
// value comes to 0 the tick is used up, and the worker spins on the clock
// until it passes the tick, then starts the new tick at the minimum.
TEST_F(SnowWorkerM2Test, UsedUpTickWaitsForTheNextMillisecond) {
  const struct {
    const char* name;
    std::int32_t max_seq;  // 0: resolved to 63
    std::int32_t min_seq;
    std::vector<std::int64_t> tick_sequence;  // every value one tick carries
  } cases[] = {
      {"max 0 is 63, min 0: 64 per tick", 0, 0, {}},
      {"min 5 max 63: 59 per tick", 63, 5, {}},
      {"the increment is masked: 2 & 5 is 0", 5, 0, {0, 1}},
      {"masking can go down: 3 & 5 is 1", 5, 2, {2, 1}},
      {"1 & 6 is 0: one identifier per tick", 6, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> expected = c.tick_sequence;
    if (expected.empty()) {
      for (std::int64_t seq = c.min_seq; seq <= 63; ++seq) expected.push_back(seq);
    }
    clock_ = ScriptedClock();
    start(state_for(c.max_seq, c.min_seq));
    for (std::int64_t seq : expected) ASSERT_EQ(at(kTick), id(kTick, seq));
    // The next call finds the tick used up: the readings stay on the tick for
    // a while, and the first one past it gives the new tick.
    clock_.then({kBase + kTick, kBase + kTick, kBase + kTick, kBase + kTick + 1});
    EXPECT_EQ(worker_->next_id(), id(kTick + 1, c.min_seq));
    EXPECT_EQ(clock_.unread(), 0u);
    EXPECT_EQ(state().last_tick, kTick + 1);
    // The new tick goes on as the first one did.
    if (expected.size() > 1) {
      EXPECT_EQ(at(kTick + 1), id(kTick + 1, expected[1]));
    }
  }
}

TEST_F(SnowWorkerM2Test, WaitEndsOnTheFirstReadingPastTheTickWhateverItsSize) {
  start(state_for(5, 0));
  at(kTick);
  at(kTick);
  // The wait takes a fresh reading rather than the one that found the tick
  // used up, and a reading far ahead is simply the new tick.
  clock_.then({kBase + kTick, kBase + kTick + 900});
  EXPECT_EQ(worker_->next_id(), id(kTick + 900, 0));
  EXPECT_EQ(clock_.unread(), 0u);
}

// A step back while spinning keeps the spin going and writes no warning.
TEST_F(SnowWorkerM2Test, ClockStepBackDuringTheWaitIsWaitedOut) {
  start(state_for(5, 0));
  at(kTick);
  at(kTick);
  ::testing::internal::CaptureStdout();
  clock_.then(
      {kBase + kTick, kBase + kTick - 3, kBase + kTick - 1, kBase + kTick, kBase + kTick + 2});
  const std::int64_t next = worker_->next_id();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(next, id(kTick + 2, 0));
  EXPECT_EQ(clock_.unread(), 0u);
}

TEST_F(SnowWorkerM2Test, ClockBehindWarnsAndGoesOnWithTheEarlierTick) {
  const struct {
    std::int64_t behind;
    const char* line;
  } cases[] = {
      {7, "Time error for 7 milliseconds\n"},
      {1, "Time error for 1 milliseconds\n"},
      {4000, "Time error for 4000 milliseconds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behind);
    clock_ = ScriptedClock();
    start(state_for(0, 5));
    at(kTick);
    at(kTick);
    ::testing::internal::CaptureStdout();
    const std::int64_t earlier = at(kTick - c.behind);
    const std::string warning = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(warning, c.line);
    EXPECT_EQ(earlier, id(kTick - c.behind, 5));
    EXPECT_EQ(state().last_tick, kTick - c.behind);
    // Within that same millisecond the earlier tick simply goes on.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(at(kTick - c.behind), id(kTick - c.behind, 6));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

// A clock far behind, even before the base time: the tick is negative, the
// difference prints whole in plain digits, and the identifier still goes out.
TEST_F(SnowWorkerM2Test, ClockFarBehindPrintsTheWholeDifference) {
  start(state_for(0, 0));
  at(kTick);
  ::testing::internal::CaptureStdout();
  const std::int64_t earlier = at(-1000000000000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Time error for 1000000005000 milliseconds\n");
  EXPECT_EQ(earlier,
            static_cast<std::int64_t>(static_cast<std::uint64_t>(-1000000000000) << 12) | 64);
}

TEST_F(SnowWorkerM2Test, ForwardJumpOfAnySizeStartsANewTick) {
  start(state_for(0, 3));
  const std::int64_t ticks[] = {kTick, kTick + 1, kTick + 1000, std::int64_t{1} << 40};
  ::testing::internal::CaptureStdout();
  for (std::int64_t tick : ticks) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(at(tick), id(tick, 3));
    EXPECT_EQ(at(tick), id(tick, 4));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The tick sits directly above the sequence bits when the record gave no
// worker-id bits, although the state's own field reads 6.
TEST_F(SnowWorkerM2Test, ComposesWithTheTickShiftOfTheRecord) {
  BenchOptions options;
  options.base_time = kBase;
  options.worker_id = 0;
  options.workerid_bitlength = 0;
  options.seq_bitlength = 6;
  options.min_seq_number = 2;
  start(make_sf_m1_state(options));
  EXPECT_EQ(at(kTick), (kTick << 6) | 2);
}

}  // namespace
}  // namespace nuvgen
