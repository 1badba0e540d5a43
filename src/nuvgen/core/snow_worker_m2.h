// SnowWorkerM2, the classic worker.
//
// Within a tick it counts the sequence up under the mask `max_seq_number`;
// when the masked value wraps to 0 it spins on the clock until the next
// millisecond; when the clock reads behind the last tick it writes a warning
// line on standard output and goes on with the clock's earlier tick. It keeps
// no drift or rollback bookkeeping.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "nuvgen/core/line_writer.h"
#include "nuvgen/core/worker_state.h"
#include "nuvgen/core/worker_steps.h"

namespace nuvgen {

template <typename Policy>
class SnowWorkerM2 {
 public:
  using Clock = typename Policy::Clock;
  using State = WorkerState<typename Policy::WorkerId>;

  // Takes a copy of a configured drift-tolerant worker's state, with a lock
  // of its own. `next_seq` here holds the value issued last.
  explicit SnowWorkerM2(const State& state, Clock clock = {})
      : state_(state), clock_(std::move(clock)) {}

  // The next identifier, with the worker's lock held throughout, the spin
  // for the next millisecond and the warning line included.
  std::int64_t next_id() {
    std::lock_guard<typename Policy::Lock> guard(lock_);
    std::int64_t now = current_tick(clock_, state_);
    if (now == state_.last_tick) {
      state_.next_seq = (state_.next_seq + 1) & state_.max_seq_number;
      if (state_.next_seq == 0) {
        state_.next_seq = state_.min_seq_number;
        now = wait_past_last_tick(clock_, state_);
      }
    } else {
      state_.next_seq = state_.min_seq_number;
      if (now < state_.last_tick) warn_clock_behind(state_.last_tick - now);
    }
    state_.last_tick = now;
    return compose_id<typename Policy::Join>(state_, now, state_.next_seq);
  }

  const State& state() const { return state_; }

 private:
  static void warn_clock_behind(std::int64_t milliseconds) {
    LineBuffer<64> line;
    line << "Time error for " << static_cast<std::uint64_t>(milliseconds) << " milliseconds\n";
    write_all(STDOUT_FILENO, line.view());
  }

  [[no_unique_address]] typename Policy::Lock lock_;
  State state_;
  [[no_unique_address]] Clock clock_;
};

}  // namespace nuvgen
