// make_sf_m1 and the generator facade of idgen_bench, on a scripted clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "idgen_bench_options.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/core/snow_worker_m2.h"
#include "nuvgen/gen/default_id_generator.h"
#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::id;
using testing::ScriptedBenchPolicy;
using testing::ScriptedClock;
using Generator = BasicIdGenerator<ScriptedBenchPolicy>;
using State = WorkerState<std::uint16_t>;

// A reading of kBase + n is tick n, so an expected id(n, seq) can be set directly against the
// reading that led to it.
constexpr std::int64_t kBase = kDefaultBaseTime;
constexpr std::int64_t kTick = 5000;
// What the facade's base-time rule reads while the generator is built.
constexpr std::int64_t kBuildReading = kBase + kTick - 10;

// idgen_bench's own record.
BenchOptions program_record() { return idgen_bench_options(); }

// Nothing but the method differs from the program's record, so generators built from two of these
// differ only in the worker that the method selects.
BenchOptions with_method(std::uint16_t method) {
  BenchOptions options = program_record();
  options.method = method;
  return options;
}

// The program's record as make_sf_m1 leaves it.
State program_state() { return testing::six_six_state<std::uint16_t>(kBase, 0); }

// Each case changes the program's record and makes the matching change to the expected state.
// Whole states are compared, so a case also proves that the fields it leaves alone keep the
// program's values. No rule check runs here: base time 0 and 0 sequence bits, which
// facade_rules::check rejects, still give a state.
TEST(MakeSfM1State, FillsDefaultsOfItsOwn) {
  const struct {
    const char* name;
    void (*change)(BenchOptions&);
    void (*expect)(State&);
  } cases[] = {
      {"program record", [](BenchOptions&) {}, [](State&) {}},
      {"base time 0 is the default base time", [](BenchOptions& o) { o.base_time = 0; },
       [](State&) {}},
      {"other base times are kept", [](BenchOptions& o) { o.base_time = 1600000000000; },
       [](State& s) { s.base_time = 1600000000000; }},
      {"no worker id bits: the record reads 6, the tick sits on the sequence",
       [](BenchOptions& o) {
         o.workerid_bitlength = 0;
         o.worker_id = 0;
       },
       [](State& s) {
         s.worker_id = 0;
         // The shift adds the bit lengths as the options give them, 0 + 6, and not the 6 + 6 that
         // the state's own fields would suggest.
         s.tick_shift = 6;
       }},
      {"no sequence bits: the record reads 6, the tick sits on the worker id",
       [](BenchOptions& o) {
         o.workerid_bitlength = 10;
         o.seq_bitlength = 0;
         o.max_seq_number = 17;
       },
       [](State& s) {
         s.workerid_bitlength = 10;
         // An explicit limit is taken as it is, even with 0 sequence bits. 17 is neither 0 nor 63,
         // so a derived value would show.
         s.max_seq_number = 17;
         s.tick_shift = 10;
       }},
      {"no sequence bits and max sequence 0: all ones of the record's 0 bits",
       [](BenchOptions& o) {
         o.workerid_bitlength = 10;
         o.seq_bitlength = 0;
       },
       [](State& s) {
         s.workerid_bitlength = 10;
         // The limit comes from the given 0 bits, (1 << 0) - 1 = 0, although the state's
         // seq_bitlength reads 6, which would give 63.
         s.max_seq_number = 0;
         s.tick_shift = 10;
       }},
      {"max sequence 0 is all ones of the sequence bits",
       [](BenchOptions& o) {
         o.workerid_bitlength = 1;
         o.seq_bitlength = 21;
       },
       [](State& s) {
         s.workerid_bitlength = 1;
         s.seq_bitlength = 21;
         // (1 << 21) - 1 = 2097151, and the tick sits above 1 + 21 = 22 bits, the whole bit
         // budget.
         s.max_seq_number = 2097151;
         s.tick_shift = 22;
       }},
      {"two sequence bits: all ones is 3", [](BenchOptions& o) { o.seq_bitlength = 2; },
       [](State& s) {
         s.seq_bitlength = 2;
         s.max_seq_number = 3;
         s.tick_shift = 8;
       }},
      {"explicit bounds are kept, next_seq starts at the minimum",
       [](BenchOptions& o) {
         o.max_seq_number = 40;
         o.min_seq_number = 9;
         o.worker_id = 33;
       },
       [](State& s) {
         s.max_seq_number = 40;
         s.min_seq_number = 9;
         // The starting value has to move with the minimum; left at 0, the first identifier would
         // fall below it.
         s.next_seq = 9;
         s.worker_id = 33;
       }},
      {"drift budget 0 stays 0", [](BenchOptions& o) { o.max_drift_ticks = 0; },
       [](State& s) { s.max_drift_ticks = 0; }},
      {"drift budget is kept", [](BenchOptions& o) { o.max_drift_ticks = 7; },
       [](State& s) { s.max_drift_ticks = 7; }},
      {"method plays no part", [](BenchOptions& o) { o.method = 2; }, [](State&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchOptions options = program_record();
    c.change(options);
    State expected = program_state();
    c.expect(expected);
    EXPECT_EQ(make_sf_m1_state(options), expected);
  }
}

TEST(MakeSfM1, BuildsTheWorkerWithoutReadingTheClock) {
  ScriptedClock clock;
  BenchOptions options = program_record();
  // A minimum other than the program's 0 shows that the options reach the worker: the first
  // identifier must carry sequence 4.
  options.min_seq_number = 4;
  const std::unique_ptr<ISnowWorker> worker = make_sf_m1<ScriptedBenchPolicy>(options, clock);
  // Checked before a reading is scripted: building must neither read nor sleep, which leaves the
  // first reading to next_id.
  EXPECT_EQ(clock.reads(), 0);
  EXPECT_TRUE(clock.sleeps().empty());
  // The state is reached through the concrete wrapper. The cast gives null for another worker
  // type, and the ASSERT then ends the test before the pointer is used.
  const auto* built = dynamic_cast<SnowWorkerOf<SnowWorkerM1<ScriptedBenchPolicy>>*>(worker.get());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->worker().state(), make_sf_m1_state(options));
  clock.then({kBase + kTick});
  EXPECT_EQ(worker->next_id(), id(kTick, 4));
}

// Readings for a run that fills a tick, drifts onto the next, is overtaken by
// the clock and then sees the clock go back.
std::vector<std::int64_t> drift_and_rollback_readings() {
  std::vector<std::int64_t> readings(65, kBase + kTick);  // 64 fill the tick, the 65th drifts
  readings.push_back(kBase + kTick + 1);                  // equal to the borrowed tick
  readings.push_back(kBase + kTick - 10);                 // behind, while drifting
  readings.push_back(kBase + kTick + 5);                  // past: the episode ends
  readings.push_back(kBase + kTick + 2);                  // behind: rollback
  readings.push_back(kBase + kTick + 2);
  readings.push_back(kBase + kTick + 5);  // back: the tick goes on
  // 65 + 6 = 71 readings, one for each entry of drift_and_rollback_ids. A reading added here needs
  // its identifier there, at the same position.
  return readings;
}

// The drift-tolerant worker's answer to those readings.
std::vector<std::int64_t> drift_and_rollback_ids() {
  std::vector<std::int64_t> ids;
  for (std::int64_t seq = 0; seq <= 63; ++seq) ids.push_back(id(kTick, seq));
  // The 65th call finds sequence 63 used up and borrows the next tick instead of waiting. The two
  // calls after it stay on that tick, even for the reading that lies behind, and count on to 1 and
  // 2.
  ids.push_back(id(kTick + 1, 0));
  ids.push_back(id(kTick + 1, 1));
  ids.push_back(id(kTick + 1, 2));
  // The reading has passed the borrowed tick kTick + 1, so the worker goes back to the clock's
  // tick and starts the sequence afresh.
  ids.push_back(id(kTick + 5, 0));
  // Rollback identifiers do not use the reading kTick + 2. They count down from the last tick, 5 -
  // 1 = 4 and then 3, both with sequence 1.
  ids.push_back(id(kTick + 4, 1));
  ids.push_back(id(kTick + 3, 1));
  // The rollback left the last tick and its sequence alone, so the clock's return to kTick + 5
  // goes on after sequence 0 with 1.
  ids.push_back(id(kTick + 5, 1));
  return ids;
}

// Scripts one reading, then asks for one identifier, in step. This fits only calls that take a
// single reading; a call that waits for the next tick needs all its readings queued beforehand, as
// in the classic worker's test below.
std::vector<std::int64_t> draw(Generator& generator, ScriptedClock& clock,
                               const std::vector<std::int64_t>& readings) {
  std::vector<std::int64_t> ids;
  for (std::int64_t reading : readings) {
    clock.then({reading});
    ids.push_back(generator.new_long());
  }
  return ids;
}

TEST(DefaultIdGenerator, MethodsOtherThanTwoUseTheDriftTolerantWorker) {
  const std::uint16_t methods[] = {1, 0, 3, 65535};
  for (std::uint16_t method : methods) {
    SCOPED_TRACE(method);
    ScriptedClock clock;
    // The constructor reads the clock once for the base-time rule, so this reading must be queued
    // before the generator is built.
    clock.then({kBuildReading});
    Generator generator(with_method(method), clock);
    ::testing::internal::CaptureStdout();
    const std::vector<std::int64_t> ids = draw(generator, clock, drift_and_rollback_readings());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no warning, no report
    EXPECT_EQ(ids, drift_and_rollback_ids());
    // Nothing left over means that the build took one reading and the 71 identifiers one each,
    // drifting and rollback calls included.
    EXPECT_EQ(clock.unread(), 0u);
  }
}

TEST(DefaultIdGenerator, MethodTwoUsesTheClassicWorkerWithTheResolvedMask) {
  // With minimum 0 the tick holds 64 identifiers, with minimum 3 it holds 61.
  const struct { std::int32_t min_seq; } cases[] = {{0}, {3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_seq);
    ScriptedClock clock;
    clock.then({kBuildReading});
    BenchOptions options = with_method(2);
    options.min_seq_number = c.min_seq;
    Generator generator(options, clock);
    // The first identifier carries the minimum; 0 in the record masks with
    // 63, so the tick carries min..63 and the call after that waits.
    for (std::int64_t seq = c.min_seq; seq <= 63; ++seq) {
      clock.then({kBase + kTick});
      ASSERT_EQ(generator.new_long(), id(kTick, seq));
    }
    // One call takes all three: the first shows the tick with its sequence used up, the second the
    // same tick during the wait, the third the next tick, which ends the wait.
    clock.then({kBase + kTick, kBase + kTick, kBase + kTick + 1});
    EXPECT_EQ(generator.new_long(), id(kTick + 1, c.min_seq));
    EXPECT_EQ(clock.unread(), 0u);
  }
}

// new_long hands out each worker's identifiers unchanged, and whatever the
// worker writes: for the same readings the drift-tolerant worker issues a
// rollback identifier where the classic one warns and goes back in time.
TEST(DefaultIdGenerator, NewLongReturnsTheWorkersIdentifiers) {
  // The fifth reading lies (kTick + 1) - (kTick - 7) = 8 ms behind the last tick. The
  // drift-tolerant worker counts down from that tick, to kTick and kTick - 1. The classic one
  // adopts the reading as its tick and warns; for the sixth reading the clock is no longer behind,
  // so it goes on to sequence 1 without a second warning.
  const std::vector<std::int64_t> readings = {
      kBase + kTick,     kBase + kTick,     kBase + kTick + 1, kBase + kTick + 1,
      kBase + kTick - 7, kBase + kTick - 7, kBase + kTick + 3, kBase + kTick + 900};
  const struct {
    std::uint16_t method;
    std::vector<std::int64_t> ids;
    std::string output;
  } cases[] = {
      {1,
       {id(kTick, 0), id(kTick, 1), id(kTick + 1, 0), id(kTick + 1, 1), id(kTick, 1),
        id(kTick - 1, 1), id(kTick + 3, 0), id(kTick + 900, 0)},
       ""},
      {2,
       {id(kTick, 0), id(kTick, 1), id(kTick + 1, 0), id(kTick + 1, 1), id(kTick - 7, 0),
        id(kTick - 7, 1), id(kTick + 3, 0), id(kTick + 900, 0)},
       "Time error for 8 milliseconds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedClock clock;
    clock.then({kBuildReading});
    Generator generator(with_method(c.method), clock);
    ::testing::internal::CaptureStdout();
    // The capture starts after construction, so the output compared is just what the new_long
    // calls write.
    EXPECT_EQ(draw(generator, clock, readings), c.ids);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
  }
}

TEST(DefaultIdGenerator, GeneratorsFromEqualOptionsAreIndependent) {
  const std::uint16_t methods[] = {1, 2};
  for (std::uint16_t method : methods) {
    SCOPED_TRACE(method);
    ScriptedClock first_clock;
    ScriptedClock second_clock;
    first_clock.then({kBuildReading});
    second_clock.then({kBuildReading});
    Generator first(with_method(method), first_clock);
    Generator second(with_method(method), second_clock);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(draw(first, first_clock, {kBase + kTick, kBase + kTick, kBase + kTick}),
              (std::vector<std::int64_t>{id(kTick, 0), id(kTick, 1), id(kTick, 2)}));
    // The second has its own sequence...
    EXPECT_EQ(draw(second, second_clock, {kBase + kTick}), std::vector<std::int64_t>{id(kTick, 0)});
    // ...and its own last tick: after the first moved on, the second's tick
    // is still the earlier one, so neither sees a clock behind.
    EXPECT_EQ(draw(first, first_clock, {kBase + kTick + 5}),
              std::vector<std::int64_t>{id(kTick + 5, 0)});
    EXPECT_EQ(draw(second, second_clock, {kBase + kTick}), std::vector<std::int64_t>{id(kTick, 1)});
    // This catches a shared last tick for method 2, whose worker would print a time error. For
    // method 1 it would show in the identifier above instead, as kTick + 4 with sequence 1.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
}  // namespace nuvgen
