// Composing an identifier from a tick and a sequence value.
#pragma once

#include <cstdint>

#include "nuvgen/core/worker_state.h"

namespace nuvgen {

// The tick shifted left by `tick_shift`, joined with the worker id shifted
// left by `seq_bitlength` and with `seq`. The shift is done on the unsigned
// 64-bit pattern, so a negative tick keeps its low `tick_shift` bits clear and
// the result is the two's-complement identifier.
template <typename Join, typename WorkerId>
constexpr std::int64_t compose_id(const WorkerState<WorkerId>& state, std::int64_t tick,
                                  std::uint32_t seq) {
  const std::uint64_t tick_part = static_cast<std::uint64_t>(tick) << state.tick_shift;
  const std::uint64_t worker_part = std::uint64_t{state.worker_id} << state.seq_bitlength;
  return static_cast<std::int64_t>(Join::join(tick_part, worker_part, seq));
}

}  // namespace nuvgen
