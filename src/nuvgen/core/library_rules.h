// The shared library's rule set for an options record.
//
// The rules run in a fixed order and stop at the first one that fails; only
// that rule's message is reported. A base time of 0 stands for the default
// and skips the base-time rule, so the clock is then not read.
#pragma once

#include <cstdint>

#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/rule_message.h"
#include "nuvgen/core/shared_rules.h"

namespace nuvgen::library_rules {

inline constexpr RuleMessage kBaseTimeError = fixed_message("BaseTime error.");
inline constexpr RuleMessage kWorkerIdBitLengthError =
    fixed_message("WorkerIdBitLength error.(range:[1, 21])");
inline constexpr RuleMessage kBitBudgetError =
    fixed_message("error\xEF\xBC\x9AWorkerIdBitLength + SeqBitLength <= 22");
inline constexpr RuleMessage kWorkerIdError = limit_message("WorkerId error. (range:[0, ", " ]");
inline constexpr RuleMessage kSeqBitLengthError =
    fixed_message("SeqBitLength error. (range:[2, 21])");
inline constexpr RuleMessage kMaxSeqNumberError =
    limit_message("MaxSeqNumber error. (range:[1, ", "]");
inline constexpr RuleMessage kMinSeqNumberError =
    limit_message("MinSeqNumber error. (range:[5, ", "]");

// Returns the first rule that `options` breaks, or nothing when all pass.
// `clock.now_ms()` gives the current time in milliseconds since the epoch.
template <typename Clock>
CheckResult check(const LibraryOptions& options, Clock& clock) {
  if (options.base_time != 0) {
    if (CheckResult broken = check_base_time(options.base_time, clock, kBaseTimeError)) {
      return broken;
    }
  }
  if (options.workerid_bitlength == 0) return Violation{&kWorkerIdBitLengthError};
  if (CheckResult broken =
          check_bit_layout(options, {kBitBudgetError, kWorkerIdError, kSeqBitLengthError})) {
    return broken;
  }
  const std::uint32_t seq_limit = all_ones(options.seq_bitlength);
  if (options.max_seq_number > seq_limit) return Violation{&kMaxSeqNumberError, seq_limit};
  if (options.min_seq_number < kLibraryMinSeqNumber || options.min_seq_number > seq_limit) {
    return Violation{&kMinSeqNumberError, seq_limit};
  }
  return {};
}

}  // namespace nuvgen::library_rules
