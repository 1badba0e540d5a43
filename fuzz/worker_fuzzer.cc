// Drives the drift-tolerant worker through a script read from the input: an
// options record, then clock moves (repeats, forward steps, steps back of any
// size, long idle gaps, bursts of calls within one millisecond) and, for the
// library's worker, reconfigurations between calls. The same script runs on
// the library's policy and on idgen_bench's, each only with records that its
// own rule set accepts. After every call it checks what must hold whatever
// the clock does:
//   - a worker that is not drifting has no borrowed ticks or drift ids;
//   - unless the clock stepped back, the last tick is never further ahead of
//     the clock than the drift budget (the largest one in force since the
//     worker last stood at or behind the clock), until a change to a smaller
//     tick shift than an earlier one, after which the worker may jump ahead
//     past the values that the earlier layouts used;
//   - no call waits longer than that budget allows, unless the clock was
//     set back and no rollback identifier is left to give (after a change of
//     bit layout, the values of earlier layouts may leave none);
//   - ordinary identifiers carry the configured worker id and a sequence
//     value of the configuration, rollback identifiers one of the slots 1..4;
//   - on the library's policy no 64-bit identifier value repeats in a whole
//     run, across every reconfiguration and change of bit layout (on
//     idgen_bench's too, when its sequence stays clear of the slots).
// TICKMINT_FUZZ_TRACE=1 worker_fuzzer FILE replays one input call by call.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_support.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/library_rules.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/gen/default_id_generator.h"
#include "scripted_clock.h"

namespace nuvgen::fuzz {
namespace {

using testing::ScriptedClock;

constexpr std::size_t kMaxSteps = 384;
constexpr int kMaxBurst = 256;

// An options record before it takes either deliverable's field widths.
struct Record {
  std::uint8_t method = 1;
  std::int64_t base_time = 0;
  std::uint32_t worker_id = 0;
  std::uint8_t workerid_bitlength = 0;
  std::uint8_t seq_bitlength = 0;
  std::uint32_t max_seq_number = 0;
  std::uint32_t min_seq_number = 0;
  std::uint32_t max_drift_ticks = 0;
};

// What a reconfiguration changes in the library's current record.
enum class Change : std::uint8_t {
  kNothing,  // the same record again, as a repeated SetWorkerId does
  kWorkerId,
  kMinSeq,
  kMaxSeq,
  kDriftBudget,
  kLayout,  // new bit lengths, worker id and sequence range as SetOptions resets them
  kBaseTime,
  kMethod,
  kLast = kMethod,
};

struct Step {
  bool reconfigure = false;
  std::int64_t clock_move = 0;  // before the calls
  int calls = 1;
  Change change = Change::kNothing;
  std::uint32_t value = 0;
  std::uint32_t second_value = 0;
};

struct Script {
  std::int64_t start = 0;
  Record record;
  std::vector<Step> steps;
};

std::uint32_t small_or_any(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 40)
                          : in.ConsumeIntegral<std::uint32_t>();
}

std::uint32_t limit_of(unsigned bits) { return all_ones(std::min(bits, 31u)); }

Record read_record(FuzzedDataProvider& in, std::int64_t start) {
  Record r;
  r.method = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      r.base_time = 0;
      break;
    case 1:
      r.base_time = start;
      break;
    case 2:
      r.base_time = start - in.ConsumeIntegralInRange<std::int64_t>(0, 100000);
      break;
    case 3:
      r.base_time = in.ConsumeIntegralInRange<std::int64_t>(kEarliestBaseTime, start);
      break;
    default:
      r.base_time = in.ConsumeIntegral<std::int64_t>();
      break;
  }
  r.workerid_bitlength = in.ConsumeIntegralInRange<std::uint8_t>(0, 23);
  r.seq_bitlength = in.ConsumeIntegralInRange<std::uint8_t>(0, 23);
  r.worker_id = in.ConsumeIntegralInRange<std::uint32_t>(0, limit_of(r.workerid_bitlength));
  const std::uint32_t seq_limit = limit_of(r.seq_bitlength);
  r.max_seq_number = in.ConsumeIntegralInRange<std::uint32_t>(0, seq_limit);
  r.min_seq_number = in.ConsumeIntegralInRange<std::uint32_t>(0, seq_limit);
  r.max_drift_ticks = small_or_any(in);
  return r;
}

