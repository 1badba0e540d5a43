// Feeds arbitrary options records to both rule sets. A record either fails
// with exactly one of its rule set's messages, rendered with the limit that
// the record's own bit length gives, and breaks the rule behind that message;
// or it passes, and then the worker built from it (the library's through
// set_options, idgen_bench's through its facade, either method) issues only
// identifiers whose fields hold the configured worker id, a sequence value of
// the record and a tick of the clock.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/library_rules.h"
#include "nuvgen/core/rule_message.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/gen/default_id_generator.h"
#include "scripted_clock.h"

namespace nuvgen::fuzz {
namespace {

using testing::ScriptedClock;

constexpr int kMaxDraws = 300;

// Mostly a value near the edges that matter, sometimes any value at all.
template <typename T>
T near_or_any(FuzzedDataProvider& in, T low, T high) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<T>(low, high) : in.ConsumeIntegral<T>();
}

std::int64_t read_base_time(FuzzedDataProvider& in, std::int64_t reading) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      return 0;
    case 1:
      return kEarliestBaseTime - 1;
    case 2:
      return kEarliestBaseTime;
    case 3:
      return reading;
    case 4:
      return reading + 1;
    case 5:
      return in.ConsumeIntegralInRange<std::int64_t>(kEarliestBaseTime, kLatestReading);
    default:
      return in.ConsumeIntegral<std::int64_t>();
  }
}

// One documented message, as its rule set reports it for this record, and
// whether the record breaks the rule behind it.
struct Expected {
  std::string message;
  bool broken;
};

std::string rendered(const RuleMessage& rule, std::uint32_t limit) {
  return std::string(rule.text) + std::to_string(limit) + std::string(rule.after_limit);
}

bool seq_bits_in_range(unsigned bits) {
  return bits >= kMinSeqBitLength && bits <= kMaxSeqBitLength;
}

void expect_one_of(const Violation& violation, const std::vector<Expected>& documented,
                   const char* rule_set) {
  const std::string message = violation.message();
  for (const Expected& e : documented) {
    if (e.message != message) continue;
    expect(e.broken, std::string(rule_set) + " rules report \"" + message +
                         "\" for a record within that rule");
    return;
  }
  fail(std::string(rule_set) + " rules report \"" + message + "\", which is none of theirs");
}

// Draws identifiers on a clock that moves forward only, checking each
// against the layout that the record gives.
template <typename Next>
void draw_within_fields(FuzzedDataProvider& in, ScriptedClock& clock, std::int64_t reading,
                        const IdLayout& layout, bool classic, Next&& next) {
  const int draws = in.ConsumeIntegralInRange<int>(1, kMaxDraws);
  for (int i = 0; i < draws; ++i) {
    if (in.ConsumeBool()) ++reading;
    const Draw draw = draw_at(clock, reading, layout.wait_allowance(), next);
    // A clock behind the base time reads behind the worker's first tick, 0,
    // with no tick below it for a rollback identifier: the worker waits for
    // the clock to reach the base time.
    if (reading < layout.base_time && draw.reads > kReadsOfAWaitWithinBudget) return;
    expect(draw.reads <= kReadsOfAWaitWithinBudget,
           "a call with the clock at tick " + std::to_string(reading - layout.base_time) +
               " waited past the drift budget of " + std::to_string(layout.drift_budget) +
               " ticks");
    reading = draw.latest;
    const std::string what = describe(draw.id, layout);
    expect(layout.worker_of(draw.id) == layout.worker_id,
           what + " does not carry worker " + std::to_string(layout.worker_id));
    const std::uint32_t seq = layout.seq_of(draw.id);
    const std::int64_t tick = layout.tick_of(draw.id);
    const std::int64_t clock_tick = draw.latest - layout.base_time;
    if (classic) {
      expect(seq == layout.min_seq || seq <= layout.max_seq,
             what + " has a sequence value above the maximum");
      expect(tick == clock_tick,
             what + " is not on the clock's tick " + std::to_string(clock_tick));
    } else {
      expect(layout.ordinary_seq(seq), what + " has a sequence value outside " +
                                           std::to_string(layout.min_seq) + ".." +
                                           std::to_string(layout.max_seq));
      expect(tick >= clock_tick && tick - clock_tick <= layout.wait_allowance() - 1,
             what + " is not within the drift budget of the clock's tick " +
                 std::to_string(clock_tick));
    }
  }
}

// ---- The library's rule set --------------------------------------------

