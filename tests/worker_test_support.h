// Helpers that several unit tests share: an identifier composer that does not
// use the product's own, the worker state of the usual 6 + 6 layout, the
// harness that runs a table of rule cases, and the message a call fails with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/rule_message.h"
#include "nuvgen/core/worker_state.h"
#include "scripted_clock.h"

namespace nuvgen::testing {

// Runs `call` and returns the message it failed with, or "" when it passed.
template <typename Call>
std::string failure_of(Call call) {
  try {
    call();
  } catch (const CallFailure& error) {
    return error.what();
  }
  return "";
}

// The identifier of worker 1 in the 6 + 6 layout: tick, worker id and
// sequence value written out by arithmetic, independently of compose_id.
constexpr std::int64_t id(std::int64_t tick, std::int64_t seq) { return tick * 4096 + 64 + seq; }

// A worker state of the 6 + 6 layout with worker id 1, configured as the
// rules and make_sf_m1 would leave it: sequence `min_seq`..63, a drift budget
// of 2000 ticks, nothing issued yet.
template <typename WorkerId>
WorkerState<WorkerId> six_six_state(std::int64_t base_time, std::uint32_t min_seq) {
  WorkerState<WorkerId> s;
  s.base_time = base_time;
  s.worker_id = 1;
  s.workerid_bitlength = 6;
  s.seq_bitlength = 6;
  s.max_seq_number = 63;
  s.min_seq_number = min_seq;
  s.max_drift_ticks = 2000;
  s.tick_shift = 12;
  s.next_seq = min_seq;
  return s;
}

// One row of a rule table: a change to a valid record, the message of the
// first broken rule ("" when every rule passes) and how often the rules read
// the clock.
template <typename Options>
struct RuleCase {
  const char* name;
  void (*change)(Options&);
  std::string expected;
  int clock_reads;
};

// Runs `check(options, clock)` on `valid` changed by each row, with a clock
// that reads `now`, and compares the outcome with the row.
template <typename Options, typename Check>
void ExpectRuleTable(std::span<const RuleCase<Options>> cases, const Options& valid,
                     std::int64_t now, Check check) {
  for (const RuleCase<Options>& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    clock.then({now});
    Options options = valid;
    c.change(options);
    const CheckResult result = check(options, clock);
    EXPECT_EQ(result ? result->message() : "", c.expected);
    EXPECT_EQ(clock.reads(), c.clock_reads);
  }
}

}  // namespace nuvgen::testing