Step read_step(FuzzedDataProvider& in) {
  Step s;
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      break;  // the same millisecond again
    case 1:
      s.clock_move = 1;
      break;
    case 2:
      s.clock_move = in.ConsumeIntegralInRange<std::int64_t>(0, 15);
      break;
    case 3:
      s.clock_move = -in.ConsumeIntegralInRange<std::int64_t>(1, 16);
      break;
    case 4:
      s.clock_move = -in.ConsumeIntegralInRange<std::int64_t>(1, kLatestReading);
      break;
    case 5:
      s.clock_move = in.ConsumeIntegralInRange<std::int64_t>(16, std::int64_t{1} << 36);
      break;
    case 6:
      s.calls = in.ConsumeIntegralInRange<int>(2, kMaxBurst);
      break;
    case 7:
      s.clock_move = 1;
      s.calls = in.ConsumeIntegralInRange<int>(2, kMaxBurst);
      break;
    default:
      s.reconfigure = true;
      s.calls = 0;
      s.change = static_cast<Change>(
          in.ConsumeIntegralInRange<std::uint8_t>(0, static_cast<std::uint8_t>(Change::kLast)));
      s.value = small_or_any(in);
      s.second_value = in.ConsumeIntegral<std::uint32_t>();
      break;
  }
  return s;
}

Script read_script(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Script script;
  script.start = in.ConsumeIntegralInRange<std::int64_t>(kEarliestBaseTime, kLatestReading);
  script.record = read_record(in, script.start);
  while (in.remaining_bytes() > 0 && script.steps.size() < kMaxSteps) {
    script.steps.push_back(read_step(in));
  }
  return script;
}

// With TICKMINT_FUZZ_TRACE set, a replayed input prints every call and
// reconfiguration, so that a finding can be followed step by step.
bool tracing() {
  static const bool on = std::getenv("TICKMINT_FUZZ_TRACE") != nullptr;
  return on;
}

template <typename State>
void trace_call(const char* policy, std::int64_t reading, const Draw& draw, const State& s) {
  if (!tracing()) return;
  std::fprintf(stderr,
               "%s: reading %lld -> id %lld, reads %d; last_tick %lld, next_seq %u, drifting %d "
               "(%u ticks), rollback_tick %lld slot %u\n",
               policy, static_cast<long long>(reading), static_cast<long long>(draw.id), draw.reads,
               static_cast<long long>(s.last_tick), s.next_seq, s.drifting ? 1 : 0, s.drift_ticks,
               static_cast<long long>(s.rollback_tick), unsigned{s.rollback_slot});
}

void trace_options(const LibraryOptions& o) {
  if (!tracing()) return;
  std::fprintf(stderr,
               "library: set_options method %u base_time %lld worker_id %u bits %u+%u seq %u..%u "
               "drift %u\n",
               unsigned{o.method}, static_cast<long long>(o.base_time), o.worker_id,
               unsigned{o.workerid_bitlength}, unsigned{o.seq_bitlength}, o.min_seq_number,
               o.max_seq_number, o.max_drift_ticks);
}

std::int64_t moved(std::int64_t reading, std::int64_t move) {
  return std::clamp(reading + move, std::int64_t{0}, kLatestReading);
}

// The checks that follow one worker through one run.
template <typename Worker>
class Observer {
 public:
  using State = typename Worker::State;

  Observer(const char* policy, IdLayout layout, bool unique, bool slot_four_spills)
      : policy_(policy),
        layout_(layout),
        lead_budget_(layout.drift_budget),
        widest_shift_(layout.tick_shift()),
        unique_(unique),
        slot_four_spills_(slot_four_spills) {}

  // How far a wait may need the clock to move: the largest drift budget in
  // force since the worker last stood at or behind the clock, since a lead
  // taken under a larger budget outlives a reconfiguration.
  std::int64_t wait_allowance() const {
    IdLayout widest = layout_;
    widest.drift_budget = lead_budget_;
    return widest.wait_allowance();
  }