std::vector<Expected> library_messages(const LibraryOptions& o, std::int64_t reading) {
  namespace r = library_rules;
  const unsigned w = o.workerid_bitlength, s = o.seq_bitlength;
  std::vector<Expected> documented = {
      {std::string(r::kBaseTimeError.text),
       o.base_time != 0 && (o.base_time < kEarliestBaseTime || o.base_time > reading)},
      {std::string(r::kWorkerIdBitLengthError.text), w == 0},
      {std::string(r::kBitBudgetError.text), w + s > kBitBudget},
      {std::string(r::kSeqBitLengthError.text), !seq_bits_in_range(s)},
  };
  if (w <= kBitBudget) {
    documented.push_back({rendered(r::kWorkerIdError, all_ones(w)), o.worker_id > all_ones(w)});
  }
  if (seq_bits_in_range(s)) {
    const std::uint32_t limit = all_ones(s);
    documented.push_back({rendered(r::kMaxSeqNumberError, limit), o.max_seq_number > limit});
    documented.push_back({rendered(r::kMinSeqNumberError, limit),
                          o.min_seq_number < kLibraryMinSeqNumber || o.min_seq_number > limit});
  }
  return documented;
}

void fuzz_library_rules(FuzzedDataProvider& in) {
  const std::int64_t reading = in.ConsumeIntegralInRange<std::int64_t>(0, kLatestReading);
  LibraryOptions o;
  o.method = near_or_any<std::uint8_t>(in, 0, 2);
  o.base_time = read_base_time(in, reading);
  o.workerid_bitlength = near_or_any<std::uint8_t>(in, 0, 23);
  o.seq_bitlength = near_or_any<std::uint8_t>(in, 0, 23);
  o.worker_id = near_or_any<std::uint32_t>(in, 0, 1u << 20);
  o.max_seq_number = near_or_any<std::uint32_t>(in, 0, 1u << 21);
  o.min_seq_number = near_or_any<std::uint32_t>(in, 0, 1u << 21);
  o.max_drift_ticks = near_or_any<std::uint32_t>(in, 0, 40);

  FixedClock rule_clock{reading};
  if (const CheckResult broken = library_rules::check(o, rule_clock)) {
    expect_one_of(*broken, library_messages(o, reading), "the library's");
    return;
  }
  ScriptedClock clock = bounded_clock();
  LibraryWorker worker = library_worker(o, clock, reading);

  draw_within_fields(in, clock, reading, library_layout(o), false,
                     [&] { return worker.next_id(); });
}

// ---- The facade's rule set ---------------------------------------------

std::vector<Expected> facade_messages(const BenchOptions& o, std::int64_t reading) {
  namespace r = facade_rules;
  const unsigned w = o.workerid_bitlength, s = o.seq_bitlength;
  std::vector<Expected> documented = {
      {std::string(r::kBaseTimeError.text),
       o.base_time < kEarliestBaseTime || o.base_time > reading},
      {std::string(r::kBitBudgetError.text), w + s > kBitBudget},
      {std::string(r::kSeqBitLengthError.text), !seq_bits_in_range(s)},
  };
  if (w <= kBitBudget) {
    documented.push_back({rendered(r::kWorkerIdError, all_ones(w)), o.worker_id > all_ones(w)});
  }
  if (seq_bits_in_range(s)) {
    const std::int64_t limit = all_ones(s);
    const auto outside = [limit](std::int32_t v) { return v < 0 || v > limit; };
    documented.push_back({rendered(r::kMaxSeqNumberError, static_cast<std::uint32_t>(limit)),
                          outside(o.max_seq_number)});
    documented.push_back({rendered(r::kMinSeqNumberError, static_cast<std::uint32_t>(limit)),
                          outside(o.min_seq_number)});
  }
  return documented;
}

void fuzz_facade_rules(FuzzedDataProvider& in) {
  const std::int64_t reading = in.ConsumeIntegralInRange<std::int64_t>(0, kLatestReading);
  BenchOptions o;
  o.method = near_or_any<std::uint16_t>(in, 0, 3);
  o.base_time = read_base_time(in, reading);
  o.workerid_bitlength = near_or_any<std::uint8_t>(in, 0, 23);
  o.seq_bitlength = near_or_any<std::uint8_t>(in, 0, 23);
  o.worker_id = near_or_any<std::uint16_t>(in, 0, 1024);
  o.max_seq_number = near_or_any<std::int32_t>(in, -2, 1 << 21);
  o.min_seq_number = near_or_any<std::int32_t>(in, -2, 1 << 21);
  o.max_drift_ticks = near_or_any<std::int32_t>(in, -1, 40);

  FixedClock rule_clock{reading};
  if (const CheckResult broken = facade_rules::check(o, rule_clock)) {
    expect_one_of(*broken, facade_messages(o, reading), "the facade's");
    return;
  }
  // The facade's own check reads the clock once, then builds the worker
  // that `method` names.
  ScriptedClock clock = bounded_clock();
  clock.then({reading});
  BasicIdGenerator<testing::ScriptedBenchPolicy> generator(o, clock);
  drain(clock);

  draw_within_fields(in, clock, reading, bench_layout(o), o.method == 2,
                     [&] { return generator.new_long(); });
}

}  // namespace
}  // namespace nuvgen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    nuvgen::fuzz::fuzz_library_rules(in);
  } else {
    nuvgen::fuzz::fuzz_facade_rules(in);
  }
  return 0;
}
