#include "nuvgen/core/snow_worker_m1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::id;
using testing::ScriptedBenchPolicy;
using testing::ScriptedClock;
using testing::ScriptedLibraryPolicy;
using Worker = SnowWorkerM1<ScriptedLibraryPolicy>;

constexpr std::int64_t kBase = 1000;
constexpr std::int64_t kTick = 5000;  // the tick most tests start on

// The library's default layout: worker id 1, 6 + 6 bits, sequence 5..63.
Worker::State default_state() { return testing::six_six_state<std::uint32_t>(kBase, 5); }

class SnowWorkerM1Test : public ::testing::Test {
 protected:
  void start(const Worker::State& state) { worker_.emplace(state, clock_); }
  // Draws one identifier with the clock reading `tick` (after the base time).
  std::int64_t at(std::int64_t tick) {
    clock_.then({kBase + tick});
    return worker_->next_id();
  }
  // Fills the tick `tick` from a fresh start: sequence 5..63.
  void fill_tick(std::int64_t tick) {
    for (std::int64_t seq = 5; seq <= 63; ++seq) ASSERT_EQ(at(tick), id(tick, seq));
  }
  const Worker::State& state() const { return worker_->state(); }

  ScriptedClock clock_;
  std::optional<Worker> worker_;
};

TEST_F(SnowWorkerM1Test, FirstCallOpensTheCurrentTick) {
  start(default_state());
  EXPECT_EQ(at(kTick), id(kTick, 5));
  EXPECT_EQ(state().last_tick, kTick);
  EXPECT_EQ(state().next_seq, 6u);
  EXPECT_EQ(at(kTick + 3), id(kTick + 3, 5));
}

TEST_F(SnowWorkerM1Test, UsedUpTickBeginsADriftEpisode) {
  Worker::State s = default_state();
  s.drift_episodes = 41;
  start(s);
  fill_tick(kTick);
  EXPECT_EQ(at(kTick), id(kTick + 1, 5));
  EXPECT_TRUE(state().drifting);
  EXPECT_EQ(state().last_tick, kTick + 1);
  EXPECT_EQ(state().drift_ticks, 1u);
  EXPECT_EQ(state().drift_ids, 1u);
  EXPECT_EQ(state().drift_episodes, 42u);
  EXPECT_EQ(state().next_seq, 6u);
}

TEST_F(SnowWorkerM1Test, DriftGoesOnWhileTheClockIsNotPastTheBorrowedTick) {
  start(default_state());
  fill_tick(kTick);
  at(kTick);                                    // borrows kTick + 1
  EXPECT_EQ(at(kTick + 1), id(kTick + 1, 6));   // equal to last tick: goes on
  EXPECT_EQ(at(kTick - 30), id(kTick + 1, 7));  // clock behind: no rollback while drifting
  EXPECT_TRUE(state().drifting);
  EXPECT_EQ(state().drift_ids, 3u);
  EXPECT_EQ(state().rollback_slot, 0);
  EXPECT_EQ(at(kTick + 2), id(kTick + 2, 5));  // passed: the episode ends
  EXPECT_FALSE(state().drifting);
  EXPECT_EQ(state().drift_ticks, 0u);
  EXPECT_EQ(state().drift_ids, 0u);
  EXPECT_EQ(state().next_seq, 6u);
}

TEST_F(SnowWorkerM1Test, DriftBorrowsTickAfterTick) {
  start(default_state());
  fill_tick(kTick);
  for (std::int64_t borrowed = 1; borrowed <= 3; ++borrowed) {
    for (std::int64_t seq = 5; seq <= 63; ++seq) {
      ASSERT_EQ(at(kTick), id(kTick + borrowed, seq));
    }
    EXPECT_EQ(state().drift_ticks, static_cast<std::uint32_t>(borrowed));
  }
  EXPECT_EQ(state().drift_ids, 3u * 59u);
  EXPECT_EQ(at(kTick), id(kTick + 4, 5));
  EXPECT_EQ(state().drift_ticks, 4u);
}

// Once the budget is spent the worker waits for the clock, even though the
// last borrowed tick still has sequence values left, and it reads the clock
// again rather than trusting the first reading.
TEST_F(SnowWorkerM1Test, SpentBudgetWaitsForTheClockBeforeLookingAtTheSequence) {
  Worker::State s = default_state();
  s.max_drift_ticks = 1;
  start(s);
  fill_tick(kTick);
  at(kTick);  // borrows kTick + 1: the budget of one tick is spent
  const int reads_before = clock_.reads();
  clock_.then({kBase + kTick, kBase + kTick, kBase + kTick + 1, kBase + kTick + 2});
  EXPECT_EQ(worker_->next_id(), id(kTick + 2, 5));
  EXPECT_EQ(clock_.reads() - reads_before, 4);
  EXPECT_FALSE(state().drifting);
  EXPECT_EQ(state().last_tick, kTick + 2);
  EXPECT_EQ(state().next_seq, 6u);
}