  // Checks one call, given the worker's state before and after it. False
  // when the call waited for a clock set back far, after which the run has
  // nothing more to show.
  bool after_draw(const Draw& draw, std::int64_t reading, const State& before, const State& state) {
    reading_ = reading;
    last_tick_ = before.last_tick;
    reconfigured_ = false;
    if (draw.reads > kReadsOfAWaitWithinBudget) {
      check_wait_for_the_clock(reading - layout_.base_time, before);
      return false;
    }
    const std::int64_t latest_tick = draw.latest - layout_.base_time;
    check_drift_fields(state);
    if (!shift_fell_) check_lead(latest_tick, state);
    check_fields(draw.id, state);
    if (unique_) check_unique(draw.id);
    if (state.last_tick <= latest_tick) lead_budget_ = layout_.drift_budget;
    return true;
  }

  void after_reconfigure(const IdLayout& layout, const State& state) {
    reconfigured_ = true;
    if (layout.worker_bits != layout_.worker_bits || layout.seq_bits != layout_.seq_bits) {
      relaid_ = true;
      shift_fell_ = shift_fell_ || layout.tick_shift() < widest_shift_;
      widest_shift_ = std::max(widest_shift_, layout.tick_shift());
    }
    layout_ = layout;
    lead_budget_ = std::max(lead_budget_, layout.drift_budget);
    check_drift_fields(state);
  }

 private:
  // A call that still waits once the clock has moved past every tick a drift
  // budget lets the worker borrow waits for a clock set back. The worker
  // may do that only when it has no rollback identifier left to give: the
  // clock reads behind the last tick (further than the budget while
  // drifting) and either no tick lies between 0 and the last tick or every
  // slot has had its rollback runs.
  void check_wait_for_the_clock(std::int64_t reading_tick, const State& before) {
    const std::int64_t reach =
        before.drifting ? std::max<std::int64_t>(layout_.drift_budget, 1) : 0;
    const bool set_back = reading_tick < before.last_tick - reach;
    const bool no_rollback_left = before.last_tick <= 1 || slots_seen_ == kEverySlot || relaid_;
    expect(set_back && no_rollback_left, [&] {
      return context() + "the call waited past the drift budget of " +
             std::to_string(lead_budget_) + " ticks, still waiting after " +
             std::to_string(wait_allowance()) + " ms" +
             (set_back ? ", with rollback slots unused" : "");
    });
  }

  std::string context() const {
    if (reconfigured_) return std::string(policy_) + " policy, after set_options: ";
    return std::string(policy_) + " policy, reading " + std::to_string(reading_) + ", last_tick " +
           std::to_string(last_tick_) + ": ";
  }

  void check_drift_fields(const State& state) {
    if (state.drifting) {
      expect(state.drift_ticks >= 1 && state.drift_ids >= 1,
             [&] { return context() + "drifting without a borrowed tick or a drift id"; });
    } else {
      expect(state.drift_ticks == 0 && state.drift_ids == 0, [&] {
        return context() + "not drifting, yet drift_ticks " + std::to_string(state.drift_ticks) +
               " and drift_ids " + std::to_string(state.drift_ids);
      });
    }
  }

  // A clock below its highest reading so far has stepped back (a later base
  // time counts as such a step); the worker's first tick is 0.
  void check_lead(std::int64_t latest_tick, const State& state) {
    peak_tick_ = std::max(peak_tick_, latest_tick);
    if (latest_tick < peak_tick_) return;
    const std::int64_t allowed = std::max<std::int64_t>(lead_budget_, 1);
    expect(state.last_tick - latest_tick <= allowed, [&] {
      return context() + "last_tick is " + std::to_string(state.last_tick - latest_tick) +
             " ticks ahead of the clock, the budget allows " + std::to_string(allowed);
    });
  }

