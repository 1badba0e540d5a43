// DefaultIdGenerator, the generator facade of idgen_bench, and the facade's
// rule set for an options record.
//
// The facade validates its record, builds the worker that `method` names and
// from then on hands out identifiers through ISnowWorker. An invalid record
// is a fatal error of the program: there is no partly built generator.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "nuvgen/contract/i_snow_worker.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/policies.h"
#include "nuvgen/core/rule_message.h"
#include "nuvgen/core/shared_rules.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/core/snow_worker_m2.h"
#include "nuvgen/gen/fatal_error.h"

namespace nuvgen {
namespace facade_rules {

inline constexpr RuleMessage kBaseTimeError = fixed_message("base_time error.");
inline constexpr RuleMessage kBitBudgetError =
    fixed_message("error\xEF\xBC\x9Aworkerid_bitlength + seq_bitlength <= 22");
inline constexpr RuleMessage kWorkerIdError = limit_message("WorkerId error. (range:[1, ", "]");
inline constexpr RuleMessage kSeqBitLengthError =
    fixed_message("seq_bitlength error. (range:[2, 21])");
inline constexpr RuleMessage kMaxSeqNumberError =
    limit_message("MaxSeqNumber error. (range:[1, ", "]");
inline constexpr RuleMessage kMinSeqNumberError =
    limit_message("MinSeqNumber error. (range:[1, ", "]");

// Returns the first rule that `options` breaks, or nothing when all pass.
// Reads the clock once, and only when the base time is not below the
// earliest base time. Fills in no defaults: make_sf_m1 does that.
template <typename Clock>
CheckResult check(const BenchOptions& options, Clock& clock) {
  if (CheckResult broken = check_base_time(options.base_time, clock, kBaseTimeError)) {
    return broken;
  }
  if (CheckResult broken =
          check_bit_layout(options, {kBitBudgetError, kWorkerIdError, kSeqBitLengthError})) {
    return broken;
  }
  const std::uint32_t seq_limit = all_ones(options.seq_bitlength);
  const auto out_of_range = [seq_limit](std::int32_t value) {
    return value < 0 || static_cast<std::uint32_t>(value) > seq_limit;
  };
  if (out_of_range(options.max_seq_number)) return Violation{&kMaxSeqNumberError, seq_limit};
  if (out_of_range(options.min_seq_number)) return Violation{&kMinSeqNumberError, seq_limit};
  return {};
}

}  // namespace facade_rules

// The worker policy decides the clock and lock, so tests build the facade on
// a scripted clock; the program uses DefaultIdGenerator.
template <typename Policy>
class BasicIdGenerator {
 public:
  using Clock = typename Policy::Clock;

  // Ends the program with the first broken rule's message when `options` is
  // invalid. `method` 2 builds the classic worker; any other value the
  // drift-tolerant one.
  explicit BasicIdGenerator(const BenchOptions& options, Clock clock = {})
      : options_(validated(options, clock)), worker_(make_worker(options_, std::move(clock))) {}

  // The worker's next identifier, unchanged.
  std::int64_t new_long() { return worker_->next_id(); }

 private:
  // Kept out of line so that a fatal error's backtrace names this step.
  [[gnu::noinline]] static const BenchOptions& validated(const BenchOptions& options,
                                                         Clock& clock) {
    if (const CheckResult broken = facade_rules::check(options, clock)) {
      fatal_error(broken->message());
    }
    return options;
  }

  static std::unique_ptr<ISnowWorker> make_worker(const BenchOptions& options, Clock clock) {
    if (options.method != 2) return make_sf_m1<Policy>(options, std::move(clock));
    // The classic worker starts from exactly the state that make_sf_m1 gives.
    return std::make_unique<SnowWorkerOf<SnowWorkerM2<Policy>>>(make_sf_m1_state(options),
                                                                std::move(clock));
  }

  BenchOptions options_;
  std::unique_ptr<ISnowWorker> worker_;
};

using DefaultIdGenerator = BasicIdGenerator<BenchPolicy>;

}  // namespace nuvgen
