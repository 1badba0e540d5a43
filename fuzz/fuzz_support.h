// What both fuzz targets share: failing loudly, a clock for the rule sets,
// reading an identifier's fields, and drawing one identifier from a worker on
// the scripted clock with room for a bounded wait.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "scripted_clock.h"

namespace nuvgen::fuzz {

// Ends the run with a report; libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "tickmint fuzz: %s\n", what.c_str());
  std::abort();
}

// `what` is the report, or a function that makes it only when needed.
template <typename What>
void expect(bool holds, What&& what) {
  if (holds) return;
  if constexpr (std::is_invocable_v<What>) {
    fail(what());
  } else {
    fail(what);
  }
}

// A clock that always reads the same millisecond, for running a rule set on
// its own with the reading the worker will see.
struct FixedClock {
  std::int64_t reading;
  std::int64_t now_ms() const { return reading; }
};

// Where an identifier's fields lie, and what they may hold, under one
// configuration. Taken from the options record, never from the worker.
struct IdLayout {
  std::int64_t base_time = 0;
  std::uint32_t worker_id = 0;
  unsigned worker_bits = 0;
  unsigned seq_bits = 0;
  std::uint32_t min_seq = 0;
  std::uint32_t max_seq = 0;
  std::uint32_t drift_budget = 0;

  unsigned tick_shift() const { return worker_bits + seq_bits; }
  std::int64_t tick_of(std::int64_t id) const { return id >> tick_shift(); }
  std::uint32_t worker_of(std::int64_t id) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(id) >> seq_bits) &
                                      all_ones(worker_bits));
  }
  std::uint32_t seq_of(std::int64_t id) const {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) & all_ones(seq_bits));
  }
  // The sequence values of ordinary identifiers: from the minimum to the
  // maximum, or the minimum alone when it lies above the maximum.
  bool ordinary_seq(std::uint32_t seq) const {
    return seq == min_seq || (seq >= min_seq && seq <= max_seq);
  }
  // How far the clock must move during a wait before any wait may end:
  // past the whole budget, which is never taken as less than one tick.
  std::int64_t wait_allowance() const {
    return std::int64_t{drift_budget > 0 ? drift_budget : 1} + 1;
  }
};

// The layout that an accepted record gives the library's worker, with the
// record's defaults applied.
inline IdLayout library_layout(const LibraryOptions& o) {
  IdLayout layout;
  layout.base_time = o.base_time != 0 ? o.base_time : kDefaultBaseTime;
  layout.worker_id = o.worker_id;
  layout.worker_bits = o.workerid_bitlength;
  layout.seq_bits = o.seq_bitlength;
  layout.min_seq = o.min_seq_number;
  layout.max_seq = o.max_seq_number != 0 ? o.max_seq_number : all_ones(o.seq_bitlength);
  layout.drift_budget = o.max_drift_ticks != 0 ? o.max_drift_ticks : kDefaultMaxDriftTicks;
  return layout;
}

// The layout of idgen_bench's worker: a worker-id width of 0 stays 0 in the
// identifier, a sequence maximum of 0 is the sequence limit, and a drift
// budget of 0 stays 0.
inline IdLayout bench_layout(const BenchOptions& o) {
  IdLayout layout;
  layout.base_time = o.base_time;
  layout.worker_id = o.worker_id;
  layout.worker_bits = o.workerid_bitlength;
  layout.seq_bits = o.seq_bitlength;
  layout.min_seq = static_cast<std::uint32_t>(o.min_seq_number);
  layout.max_seq = o.max_seq_number != 0 ? static_cast<std::uint32_t>(o.max_seq_number)
                                         : all_ones(o.seq_bitlength);
  layout.drift_budget = static_cast<std::uint32_t>(o.max_drift_ticks);
  return layout;
}

inline std::string describe(std::int64_t id, const IdLayout& layout) {
  return "id " + std::to_string(id) + " (tick " + std::to_string(layout.tick_of(id)) + ", worker " +
         std::to_string(layout.worker_of(id)) + ", seq " + std::to_string(layout.seq_of(id)) + ")";
}

// Reads away what is left of the script, such as the readings of a wait
// that did not happen.
inline void drain(testing::ScriptedClock& clock) {
  while (clock.unread() > 0) clock.now_ms();
}

using LibraryWorker = SnowWorkerM1<testing::ScriptedLibraryPolicy>;
using BenchWorker = SnowWorkerM1<testing::ScriptedBenchPolicy>;

// Runs `configure` (building or reconfiguring the library's worker with a
// record its rules accept at `reading`) with the clock at `reading`.
template <typename Configure>
auto accepted(testing::ScriptedClock& clock, std::int64_t reading, Configure&& configure) {
  clock.then({reading});
  try {
    auto result = configure();
    drain(clock);
    return result;
  } catch (const CallFailure& failure) {
    fail(std::string("the worker rejected a record that its rules accept: ") + failure.what());
  }
}

// The library's worker, built from `options`, which its rules accept with
// the clock at `reading`.
inline LibraryWorker library_worker(const LibraryOptions& options, testing::ScriptedClock& clock,
                                    std::int64_t reading) {
  return accepted(clock, reading, [&] { return LibraryWorker(options, clock); });
}

// One identifier and what its call saw of the clock.
struct Draw {
  std::int64_t id;
  int reads;            // clock reads the call made
  std::int64_t latest;  // the last reading it saw
};

// The first reading and the two of a wait.
inline constexpr int kReadsOfAWaitWithinBudget = 3;

// The latest clock reading either target uses. From the epoch up to here,
// less any base time and plus any wait or drift budget, every tick fits the
// 41 bits that a tick shift of 22 leaves in an identifier, so identifiers
// never wrap and their fields can be read back.
inline constexpr std::int64_t kLatestReading = (std::int64_t{1} << 41) - (std::int64_t{1} << 34);

// Readings after the script: far enough ahead to end any wait, so a run
// always ends and the reads counted show how long the wait would have been.
inline constexpr std::int64_t kBeyondEveryWait = std::int64_t{1} << 60;

// A clock whose script holds, once run out, far ahead of every reading.
inline testing::ScriptedClock bounded_clock() {
  testing::ScriptedClock clock;
  clock.hold_at(kBeyondEveryWait);
  return clock;
}

// Draws one identifier with `call` and the clock at `reading`. Should the
// call wait, the clock reads one millisecond later and then `allowance`
// milliseconds later, which passes every tick a drift budget lets the worker
// borrow; a read after that (far ahead, see bounded_clock) means the wait
// outlasted the budget. That reading lies past the last tick of every
// layout, so the call may fail there instead of issuing an id (then 0); a
// call that fails on a reading of the script is a finding.
template <typename Call>
Draw draw_at(testing::ScriptedClock& clock, std::int64_t reading, std::int64_t allowance,
             Call&& call) {
  const std::int64_t readings[] = {reading, reading + 1, reading + allowance};
  clock.then({readings[0], readings[1], readings[2]});
  const int before = clock.reads();
  std::int64_t id = 0;
  try {
    id = call();
  } catch (const PassingFailure& failure) {
    expect(clock.reads() - before > kReadsOfAWaitWithinBudget, [&] {
      return std::string("a call refused a reading within every layout's range: ") + failure.what();
    });
  }
  const int reads = clock.reads() - before;
  drain(clock);
  expect(reads >= 1, "an identifier was drawn without reading the clock");
  const std::int64_t latest =
      reads <= kReadsOfAWaitWithinBudget ? readings[reads - 1] : kBeyondEveryWait;
  return {id, reads, latest};
}

}  // namespace nuvgen::fuzz