  void check_fields(std::int64_t id, const State& state) {
    const std::int64_t tick = layout_.tick_of(id);
    const std::uint32_t seq = layout_.seq_of(id);
    const std::uint32_t worker = layout_.worker_of(id);
    const auto what = [&] { return context() + describe(id, layout_); };
    // With two sequence bits the OR of idgen_bench puts slot 4 into the bit
    // above the sequence field; such an identifier has no fields to check,
    // and may be one of slot 4.
    if (slot_four_spills_ && seq == 0) {
      slots_seen_ |= 1u << 3;
      return;
    }
    expect(tick <= state.last_tick, [&] { return what() + " lies above last_tick"; });
    if (tick == state.last_tick) {
      expect(worker == layout_.worker_id && layout_.ordinary_seq(seq), [&] {
        return what() + " is no ordinary identifier of worker " +
               std::to_string(layout_.worker_id) + " with sequence " +
               std::to_string(layout_.min_seq) + ".." + std::to_string(layout_.max_seq);
      });
    } else {
      if (seq >= 1 && seq <= 4) slots_seen_ |= 1u << (seq - 1);
      expect(worker == layout_.worker_id && seq >= 1 && seq <= 4, [&] {
        return what() + " lies below last_tick but is no rollback identifier of worker " +
               std::to_string(layout_.worker_id);
      });
    }
  }

  void check_unique(std::int64_t id) {
    expect(seen_.insert(static_cast<std::uint64_t>(id)).second,
           [&] { return context() + describe(id, layout_) + " was issued before"; });
  }

  const char* policy_;
  IdLayout layout_;
  std::uint32_t lead_budget_;
  // The largest tick shift of the run so far; whether the bit layout has
  // changed, and whether it has changed to a shift below that largest one.
  unsigned widest_shift_;
  bool relaid_ = false;
  bool shift_fell_ = false;
  bool unique_;
  bool slot_four_spills_;
  std::int64_t peak_tick_ = 0;
  // The rollback slots whose identifiers the run has seen, one bit each.
  static constexpr unsigned kEverySlot = 0xF;
  unsigned slots_seen_ = 0;
  // Where the run stands, for a report.
  std::int64_t reading_ = 0;
  std::int64_t last_tick_ = 0;
  bool reconfigured_ = false;
  // Every identifier value of the run, whatever layout issued it.
  std::unordered_set<std::uint64_t> seen_;
};

// ---- The library's policy ------------------------------------------------

LibraryOptions library_options(const Record& r) {
  LibraryOptions o;
  o.method = r.method;
  o.base_time = r.base_time;
  o.worker_id = r.worker_id;
  o.workerid_bitlength = r.workerid_bitlength;
  o.seq_bitlength = r.seq_bitlength;
  o.max_seq_number = r.max_seq_number;
  o.min_seq_number = r.min_seq_number;
  o.max_drift_ticks = r.max_drift_ticks;
  return o;
}

bool library_accepts(const LibraryOptions& o, std::int64_t reading) {
  FixedClock clock{reading};
  return !library_rules::check(o, clock).has_value();
}

LibraryOptions changed(LibraryOptions o, const Step& step, std::int64_t reading) {
  const std::uint32_t seq_limit = all_ones(o.seq_bitlength);
  switch (step.change) {
    case Change::kNothing:
      break;
    case Change::kWorkerId:
      o.worker_id = step.value % (all_ones(o.workerid_bitlength) + 1);
      break;
    case Change::kMinSeq:
      o.min_seq_number = kLibraryMinSeqNumber + step.value % (seq_limit - kLibraryMinSeqNumber + 1);
      break;
    case Change::kMaxSeq:
      o.max_seq_number = step.value % (seq_limit + 1);
      break;
    case Change::kDriftBudget:
      o.max_drift_ticks = step.value;
      break;
    case Change::kLayout:
      o.workerid_bitlength = static_cast<std::uint8_t>(1 + step.value % 19);
      o.seq_bitlength = static_cast<std::uint8_t>(3 + step.second_value %
                                                          (kBitBudget - o.workerid_bitlength - 2));
      o.worker_id = step.second_value % (all_ones(o.workerid_bitlength) + 1);
      o.max_seq_number = 0;
      o.min_seq_number = kLibraryMinSeqNumber;
      break;
    case Change::kBaseTime:
      o.base_time = step.value == 0
                        ? 0
                        : std::max(kEarliestBaseTime,
                                   reading - static_cast<std::int64_t>(step.second_value % 100000));
      break;
    case Change::kMethod:
      o.method = static_cast<std::uint8_t>(step.value % 3);
      break;
  }
  return o;
}