// With the budget spent, a first reading past the borrowed tick ends the
// episode at once; a reading equal to it does not, and the wait makes a fresh
// reading.
TEST_F(SnowWorkerM1Test, SpentBudgetWaitsOnlyWhileTheClockIsNotPastTheBorrowedTick) {
  const struct {
    const char* name;
    std::int64_t first_reading;  // ticks after kTick; the borrowed tick is kTick + 1
    std::int64_t issued_on;
    std::size_t readings_left;  // of the two scripted
  } cases[] = {
      {"first reading past the borrowed tick: no wait", 2, 2, 1},
      {"first reading equal to the borrowed tick: the wait reads again", 1, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = ScriptedClock();
    Worker::State s = default_state();
    s.max_drift_ticks = 1;
    start(s);
    fill_tick(kTick);
    at(kTick);  // borrows kTick + 1: the budget of one tick is spent
    clock_.then({kBase + kTick + c.first_reading, kBase + kTick + 5});
    EXPECT_EQ(worker_->next_id(), id(kTick + c.issued_on, 5));
    EXPECT_EQ(clock_.unread(), c.readings_left);
    EXPECT_FALSE(state().drifting);
  }
}

// Drift puts the last tick at most `max_drift_ticks` (at least one) ahead of
// the clock, so a reading further behind is the clock set back: the episode
// ends and a rollback id goes out, exactly as without drift.
TEST_F(SnowWorkerM1Test, DriftEndsWhenTheClockStepsBackFurtherThanTheBudget) {
  const struct {
    const char* name;
    std::uint32_t max_drift_ticks;
    std::uint32_t borrowed;  // ticks borrowed before the reading
    std::int64_t behind;     // how far the reading lies behind the last tick
    bool rollback;
  } cases[] = {
      {"within the budget drift goes on", 2000, 1, 2000, false},
      {"beyond the budget", 2000, 1, 2001, true},
      {"one day back", 2000, 3, 86400000, true},
      {"budget spent, within its reach: waits", 2, 2, 2, false},
      {"budget spent, beyond its reach", 2, 2, 3, true},
      {"no budget reaches one tick: waits", 0, 1, 1, false},
      {"no budget, two ticks back", 0, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker::State s = default_state();
    s.max_drift_ticks = c.max_drift_ticks;
    s.drift_episodes = 10001;
    start(s);
    fill_tick(kTick);
    // Borrows `borrowed` ticks and leaves the last one with one id on it.
    for (std::uint32_t i = 0; i < 59 * (c.borrowed - 1) + 1; ++i) at(kTick);
    ASSERT_EQ(state().drift_ticks, c.borrowed);
    const std::int64_t last = state().last_tick;
    const bool spent = c.borrowed >= std::max<std::uint32_t>(c.max_drift_ticks, 1);
    // A wait ends at the first reading past the last tick.
    clock_.then({kBase + last - c.behind});
    if (spent && !c.rollback) clock_.then({kBase + last + 1});
    const std::int64_t next = worker_->next_id();
    if (c.rollback) {
      EXPECT_EQ(next, id(last - 1, 1));
      EXPECT_FALSE(state().drifting);
      EXPECT_EQ(state().drift_ticks, 0u);
      EXPECT_EQ(state().drift_ids, 0u);
      EXPECT_EQ(state().drift_episodes, 0u);
      EXPECT_EQ(state().last_tick, last);
    } else if (spent) {
      EXPECT_EQ(next, id(last + 1, 5));
    } else {
      EXPECT_EQ(next, id(last, 6));
      EXPECT_TRUE(state().drifting);
    }
    EXPECT_EQ(clock_.unread(), 0u);
  }
}

// The clock set back while the worker waits out a spent budget: the wait
// ends at that reading rather than lasting as long as the step.
TEST_F(SnowWorkerM1Test, StepBackDuringTheWaitForTheClockEndsTheWait) {
  Worker::State s = default_state();
  s.max_drift_ticks = 1;
  start(s);
  fill_tick(kTick);
  at(kTick);  // borrows kTick + 1: the budget is spent
  clock_.then({kBase + kTick, kBase + kTick + 1, kBase + kTick - 3600000});
  EXPECT_EQ(worker_->next_id(), id(kTick, 1));
  EXPECT_FALSE(state().drifting);
  EXPECT_EQ(clock_.unread(), 0u);
  EXPECT_EQ(at(kTick - 3599999), id(kTick - 1, 1));
}

TEST_F(SnowWorkerM1Test, DriftEpisodesResetOnlyAboveTenThousand) {
  // An episode that begins with the counter at N raises it to N + 1, and
  // its end sets it back to 0 when N + 1 is above 10000.
  const struct {
    std::uint32_t before_episode;
    std::uint32_t after_end;
  } cases[] = {{9998, 9999}, {9999, 10000}, {10000, 0}, {10001, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_episode);
    Worker::State s = default_state();
    s.drift_episodes = c.before_episode;
    start(s);
    fill_tick(kTick);
    at(kTick);
    EXPECT_EQ(state().drift_episodes, c.before_episode + 1);
    at(kTick + 2);
    EXPECT_EQ(state().drift_episodes, c.after_end);
  }
}

TEST_F(SnowWorkerM1Test, EpisodeEndingAtExactlyTenThousandKeepsTheCount) {
  Worker::State s = default_state();
  s.drifting = true;
  s.drift_ticks = 1;
  s.drift_ids = 1;
  s.last_tick = kTick;
  s.drift_episodes = 10000;
  start(s);
  at(kTick + 1);
  EXPECT_EQ(state().drift_episodes, 10000u);
}

TEST_F(SnowWorkerM1Test, ClockBehindIssuesRollbackIdentifiersBelowTheLastTick) {
  start(default_state());
  at(kTick);
  at(kTick);  // next_seq is now 7
  EXPECT_EQ(at(kTick - 7), id(kTick - 1, 1));
  EXPECT_EQ(at(kTick - 7), id(kTick - 2, 1));
  EXPECT_EQ(at(kTick - 6), id(kTick - 3, 1));
  EXPECT_EQ(state().last_tick, kTick);
  EXPECT_EQ(state().next_seq, 7u);
  // Back at the last tick: the tick goes on where it stopped.
  EXPECT_EQ(at(kTick), id(kTick, 7));
  EXPECT_EQ(state().rollback_tick, 0);
  // The next run uses the next slot, from the top again.
  EXPECT_EQ(at(kTick - 1), id(kTick - 1, 2));
}

// Each run starts below the last tick; once a slot comes round again, its
// run skips the tick that the slot's first run took.
TEST_F(SnowWorkerM1Test, RollbackSlotsCycleOneToFour) {
  start(default_state());
  at(kTick);
  const struct {
    int slot;
    std::int64_t tick;
  } expected[] = {{1, kTick - 1}, {2, kTick - 1}, {3, kTick - 1},
                  {4, kTick - 1}, {1, kTick - 2}, {2, kTick - 2}};
  for (const auto& e : expected) {
    EXPECT_EQ(at(kTick - 2), id(e.tick, e.slot));
    at(kTick);  // ends the run
  }
}

TEST_F(SnowWorkerM1Test, RollbackRunGoesOnBelowTheTicksItsSlotCoveredBefore) {
  start(default_state());
  at(kTick);
  for (std::int64_t tick = kTick - 1; tick >= kTick - 3; --tick) EXPECT_EQ(at(0), id(tick, 1));
  for (int slot = 2; slot <= 4; ++slot) {
    at(kTick);  // ends the run
    EXPECT_EQ(at(0), id(kTick - 1, slot));
  }
  at(kTick + 2);  // a new last tick, two above the first run's start
  // Slot 1 again: down to the first run's range, then below it.
  const std::int64_t ticks[] = {kTick + 1, kTick, kTick - 4, kTick - 5};
  for (std::int64_t tick : ticks) EXPECT_EQ(at(0), id(tick, 1));
}

// Runs of many lengths, with the last tick moving on between some of them:
// no rollback id is ever issued twice.
TEST_F(SnowWorkerM1Test, RollbackIdsNeverRepeatOverManyRuns) {
  start(default_state());
  at(kTick);
  std::set<std::int64_t> issued;
  std::int64_t last = kTick;
  for (int run = 0; run < 60; ++run) {
    const int length = 1 + (run * 7) % 5;
    for (int i = 0; i < length; ++i) {
      const std::int64_t rollback = at(last - 1 - run % 3);
      EXPECT_TRUE(issued.insert(rollback).second) << "run " << run << " repeated " << rollback;
      EXPECT_GE(rollback & 63, 1) << rollback;
      EXPECT_LE(rollback & 63, 4) << rollback;
    }
    last += run % 2;
    at(last);  // ends the run, on a new last tick every other time
  }
}

// With the last tick at 3 each slot has the ticks 2 and 1. Once all four
// slots have used them, no id below the last tick is left: the worker waits
// for the clock to come back and goes on with the ordinary sequence.
TEST_F(SnowWorkerM1Test, RollbackWithNoTickLeftWaitsForTheClock) {
  Worker::State s = default_state();
  s.last_tick = 3;
  s.next_seq = 9;
  start(s);
  for (int slot = 1; slot <= 4; ++slot) {
    EXPECT_EQ(at(1), id(2, slot));
    EXPECT_EQ(at(1), id(1, slot));
  }
  const int reads_before = clock_.reads();
  clock_.then({kBase + 1, kBase + 2, kBase + 0, kBase + 3});
  EXPECT_EQ(worker_->next_id(), id(3, 9));
  EXPECT_EQ(clock_.reads() - reads_before, 4);
  EXPECT_EQ(state().rollback_tick, 0);
  // Still nothing left below the last tick.
  clock_.then({kBase + 2, kBase + 4});
  EXPECT_EQ(worker_->next_id(), id(4, 5));
}

TEST_F(SnowWorkerM1Test, RollbackRunRestartsWhenItReachesTickZero) {
  Worker::State s = default_state();
  s.last_tick = 3;
  s.next_seq = 9;
  start(s);
  EXPECT_EQ(at(1), id(2, 1));
  EXPECT_EQ(at(1), id(1, 1));
  EXPECT_EQ(at(1), id(2, 2));
  EXPECT_EQ(at(0), id(1, 2));
  EXPECT_EQ(at(0), id(2, 3));
}

// Part of no configuration the library accepts, but the rule set allows it:
// every identifier then takes a tick of its own.
TEST_F(SnowWorkerM1Test, MinSequenceAboveMaxSequenceGivesEveryIdentifierItsOwnTick) {
  Worker::State s = default_state();
  s.min_seq_number = 20;
  s.next_seq = 20;
  s.max_seq_number = 10;
  s.max_drift_ticks = 3;
  start(s);
  EXPECT_EQ(at(kTick), id(kTick, 20));
  EXPECT_EQ(at(kTick), id(kTick + 1, 20));
  EXPECT_TRUE(state().drifting);
  EXPECT_EQ(at(kTick), id(kTick + 2, 20));
  EXPECT_EQ(at(kTick), id(kTick + 3, 20));
  EXPECT_EQ(state().drift_ticks, 3u);
  clock_.then({kBase + kTick, kBase + kTick + 4});  // budget spent: waits
  EXPECT_EQ(worker_->next_id(), id(kTick + 4, 20));
}

// A record like the library's default one, without the pause.
LibraryOptions reconfiguration(std::uint32_t worker_id, std::uint32_t min_seq,
                               std::uint32_t max_seq = 0) {
  LibraryOptions options;
  options.method = 0;
  options.worker_id = worker_id;
  options.workerid_bitlength = 6;
  options.seq_bitlength = 6;
  options.min_seq_number = min_seq;
  options.max_seq_number = max_seq;
  return options;
}

TEST_F(SnowWorkerM1Test, SetOptionsWhileDriftingKeepsTheEpisode) {
  start(default_state());
  fill_tick(kTick);
  at(kTick);  // drifting on kTick + 1
  worker_->set_options(reconfiguration(2, 30));
  EXPECT_TRUE(state().drifting);
  EXPECT_EQ(state().last_tick, kTick + 1);
  EXPECT_EQ(state().drift_ticks, 1u);
  // The default base time now applies; the reading is compared with the
  // last tick issued under the old options, which counts as used up.
  clock_.then({kDefaultBaseTime + kTick});
  EXPECT_EQ(worker_->next_id(), (kTick + 2) * 4096 + 2 * 64 + 30);
  EXPECT_TRUE(state().drifting);
  EXPECT_EQ(state().drift_ticks, 2u);
}

// The ids already on the last tick may carry any of the new sequence values,
// so after a reconfiguration the next id goes to a later tick by the usual
// rules, drifting or not, and never back onto the last tick.
TEST_F(SnowWorkerM1Test, ReconfigurationLeavesTheLastTickUsedUp) {
  const struct {
    const char* name;
    std::int64_t ids_before;  // drawn on kTick before the reconfiguration
    std::uint32_t min_seq;
    std::uint32_t max_seq;
    std::int64_t reading;  // tick of the clock at the next call
    std::int64_t expected_tick;
    std::uint32_t expected_seq;
    bool drifting_after;
  } cases[] = {
      {"same millisecond borrows the next tick", 2, 5, 0, kTick, kTick + 1, 5, true},
      {"a later millisecond opens it", 2, 5, 0, kTick + 1, kTick + 1, 5, false},
      {"a wider minimum changes nothing", 2, 40, 0, kTick, kTick + 1, 40, true},
      {"ahead of the clock borrows past the borrowed tick", 60, 5, 0, kTick - 20, kTick + 2, 5,
       true},
      {"minimum above the maximum", 2, 20, 10, kTick, kTick + 1, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(default_state());
    for (std::int64_t i = 0; i < c.ids_before; ++i) at(kTick);
    worker_->set_options(reconfiguration(1, c.min_seq, c.max_seq));
    clock_.then({kDefaultBaseTime + c.reading});
    EXPECT_EQ(worker_->next_id(), c.expected_tick * 4096 + 64 + c.expected_seq);
    EXPECT_EQ(state().drifting, c.drifting_after);
  }
}

// A change of worker id within the layout keeps the ticks that each slot's
// rollback runs covered, so a later run of a slot goes on below them.
TEST_F(SnowWorkerM1Test, ReconfigurationThatKeepsTheLayoutKeepsTheRollbackRanges) {
  start(default_state());
  at(kTick);
  for (std::int64_t tick = kTick - 1; tick >= kTick - 3; --tick) EXPECT_EQ(at(0), id(tick, 1));
  worker_->set_options(reconfiguration(2, 5));
  const auto at_worker_2 = [&](std::int64_t tick) {
    clock_.then({kDefaultBaseTime + tick});
    return worker_->next_id();
  };
  const auto worker_2 = [](std::int64_t tick, std::int64_t seq) { return id(tick, seq) + 64; };
  EXPECT_EQ(at_worker_2(kTick), worker_2(kTick + 1, 5));  // the last tick is used up
  EXPECT_EQ(at_worker_2(kTick + 2), worker_2(kTick + 2, 5));
  for (int slot = 2; slot <= 4; ++slot) {
    EXPECT_EQ(at_worker_2(0), worker_2(kTick + 1, slot));
    EXPECT_EQ(at_worker_2(kTick + 2), worker_2(kTick + 2, 4 + slot));
  }
  const std::int64_t slot_1_ticks[] = {kTick + 1, kTick, kTick - 4, kTick - 5};
  for (std::int64_t tick : slot_1_ticks) EXPECT_EQ(at_worker_2(0), worker_2(tick, 1));
}

// One phase of a run: the worker takes a layout (the first phase builds it),
// then draws `ids` identifiers with the clock stopped `clock_offset` ms from
// the run's start.
struct LayoutPhase {
  std::uint8_t workerid_bitlength;
  std::uint8_t seq_bitlength;
  std::uint32_t worker_id;
  std::int64_t clock_offset;
  int ids;
};

LibraryOptions layout_options(const LayoutPhase& phase, std::int64_t base_time) {
  LibraryOptions options = reconfiguration(phase.worker_id, 5);
  options.workerid_bitlength = phase.workerid_bitlength;
  options.seq_bitlength = phase.seq_bitlength;
  options.base_time = base_time;
  return options;
}

// Runs the phases on one worker, the clock stopped at `start` plus each
// phase's offset, and returns every identifier in the order drawn.
std::vector<std::int64_t> run_layout_phases(const std::vector<LayoutPhase>& phases,
                                            std::int64_t base_time, std::int64_t start) {
  ScriptedClock clock;
  std::optional<Worker> worker;
  std::vector<std::int64_t> ids;
  for (const LayoutPhase& phase : phases) {
    clock.then({start});  // read by the base-time rule when a base time is given
    if (worker) {
      worker->set_options(layout_options(phase, base_time));
    } else {
      worker.emplace(layout_options(phase, base_time), clock);
    }
    while (clock.unread() > 0) clock.now_ms();
    clock.hold_at(start + phase.clock_offset);
    for (int i = 0; i < phase.ids; ++i) ids.push_back(worker->next_id());
  }
  return ids;
}

std::vector<std::int64_t> repeated_ids(const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> seen;
  std::vector<std::int64_t> repeated;
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) repeated.push_back(id);
  }
  return repeated;
}

// Layouts whose bit lengths have the same sum share the low bits of an id, so
// a rollback id of the new layout (worker part and slot 1..4) has the value of
// an ordinary id that the old layout issued on the same tick; a change of the
// sum shifts the ticks, so one layout's ticks cover another's ids. Whatever
// the layouts, no id may be issued twice.
TEST(SnowWorkerM1Layouts, NoIdRepeatsAcrossChangesOfLayoutAndStepsBack) {
  constexpr std::int64_t kStart = 1797811200000;
  constexpr std::int64_t kNearStart = kStart - 10;  // a base time 10 ticks back
  const struct {
    const char* name;
    std::int64_t base_time;  // 0: the default
    std::vector<LayoutPhase> phases;
  } cases[] = {
      {"5+7, then 6+6 with worker 3, 3 s back", 0, {{5, 7, 1, 0, 2000}, {6, 6, 3, -3000, 200}}},
      {"6+6 with worker 0, then 7+5, 3 s back", 0, {{6, 6, 0, 0, 2000}, {7, 5, 1, -3000, 200}}},
      {"4+8, then 6+6 with worker 5, 3 s back", 0, {{4, 8, 1, 0, 2000}, {6, 6, 5, -3000, 200}}},
      {"3+9, then 6+6 with worker 9, 3 s back", 0, {{3, 9, 1, 0, 2000}, {6, 6, 9, -3000, 200}}},
      {"sum down: 6+6, then 5+6 on the same clock",
       kNearStart,
       {{6, 6, 1, 0, 1200}, {5, 6, 1, 0, 600}}},
      {"sum up: 3+9, then 6+7 with worker 5, 3 s back",
       kNearStart,
       {{3, 9, 1, 0, 5070}, {6, 7, 5, -3000, 40}}},
      {"6+6, 5+7 a second later, back to 6+6 with worker 3, 3 s back",
       0,
       {{6, 6, 1, 0, 600}, {5, 7, 1, 1000, 600}, {6, 6, 3, -3000, 1300}}},
      // The fifth rollback run takes slot 1 again, now as worker 2 of 7+5,
      // whose slot-1 ids have the values of worker 1's slot-1 ids of 6+6.
      {"a rollback run of 6+6, then four of 7+5",
       0,
       {{6, 6, 1, 0, 600},
        {6, 6, 1, -3000, 100},
        {7, 5, 2, 100, 1},
        {7, 5, 2, -3000, 1},
        {7, 5, 2, 200, 1},
        {7, 5, 2, -3000, 1},
        {7, 5, 2, 300, 1},
        {7, 5, 2, -3000, 1},
        {7, 5, 2, 400, 1},
        {7, 5, 2, -3000, 500}}},
      // Ten layouts a second apart leave ten ranges of values apart; then
      // one long rollback run goes down past all of them.
      {"ten changes between 5+7 and worker 3 of 6+6, then a long rollback run", 0,
       [] {
         std::vector<LayoutPhase> phases;
         for (std::uint8_t k = 0; k < 10; ++k) {
           const std::uint8_t worker_bits = k % 2 == 0 ? 5 : 6;
           const std::uint8_t seq_bits = static_cast<std::uint8_t>(12 - worker_bits);
           phases.push_back({worker_bits, seq_bits, k % 2 == 0 ? 1u : 3u, 1000 * k, 300});
         }
         phases.push_back({6, 6, 3, -3000, 11000});
         return phases;
       }()},
      // Each rollback run reaches the ticks of the layout before.
      {"ten changes between 5+7 and worker 3 of 6+6, each followed by a step back", 0,
       [] {
         std::vector<LayoutPhase> phases;
         for (std::uint8_t k = 0; k < 10; ++k) {
           const std::uint8_t worker_bits = k % 2 == 0 ? 5 : 6;
           const std::uint8_t seq_bits = static_cast<std::uint8_t>(12 - worker_bits);
           const std::uint32_t worker = k % 2 == 0 ? 1 : 3;
           phases.push_back({worker_bits, seq_bits, worker, 1000 * k, 300});
           phases.push_back({worker_bits, seq_bits, worker, 1000 * k - 3000, 1500});
         }
         return phases;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int64_t> ids = run_layout_phases(c.phases, c.base_time, kStart);
    EXPECT_EQ(repeated_ids(ids), std::vector<std::int64_t>{});
  }
}

// A base time 10 ms back: 6+6 issues ids on the ticks 10 to 30, then 5+7
// (the same sum) sees the clock 3 s back. Its rollback runs go below the
// ticks of 6+6, on the ticks 9 to 1 with each slot; with none of those left,
// the next call waits for the clock to reach the last tick, then borrows the
// tick above it.
TEST(SnowWorkerM1Layouts, RollbackRunsGoBelowTheOldLayoutsTicksAndThenWait) {
  constexpr std::int64_t kStart = 1797811200000;
  constexpr std::int64_t kBaseTime = kStart - 10;
  ScriptedClock clock;
  clock.then({kStart});  // read by the base-time rule
  Worker worker(layout_options({6, 6, 1, 0, 0}, kBaseTime), clock);
  clock.hold_at(kStart);
  std::int64_t last = 0;
  for (int i = 0; i < 1200; ++i) last = worker.next_id();
  ASSERT_EQ(last >> 12, 30) << "the ids of 6+6 end on tick 30";
  clock.then({kStart});
  worker.set_options(layout_options({5, 7, 1, 0, 0}, kBaseTime));
  clock.hold_at(kStart - 3000);
  for (std::int64_t slot = 1; slot <= 4; ++slot) {
    for (std::int64_t tick = 9; tick >= 1; --tick) {
      ASSERT_EQ(worker.next_id(), tick * 4096 + 128 + slot) << "slot " << slot;
    }
  }
  clock.then({kStart - 3000, kBaseTime + 29, kBaseTime + 30});
  EXPECT_EQ(worker.next_id(), 31 * 4096 + 128 + 5);
  EXPECT_EQ(clock.unread(), 0u);
}

// A rollback run under way at a change of layout has issued ids that no
// covered range holds yet; its ticks are reserved with the rest of the old
// layout's footprint. A base time 100 ms back: 6+6 issues tick 100, a run of
// slot 1 on the ticks 99 to 90 is under way when 7+6 takes over, and the run
// goes on under the shift of 13, whose tick t holds the values of the old
// ticks 2t and 2t + 1: from 89 down to 51, past 50 (the old tick 100) and
// past 49 to 45 (the run's ticks), on 44. Caught: a change of layout that
// reserved no run under way, after which tick 49 repeated the slot-1 id of
// the old tick 98 (the fuzz seed finding-run-under-way-at-a-change-of-layout
// is the same slip).
TEST(SnowWorkerM1Layouts, ARunUnderWayAtAChangeOfLayoutIsReserved) {
  constexpr std::int64_t kStart = 1797811200000;
  constexpr std::int64_t kBaseTime = kStart - 100;
  ScriptedClock clock;
  clock.then({kStart});  // read by the base-time rule
  Worker worker(layout_options({6, 6, 1, 0, 0}, kBaseTime), clock);
  clock.then({kStart});
  ASSERT_EQ(worker.next_id(), id(100, 5));
  clock.hold_at(kBaseTime);
  for (std::int64_t tick = 99; tick >= 90; --tick) ASSERT_EQ(worker.next_id(), id(tick, 1));
  clock.then({kStart});  // read by the base-time rule
  worker.set_options(layout_options({7, 6, 1, 0, 0}, kBaseTime));
  const auto seven_six = [](std::int64_t tick) { return (tick << 13) + (1 << 6) + 1; };
  for (std::int64_t tick = 89; tick >= 51; --tick) ASSERT_EQ(worker.next_id(), seven_six(tick));
  EXPECT_EQ(worker.next_id(), seven_six(44));
}

// A rollback run that skips ticks holding values of an earlier layout issues
// nothing on them, and a change of layout reserves only the ticks it used. A
// base time 100 ms back: 5+6 issues tick 100 (the values of the tick 50 of a
// 12-bit shift, its lower half); 6+6 sees the clock at the base time and
// gives 52 rollback ids of slot 1, on 99 to 51, past 50, on 49 to 47; then
// 5+6 again with the clock at tick 101, whose values, the upper half of the
// 12-bit tick 50, nobody issued: its first id lies there. The next reading,
// 102, jumps to 200, past the ticks whose values the run of 6+6 issued.
// Caught: a change of layout that reserved the whole run, skipped tick 50
// included, after which the first id of 5+6 jumped to tick 200 too.
TEST(SnowWorkerM1Layouts, ARunReservesOnlyTheTicksItUsedNotThoseItSkipped) {
  constexpr std::int64_t kStart = 1797811200000;
  constexpr std::int64_t kBaseTime = kStart - 100;
  const auto five_six = [](std::int64_t tick) { return (tick << 11) + (1 << 6) + 5; };
  ScriptedClock clock;
  clock.then({kStart});  // read by the base-time rule
  Worker worker(layout_options({5, 6, 1, 0, 0}, kBaseTime), clock);
  clock.then({kStart});
  ASSERT_EQ(worker.next_id(), five_six(100));
  clock.then({kStart});  // read by the base-time rule
  worker.set_options(layout_options({6, 6, 1, 0, 0}, kBaseTime));
  clock.hold_at(kBaseTime);
  for (std::int64_t tick = 99; tick >= 47; --tick) {
    if (tick == 50) continue;  // holds values of 5+6
    ASSERT_EQ(worker.next_id(), id(tick, 1));
  }
  clock.then({kStart});  // read by the base-time rule
  worker.set_options(layout_options({5, 6, 1, 0, 0}, kBaseTime));
  clock.then({kBaseTime + 101, kBaseTime + 102});
  EXPECT_EQ(worker.next_id(), five_six(101));
  EXPECT_EQ(worker.next_id(), five_six(200));
}

// A record as the library's SetOptions and SetWorkerId fill it (default base
// time, sequence from 5, drift budget 2000), without the pause.
LibraryOptions library_layout(std::uint8_t workerid_bitlength, std::uint8_t seq_bitlength,
                              std::uint32_t worker_id) {
  LibraryOptions options = reconfiguration(worker_id, 5);
  options.workerid_bitlength = workerid_bitlength;
  options.seq_bitlength = seq_bitlength;
  return options;
}

constexpr std::int64_t kNow = 1797811200000;  // 2026-12-21 00:00:00 UTC

// Nine layouts, SetOptions(0, 1, S) for S = 3 and 13 to 20, one id after each,
// then SetWorkerId(7), on a clock that moves on by each call's 500 ms pause.
// The layouts leave nine ranges of values apart; the last layout's tick
// shift, 12, lies between theirs, and none of them used a value on its
// ticks, so its first id lies on the clock's tick.
TEST(SnowWorkerM1Layouts, NineLayoutsThenAnotherStaysOnTheClocksTick) {
  ScriptedClock clock;
  std::int64_t reading = kNow;
  Worker worker(library_layout(6, 6, 1), clock);
  for (std::uint8_t seq_bits : {3, 13, 14, 15, 16, 17, 18, 19, 20}) {
    worker.set_options(library_layout(1, seq_bits, 1));
    reading += 500;
    clock.then({reading});
    const std::int64_t tick = reading - kDefaultBaseTime;
    ASSERT_EQ(worker.next_id(), (tick << (1 + seq_bits)) + (std::int64_t{1} << seq_bits) + 5)
        << "1+" << int{seq_bits};
  }
  worker.set_options(library_layout(6, 6, 7));
  reading += 500;
  clock.hold_at(reading);
  const std::int64_t tick = reading - kDefaultBaseTime;
  EXPECT_EQ(worker.next_id(), tick * 4096 + 7 * 64 + 5);
  for (std::int64_t seq = 6; seq <= 63; ++seq) {
    ASSERT_EQ(worker.next_id(), tick * 4096 + 7 * 64 + seq);
  }
}

// A clock that stands at a set reading, except while one call reads it again
// and again, as a wait does: each further reading within the call is 1 ms
// later. A call that reads it more often than a wait of `max_wait_ms`
// allows fails the test.
class WaitingClock {
 public:
  explicit WaitingClock(std::int64_t max_wait_ms) : shared_(std::make_shared<Shared>()) {
    shared_->max_reads = max_wait_ms + 2;
  }

  // The reading of the next call, which starts it.
  void set(std::int64_t reading) {
    shared_->reading = reading;
    shared_->reads = 0;
  }
  std::int64_t reading() const { return shared_->reading; }
  std::int64_t waited_ms() const { return shared_->reads > 1 ? shared_->reads - 1 : 0; }

  std::int64_t now_ms() {
    if (shared_->reads++ > 0) ++shared_->reading;
    if (shared_->reads > shared_->max_reads) {
      ADD_FAILURE() << "a call waited longer than " << shared_->max_reads - 2 << " ms";
      throw std::logic_error("wait too long");
    }
    return shared_->reading;
  }
  void sleep_for(std::chrono::nanoseconds) {}

 private:
  struct Shared {
    std::int64_t reading = 0;
    std::int64_t reads = 0;
    std::int64_t max_reads = 0;
  };
  std::shared_ptr<Shared> shared_;
};

using WaitingWorker = SnowWorkerM1<BasicLibraryPolicy<WaitingClock>>;

// Every value issued in a run, whatever layout issued it: the model against
// which the worker's choice of ticks is checked.
class UsedValues {
 public:
  // False when `id` was issued before.
  bool add(std::int64_t id) { return values_.insert(static_cast<std::uint64_t>(id)).second; }

  // Whether any issued value lies in the block of `tick` under `shift`.
  bool block_used(std::int64_t tick, unsigned shift) const {
    const std::uint64_t low = static_cast<std::uint64_t>(tick) << shift;
    const auto found = values_.lower_bound(low);
    return found != values_.end() && *found <= (low | ((std::uint64_t{1} << shift) - 1));
  }

  // The first tick from `tick` on whose block holds no issued value.
  std::int64_t first_free_tick(std::int64_t tick, unsigned shift) const {
    while (block_used(tick, shift)) ++tick;
    return tick;
  }

 private:
  std::set<std::uint64_t> values_;
};

// Random changes of layout as SetOptions and SetWorkerId make them, each
// followed by bursts of calls, some long enough to spend the drift budget,
// on a clock near today's that moves on, now and then reads up to ten
// minutes behind for a while, and comes back. Over the whole run: no value
// comes twice; every tick that is opened is the clock's tick, or the one
// above the last tick when the last is used up, unless issued values fill
// the blocks in between (the model); a call waits only when a drift episode
// has spent its budget, and no longer than the budget; every id is positive.
void run_random_layouts(int changes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto uniform = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  WaitingClock clock(kDefaultMaxDriftTicks + 1);
  std::int64_t time = kNow;  // the clock as it would read if never set back
  clock.set(time);
  WaitingWorker worker(library_layout(6, 6, 1), clock);
  UsedValues used;
  std::int64_t waits = 0;
  for (int change = 0; change < changes; ++change) {
    SCOPED_TRACE("layout change " + std::to_string(change));
    const bool set_worker_id = uniform(0, 3) == 0;
    const auto worker_bits = static_cast<std::uint8_t>(set_worker_id ? 6 : uniform(1, 19));
    const auto seq_bits =
        static_cast<std::uint8_t>(set_worker_id ? 6 : uniform(3, kBitBudget - worker_bits));
    const auto worker_id = static_cast<std::uint32_t>(set_worker_id ? uniform(0, 63) : 1);
    worker.set_options(library_layout(worker_bits, seq_bits, worker_id));
    time += 500;
    const unsigned shift = worker_bits + seq_bits;
    const std::int64_t ids_per_tick = (std::int64_t{1} << seq_bits) - 5;
    for (std::int64_t step = uniform(1, 4); step > 0; --step) {
      std::int64_t reading = time;
      switch (uniform(0, 5)) {
        case 0:
          reading = time += uniform(1, 3);
          break;
        case 1:
          reading = time += uniform(4, 60000);
          break;
        case 2:
          reading -= uniform(1, 16);
          break;
        case 3:
          reading -= uniform(17, 600000);
          break;
        default:
          break;  // the same millisecond
      }
      std::int64_t calls = uniform(1, 300);
      // Enough to borrow every tick of the budget and wait.
      if (ids_per_tick <= 11 && uniform(0, 3) == 0) calls = ids_per_tick * 2001 + 10;
      for (; calls > 0; --calls) {
        const WaitingWorker::State before = worker.state();
        clock.set(reading);
        const std::int64_t id = worker.next_id();
        reading = clock.reading();
        time = std::max(time, reading);
        ASSERT_GT(id, 0);
        if (clock.waited_ms() > 0) {
          ++waits;
          ASSERT_TRUE(before.drifting && before.drift_ticks >= before.max_drift_ticks)
              << "waited " << clock.waited_ms() << " ms";
        }
        const std::int64_t tick = id >> shift;
        const std::int64_t seq = id & ((std::int64_t{1} << seq_bits) - 1);
        if (tick > before.last_tick && seq >= 5) {  // a tick opened
          const std::int64_t now = reading - kDefaultBaseTime;
          const std::int64_t due = now > before.last_tick ? now : before.last_tick + 1;
          ASSERT_EQ(tick, used.first_free_tick(due, shift))
              << "a new tick of " << int{worker_bits} << "+" << int{seq_bits} << " lies "
              << tick - due << " ticks past the one due";
        }
        ASSERT_TRUE(used.add(id)) << "id " << id << " was issued before";
      }
    }
  }
  EXPECT_GT(waits, 0) << "no run spent a drift budget";
  EXPECT_GT(worker.state().reserved.size(), static_cast<std::size_t>(changes) / 2);
}

TEST(SnowWorkerM1Layouts, AHundredRandomLayoutsKeepTheirTicksAndNeverRepeat) {
  run_random_layouts(100, 23);
}

TEST(SnowWorkerM1Layouts, AThousandRandomLayoutsKeepTheirTicksAndNeverRepeat) {
  run_random_layouts(1000, 1797811200);
}

// A layout whose bits sum to 22 composes ticks up to 2^41 - 1, the last tick:
// with the default base time at 2089-10-26T10:07:37.551Z. 19+3 carries the
// sequence values 5..7, three ids per tick.
constexpr std::int64_t kLastTick = (std::int64_t{1} << 41) - 1;
constexpr std::int64_t wide_id(std::int64_t tick, std::int64_t seq) {
  return (tick << 22) + 8 + seq;
}

class LastTickTest : public ::testing::Test {
 protected:
  LastTickTest() : worker_(library_layout(19, 3, 1), clock_) {}

  // Draws one id with the clock at `tick`.
  std::int64_t at(std::int64_t tick) {
    clock_.then({kDefaultBaseTime + tick});
    return worker_.next_id();
  }
  // Expects a call with the clock at `tick` to fail with `report` and to
  // change nothing.
  void ExpectRefusedAt(std::int64_t tick, const std::string& report) {
    const Worker::State before = worker_.state();
    try {
      const std::int64_t id = at(tick);
      ADD_FAILURE() << "tick " << tick << " gave id " << id;
    } catch (const CallFailure& failure) {
      EXPECT_EQ(failure.what(), report);
    }
    EXPECT_EQ(worker_.state(), before);
  }
  // The report of a clock at `tick`, past the last tick.
  static std::string past_the_last_tick(std::int64_t tick) {
    return "Clock error: no id fits the bit layout: the clock reads " +
           std::to_string(kDefaultBaseTime + tick) +
           " ms since 1970-01-01 00:00:00 UTC, and the layout's last tick is at 3781159657551.";
  }
  // The report of a clock at `tick`, at or before the last tick, when every
  // tick up to the last one is used up: a reading below the last tick, which
  // the first report would leave unexplained.
  static std::string used_up_to_the_last_tick(std::int64_t tick) {
    return "Clock error: no id fits the bit layout: every tick up to the layout's last tick, at "
           "3781159657551, is used up; the clock reads " +
           std::to_string(kDefaultBaseTime + tick) + " ms since 1970-01-01 00:00:00 UTC.";
  }

  ScriptedClock clock_;
  Worker worker_;
};

TEST_F(LastTickTest, TheLastTickGivesIdsAndTheNextIsRefusedUntilTheClockIsBack) {
  ExpectRefusedAt(kLastTick + 1, past_the_last_tick(kLastTick + 1));
  ExpectRefusedAt(kLastTick + 1000000, past_the_last_tick(kLastTick + 1000000));
  EXPECT_EQ(at(kLastTick), wide_id(kLastTick, 5));
  EXPECT_EQ(at(kLastTick), wide_id(kLastTick, 6));
  ExpectRefusedAt(kLastTick + 1, past_the_last_tick(kLastTick + 1));
  EXPECT_EQ(at(kLastTick), wide_id(kLastTick, 7));
}

// Drift may not borrow past the last tick; the calls that would are refused
// and leave the episode as it was, for as far as the budget of 2000 ticks
// reaches back, and say that the ticks up to the last one are used up. A
// clock set back further than the budget reaches gives rollback ids again.
TEST_F(LastTickTest, DriftStopsAtTheLastTick) {
  for (std::int64_t seq = 5; seq <= 7; ++seq)
    ASSERT_EQ(at(kLastTick - 1), wide_id(kLastTick - 1, seq));
  for (std::int64_t seq = 5; seq <= 7; ++seq) ASSERT_EQ(at(kLastTick - 1), wide_id(kLastTick, seq));
  ASSERT_TRUE(worker_.state().drifting);
  for (std::int64_t tick : {kLastTick - 1, kLastTick, kLastTick - 2000}) {
    ExpectRefusedAt(tick, used_up_to_the_last_tick(tick));
  }
  ExpectRefusedAt(kLastTick + 1, past_the_last_tick(kLastTick + 1));
  EXPECT_EQ(at(kLastTick - 2001), wide_id(kLastTick - 1, 1));
}

// A clock past the last tick starts no rollback run; one back below it
// does, on the ticks below the last one.
TEST_F(LastTickTest, RollbackRunNearTheLastTick) {
  EXPECT_EQ(at(kLastTick), wide_id(kLastTick, 5));
  ExpectRefusedAt(kLastTick + 10, past_the_last_tick(kLastTick + 10));
  ExpectRefusedAt(kLastTick + 5, past_the_last_tick(kLastTick + 5));
  EXPECT_EQ(at(kLastTick - 3), wide_id(kLastTick - 1, 1));
  EXPECT_EQ(at(kLastTick - 3), wide_id(kLastTick - 2, 1));
  EXPECT_EQ(at(kLastTick), wide_id(kLastTick, 6));
}

// 15+6 (a sum of 21) issues ids past 2089-10-26T10:07:37.551Z, the last tick
// of a sum of 22, and the clock steps back: a run of slot 1 is under way on
// the ticks below. A change to 16+6 carries the last tick down by value, to
// the tick of 22 bits that holds it, and ends the run, whose ticks lie above
// every tick of the new layout. The clock back at today's reading starts a
// run of slot 2 below the new last tick, past the two ticks that hold the
// values of 15+6. Caught: a carry that left the run under way, whose next id
// then lay on a tick above the layout's last one, a negative id (the fuzz
// seed finding-carried-last-tick-below-a-run-under-way is the same slip).
TEST(SnowWorkerM1Layouts, CarryingTheLastTickDownByValueEndsTheRunUnderWay) {
  constexpr std::int64_t kPast = kLastTick + 1001;  // one second past the last tick of 22
  ScriptedClock clock;
  Worker worker(library_layout(15, 6, 1), clock);
  clock.then({kDefaultBaseTime + kPast, kDefaultBaseTime + kPast - 100});
  ASSERT_EQ(worker.next_id(), (kPast << 21) + (1 << 6) + 5);
  ASSERT_EQ(worker.next_id(), ((kPast - 1) << 21) + (1 << 6) + 1);
  worker.set_options(library_layout(16, 6, 1));
  const std::int64_t carried = kPast >> 1;  // holds the values of kPast under 21 bits
  EXPECT_EQ(worker.state().last_tick, carried);
  EXPECT_EQ(worker.state().rollback_tick, 0);
  clock.hold_at(kNow);
  for (std::int64_t tick = carried - 2; tick >= carried - 4; --tick) {
    const std::int64_t next = worker.next_id();
    EXPECT_GT(next, 0);
    EXPECT_EQ(next, (tick << 22) + (1 << 6) + 2);
  }
}

// Each layout's part of a rollback run is reserved once, under its own
// shift. Past the last tick of a sum of 22, T: 15+5 issues an id on T and
// the clock steps back, 100 rollback ids on T - 1 down to T - 100; 15+6
// takes over while the run is under way and issues none of it; 6+16 carries
// the last tick down by value, to about T / 2; 15+6 again, with the clock
// 50 ms behind T. Its first id lies on the clock's tick: nobody issued a
// value there (15+5's values lie on the ticks near T / 2 of a 21-bit shift).
// Either the run is still under way at the change to 6+16, which ends it, or
// it ended under 15+6, whose clock came back to T and borrowed T + 1.
// Caught: a change of layout that reserved the run under way again under the
// shift of a layout that issued none of it, or a run that counted the ticks
// of an earlier layout's part as its slot's under the new layout; either way
// 15+6 jumped to T, as far as the run had reached.
TEST(SnowWorkerM1Layouts, ARunUnderWayIsReservedOnceUnderTheShiftThatIssuedIt) {
  constexpr std::int64_t kPast = kLastTick + 1000000;
  for (const bool run_ends_under_15_6 : {false, true}) {
    SCOPED_TRACE(run_ends_under_15_6 ? "the run ends under 15+6" : "the run under way at 6+16");
    ScriptedClock clock;
    Worker worker(library_layout(15, 5, 1), clock);
    clock.then({kDefaultBaseTime + kPast});
    ASSERT_EQ(worker.next_id(), (kPast << 20) + (1 << 5) + 5);
    clock.hold_at(kDefaultBaseTime + kPast - 200);
    for (std::int64_t tick = kPast - 1; tick >= kPast - 100; --tick) {
      ASSERT_EQ(worker.next_id(), (tick << 20) + (1 << 5) + 1);
    }
    worker.set_options(library_layout(15, 6, 1));
    std::int64_t last = kPast;
    if (run_ends_under_15_6) {
      clock.then({kDefaultBaseTime + kPast});
      ASSERT_EQ(worker.next_id(), ((kPast + 1) << 21) + (1 << 6) + 5);
      last = kPast + 1;
    }
    worker.set_options(library_layout(6, 16, 1));
    ASSERT_EQ(worker.state().last_tick, last / 2);
    worker.set_options(library_layout(15, 6, 1));
    clock.then({kDefaultBaseTime + kPast - 50});
    EXPECT_EQ(worker.next_id(), ((kPast - 50) << 21) + (1 << 6) + 5);
  }
}

// The library joins an identifier's parts by addition, idgen_bench by OR.
// Both give the same identifiers while every part stays within its field,
// on negative ticks too; the rollback slot 4 in a 2-bit sequence field
// overlaps the lowest worker-id bit, and there the two differ.
TEST(SnowWorkerM1Join, LibraryAddsThePartsAndTheBenchOrsThem) {
  // Ticks 6 and 5 below a last tick of 7, worker id 3 in 6 bits above 2
  // sequence bits, rollback slot 4 after slot 3.
  constexpr std::int64_t kSlot4Library[] = {(6 << 8) + (3 << 2) + 4, (5 << 8) + (3 << 2) + 4};
  constexpr std::int64_t kSlot4Bench[] = {(6 << 8) | (3 << 2) | 4, (5 << 8) | (3 << 2) | 4};
  const struct {
    const char* name;
    WorkerState<std::uint32_t> state;
    std::vector<std::int64_t> ticks;  // clock readings, as ticks
    std::vector<std::int64_t> library_ids;
    std::vector<std::int64_t> bench_ids;
  } cases[] = {
      {"ordinary ids and a rollback on positive ticks",
       default_state(),
       {5, 5, 9, 2},
       {id(5, 5), id(5, 6), id(9, 5), id(8, 1)},
       {id(5, 5), id(5, 6), id(9, 5), id(8, 1)}},
      {"ordinary ids on negative ticks",
       [] {
         auto s = default_state();
         s.last_tick = -100;
         return s;
       }(),
       {-40, -40, -39},
       {id(-40, 5), id(-40, 6), id(-39, 5)},
       {id(-40, 5), id(-40, 6), id(-39, 5)}},
      {"rollback slot 4 over an odd worker id with 2 sequence bits",
       [] {
         auto s = default_state();
         s.worker_id = 3;
         s.seq_bitlength = 2;
         s.max_seq_number = 3;
         s.min_seq_number = 0;
         s.next_seq = 0;
         s.tick_shift = 8;
         s.last_tick = 7;
         s.rollback_slot = 3;
         return s;
       }(),
       {1, 1},
       {kSlot4Library[0], kSlot4Library[1]},
       {kSlot4Bench[0], kSlot4Bench[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock library_clock;
    ScriptedClock bench_clock;
    SnowWorkerM1<ScriptedLibraryPolicy> library(c.state, library_clock);
    SnowWorkerM1<ScriptedBenchPolicy>::State bench_state;
    bench_state.base_time = c.state.base_time;
    bench_state.worker_id = static_cast<std::uint16_t>(c.state.worker_id);
    bench_state.workerid_bitlength = c.state.workerid_bitlength;
    bench_state.seq_bitlength = c.state.seq_bitlength;
    bench_state.max_seq_number = c.state.max_seq_number;
    bench_state.min_seq_number = c.state.min_seq_number;
    bench_state.max_drift_ticks = c.state.max_drift_ticks;
    bench_state.tick_shift = c.state.tick_shift;
    bench_state.next_seq = c.state.next_seq;
    bench_state.last_tick = c.state.last_tick;
    bench_state.rollback_slot = c.state.rollback_slot;
    SnowWorkerM1<ScriptedBenchPolicy> bench(bench_state, bench_clock);
    std::vector<std::int64_t> library_ids;
    std::vector<std::int64_t> bench_ids;
    for (std::int64_t tick : c.ticks) {
      library_clock.then({kBase + tick});
      bench_clock.then({kBase + tick});
      library_ids.push_back(library.next_id());
      bench_ids.push_back(bench.next_id());
    }
    EXPECT_EQ(library_ids, c.library_ids);
    EXPECT_EQ(bench_ids, c.bench_ids);
  }
}

}  // namespace
}  // namespace nuvgen
