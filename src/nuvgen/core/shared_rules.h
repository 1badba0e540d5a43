// The rules that both rule sets run, each with its own messages: the
// base-time rule and the rules on the bit layout.
#pragma once

#include <cstdint>

#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/rule_message.h"

namespace nuvgen {

// The base time is no earlier than the earliest base time and not ahead of
// the clock. The clock is read once, and only when the first test passes.
template <typename Clock>
CheckResult check_base_time(std::int64_t base_time, Clock& clock, const RuleMessage& message) {
  if (base_time < kEarliestBaseTime) return Violation{&message};
  if (base_time > clock.now_ms()) return Violation{&message};
  return {};
}

struct BitLayoutMessages {
  const RuleMessage& bit_budget;
  const RuleMessage& worker_id;
  const RuleMessage& seq_bitlength;
};

// In this order: the two bit lengths fit the bit budget (added in full, not
// in 8 bits), the worker id fits its bits, and the sequence bits are 2 to 21.
// The worker-id limit is derived only once the budget has bounded its bits.
template <typename Options>
CheckResult check_bit_layout(const Options& options, const BitLayoutMessages& messages) {
  if (unsigned{options.workerid_bitlength} + unsigned{options.seq_bitlength} > kBitBudget) {
    return Violation{&messages.bit_budget};
  }
  const std::uint32_t worker_id_limit = all_ones(options.workerid_bitlength);
  if (options.worker_id > worker_id_limit) return Violation{&messages.worker_id, worker_id_limit};
  if (options.seq_bitlength < kMinSeqBitLength || options.seq_bitlength > kMaxSeqBitLength) {
    return Violation{&messages.seq_bitlength};
  }
  return {};
}

}  // namespace nuvgen