void reconfigure(LibraryWorker& worker, ScriptedClock& clock, const LibraryOptions& o,
                 std::int64_t reading) {
  trace_options(o);
  accepted(clock, reading, [&] {
    worker.set_options(o);
    return true;
  });
}

void run_library(const Script& script) {
  LibraryOptions options = library_options(script.record);
  std::int64_t reading = script.start;
  if (!library_accepts(options, reading)) return;
  ScriptedClock clock = bounded_clock();
  trace_options(options);
  LibraryWorker worker = library_worker(options, clock, reading);
  IdLayout layout = library_layout(options);
  const char* const policy = "library";
  Observer<LibraryWorker> observer(policy, layout, /*unique=*/true, false);
  for (const Step& step : script.steps) {
    if (step.reconfigure) {
      const LibraryOptions next = changed(options, step, reading);
      if (!library_accepts(next, reading)) continue;
      options = next;
      reconfigure(worker, clock, options, reading);
      layout = library_layout(options);
      observer.after_reconfigure(layout, worker.state());
      continue;
    }
    reading = moved(reading, step.clock_move);
    for (int i = 0; i < step.calls; ++i) {
      const auto before = worker.state();
      const Draw draw =
          draw_at(clock, reading, observer.wait_allowance(), [&] { return worker.next_id(); });
      trace_call(policy, reading, draw, worker.state());
      if (!observer.after_draw(draw, reading, before, worker.state())) return;
      reading = draw.latest;
    }
  }
}

// ---- idgen_bench's policy ------------------------------------------------

BenchOptions bench_options(const Record& r) {
  BenchOptions o;
  o.method = r.method;
  o.base_time = r.base_time;
  o.worker_id = static_cast<std::uint16_t>(r.worker_id);
  o.workerid_bitlength = r.workerid_bitlength;
  o.seq_bitlength = r.seq_bitlength;
  o.max_seq_number = static_cast<std::int32_t>(r.max_seq_number);
  o.min_seq_number = static_cast<std::int32_t>(r.min_seq_number);
  o.max_drift_ticks = static_cast<std::int32_t>(r.max_drift_ticks);
  return o;
}

void run_bench(const Script& script) {
  const BenchOptions options = bench_options(script.record);
  std::int64_t reading = script.start;
  FixedClock rule_clock{reading};
  if (facade_rules::check(options, rule_clock)) return;
  ScriptedClock clock = bounded_clock();
  BenchWorker worker(make_sf_m1_state(options), clock);
  const IdLayout layout = bench_layout(options);
  // Below 5 ordinary sequence values may meet the rollback slots, which
  // idgen_bench's records allow.
  const bool unique = layout.min_seq >= kLibraryMinSeqNumber;
  const char* const policy = "bench";
  Observer<BenchWorker> observer(policy, layout, unique, layout.seq_bits == 2);
  for (const Step& step : script.steps) {
    if (step.reconfigure) continue;  // idgen_bench never reconfigures its worker
    reading = moved(reading, step.clock_move);
    for (int i = 0; i < step.calls; ++i) {
      const auto before = worker.state();
      const Draw draw =
          draw_at(clock, reading, observer.wait_allowance(), [&] { return worker.next_id(); });
      trace_call(policy, reading, draw, worker.state());
      if (!observer.after_draw(draw, reading, before, worker.state())) return;
      reading = draw.latest;
    }
  }
}

}  // namespace
}  // namespace nuvgen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nuvgen::fuzz::Script script = nuvgen::fuzz::read_script(data, size);
  nuvgen::fuzz::run_library(script);
  nuvgen::fuzz::run_bench(script);
  return 0;
}
