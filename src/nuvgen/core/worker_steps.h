// The steps both workers share: reading the tick, composing an identifier
// and waiting for the clock to pass the last tick.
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

// The clock's current tick: milliseconds since the worker's base time,
// negative while the clock reads earlier.
template <typename Clock, typename WorkerId>
std::int64_t current_tick(Clock& clock, const WorkerState<WorkerId>& state) {
  return clock.now_ms() - state.base_time;
}

// Reads the clock back to back, without sleeping, yielding or letting go of
// the caller's lock, until its tick is past `last_tick`; always makes at
// least one fresh reading.
template <typename Clock, typename WorkerId>
std::int64_t wait_past_last_tick(Clock& clock, const WorkerState<WorkerId>& state) {
  std::int64_t now = current_tick(clock, state);
  while (now <= state.last_tick) now = current_tick(clock, state);
  return now;
}

}  // namespace nuvgen
