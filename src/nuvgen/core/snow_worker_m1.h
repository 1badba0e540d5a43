// SnowWorkerM1, the drift-tolerant worker.
//
// Within a tick the sequence counts up from `min_seq_number`. When a tick's
// sequence values are used up the worker does not wait: it drifts onto the
// following ticks, ahead of the clock, borrowing at most `max_drift_ticks`
// ticks per drift episode, and only then waits for the clock to pass the last
// borrowed tick. When the clock reads behind the last tick it issues rollback
// identifiers on ticks below it, carrying the reserved sequence values 1..4;
// while drifting, a reading further behind than the drift budget reaches is
// such a step back too, so no call waits longer than that budget allows.
// After a change of bit layout no id takes a value that an earlier layout
// issued (reserved_ids.h). No id goes out on a tick above the last one that
// the layout can compose as a non-negative 64-bit value: such a call fails
// and changes nothing, and the worker goes on once the clock reads within
// range again.
//
// One algorithm serves both deliverables; what differs (clock, worker-id
// width, how parts are joined, lock) comes from the policy (policies.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "nuvgen/contract/i_snow_worker.h"
#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/library_rules.h"
#include "nuvgen/core/policies.h"
#include "nuvgen/core/reserved_ids.h"
#include "nuvgen/core/rule_message.h"
#include "nuvgen/core/worker_state.h"
#include "nuvgen/core/worker_steps.h"

namespace nuvgen {

// `drift_episodes` is set back to 0 at the end of an episode once above this.
inline constexpr std::uint32_t kDriftEpisodeResetAbove = 10000;
// A reconfiguration with `method` 1 ends with this pause.
inline constexpr std::chrono::nanoseconds kReconfigurePause = std::chrono::milliseconds(500);

// The report of a call whose id would need a tick past the last one that the
// bit layout can compose: the clock's reading and that last tick, both in
// milliseconds since 1970-01-01 00:00:00 on the worker's clock (UTC in the
// library; idgen_bench reads its local wall clock as if it were UTC). Either
// the clock reads past the last tick, or it reads at or before it and every
// tick from the clock's up to the last one is used up: borrowed by ids drawn
// ahead of the clock, or holding values of earlier layouts. The second case
// says so, since a reading below the last tick would not explain the failure.
inline std::string past_last_tick_message(std::int64_t reading_ms, std::int64_t last_tick_ms) {
  if (reading_ms <= last_tick_ms) {
    return "Clock error: no id fits the bit layout: every tick up to the layout's last tick, at " +
           std::to_string(last_tick_ms) + ", is used up; the clock reads " +
           std::to_string(reading_ms) + " ms since 1970-01-01 00:00:00 UTC.";
  }
  return "Clock error: no id fits the bit layout: the clock reads " + std::to_string(reading_ms) +
         " ms since 1970-01-01 00:00:00 UTC, and the layout's last tick is at " +
         std::to_string(last_tick_ms) + ".";
}

template <typename Policy>
class SnowWorkerM1 {
 public:
  using Clock = typename Policy::Clock;
  using State = WorkerState<typename Policy::WorkerId>;

  // Every worker is configured when it is built, so none can issue an id
  // before it is.
  //
  // The library's way: `options` are checked by the library's rule set and
  // taken into use by `set_options`, its 500 ms pause for `method` 1
  // included; a broken rule throws CallFailure and no worker exists.
  explicit SnowWorkerM1(const LibraryOptions& options, Clock clock = {})
      : clock_(std::move(clock)) {
    state_.base_time = kDefaultBaseTime;
    set_options(options);
  }

  // idgen_bench's way: a starting state that make_sf_m1_state made from a
  // record its rule set passed (tests build other states to start from).
  explicit SnowWorkerM1(const State& configured, Clock clock = {})
      : state_(configured), clock_(std::move(clock)) {}

  // The next identifier. Reads the clock once, and again and again only when
  // a drift episode has spent its budget and the clock has not yet passed the
  // last borrowed tick. Holds the policy's lock throughout; allocates nothing.
  std::int64_t next_id() {
    std::lock_guard<typename Policy::Lock> guard(lock_);
    const std::int64_t now = current_tick(clock_, state_);
    return state_.drifting ? next_while_drifting(now) : next_in_order(now);
  }

  // Validates `options` by the library's rule set and takes them into use;
  // throws CallFailure with the first broken rule's message and then changes
  // nothing. The tick, rollback and drift state carry over, but the last tick
  // counts as used up: ids issued on it under the old settings may carry any
  // of the new sequence values, so the next id goes to a later tick. New bit
  // lengths also reserve the values of every id issued so far, which no
  // later id takes (reserved_ids.h). With `method` 1 it returns only after a
  // pause of 500 ms.
  void set_options(const LibraryOptions& options);

  const State& state() const { return state_; }

 private:
  std::int64_t compose(std::int64_t tick, std::uint32_t seq) const {
    return compose_id<typename Policy::Join>(state_, tick, seq);
  }

  // The tick to open in place of `tick`: itself, or after a change of layout
  // the first tick from there on that holds no value of an earlier layout
  // (reserved_ids.h). Throws PassingFailure when that lies above the last
  // tick the layout can compose; callers ask before they change anything,
  // so such a call leaves the worker as it was. `now` is the clock's tick.
  std::int64_t tick_to_open(std::int64_t tick, std::int64_t now) {
    return clear_.contains(tick) ? tick : search_tick_to_open(tick, now);
  }

  [[gnu::noinline]] std::int64_t search_tick_to_open(std::int64_t tick, std::int64_t now) {
    tick = reserved_ids::first_clear_tick_from(state_, tick);
    if (tick > reserved_ids::top_tick(state_.tick_shift)) throw_past_last_tick(now);
    clear_ = reserved_ids::clear_span_around(state_, tick);
    return tick;
  }

  [[noreturn]] void throw_past_last_tick(std::int64_t now) const {
    throw PassingFailure(past_last_tick_message(
        now + state_.base_time, reserved_ids::top_tick(state_.tick_shift) + state_.base_time));
  }

  // The first identifier of `tick`, a tick that tick_to_open gave, which
  // becomes the last tick.
  std::int64_t open_tick(std::int64_t tick) {
    if (state_.layout_first_tick == kNoTick) state_.layout_first_tick = tick;
    state_.last_tick = tick;
    state_.next_seq = state_.min_seq_number + 1;
    return compose(tick, state_.min_seq_number);
  }

  std::int64_t next_in_order(std::int64_t now) {
    if (now < state_.last_tick) return next_rollback();
    if (now == state_.last_tick && state_.next_seq <= state_.max_seq_number) {
      if (state_.rollback_tick > 0) end_rollback_run();
      return compose(now, state_.next_seq++);
    }
    // A new tick, or the next one borrowed: found before anything changes,
    // so that a call that fails leaves the worker as it was.
    const bool new_tick = now > state_.last_tick;
    const std::int64_t tick = tick_to_open(new_tick ? now : state_.last_tick + 1, now);
    if (state_.rollback_tick > 0) end_rollback_run();
    return new_tick ? open_tick(tick) : begin_drift(tick);
  }

  // The clock went back: an identifier below the last tick, with the slot of
  // this rollback run, leaving the ordinary state as it was. Each run starts
  // at the tick below the last tick and counts down; a run that meets the
  // ticks its slot covered in earlier runs goes on below them, and a run that
  // has no tick left above 0 gives way to a run with the next slot.
  std::int64_t next_rollback() {
    if (!place_rollback_tick()) return next_in_order(wait_until_caught_up());
    const std::int64_t tick = state_.rollback_tick--;
    if (state_.rollback_tick == 0) end_rollback_run();
    return compose(tick, state_.rollback_slot);
  }

  // Puts `rollback_tick` on a tick that no rollback id of its slot carries.
  // False when every slot has covered all ticks from 1 up to the last tick.
  bool place_rollback_tick() {
    if (state_.rollback_tick > 0) {
      skip_covered_ticks();
      if (state_.rollback_tick > 0) return true;
      end_rollback_run();
    }
    for (std::uint8_t tried = 0; tried < kRollbackSlots; ++tried) {
      state_.rollback_slot = state_.rollback_slot >= kRollbackSlots ? 1 : state_.rollback_slot + 1;
      state_.rollback_tick = state_.last_tick - 1;
      state_.rollback_run_top = state_.rollback_tick;
      skip_covered_ticks();
      if (state_.rollback_tick > 0) return true;
      end_rollback_run();
    }
    return false;
  }

  // Steps (2) and (3) of reserved_ids.h, before the new tick shift `shift`
  // is written. The layout of a worker that is being built has issued
  // nothing, so nothing is reserved then. A run under way carries on, and
  // the new layout's part of it begins below the tick where it stands.
  void begin_layout(std::uint8_t shift) {
    reserved_ids::make_room(state_);
    reserved_ids::reserve_footprint(state_);
    state_.rollback_covered = {};
    state_.layout_first_tick = kNoTick;
    reserved_ids::carry_last_tick(state_, shift);
    state_.rollback_run_top = state_.rollback_tick;
  }

  // During a run `rollback_slot` is 1..4.
  CoveredTicks& covered_by_slot() { return state_.rollback_covered[state_.rollback_slot - 1]; }

  // Moves `rollback_tick` below the ticks its slot covered and, after a
  // change of layout, below every tick that holds a value of an earlier
  // layout. Each pass that moves it moves it down, so the loop ends.
  void skip_covered_ticks() {
    for (;;) {
      std::int64_t tick = state_.rollback_tick;
      const CoveredTicks& covered = covered_by_slot();
      if (covered.contains(tick)) tick = covered.low - 1;
      if (!clear_.contains(tick)) tick = clear_tick_down_from(tick);
      if (tick == state_.rollback_tick) return;
      state_.rollback_tick = tick;
    }
  }

  // `tick`, or the first tick below it that holds no value of an earlier
  // layout; 0 or less when none is left above 0.
  [[gnu::noinline]] std::int64_t clear_tick_down_from(std::int64_t tick) {
    tick = reserved_ids::last_clear_tick_from(state_, tick);
    if (tick > 0) clear_ = reserved_ids::clear_span_around(state_, tick);
    return tick;
  }

  // Adds the run's ticks to its slot's range. Under this layout the run
  // covered the ticks from `rollback_run_top` (the one below the last tick,
  // unless the run carried over from an earlier layout) down to the one above
  // `rollback_tick`; with the slot's earlier range they make one range, since
  // runs never start lower than earlier ones (the last tick never decreases
  // within a layout). Ticks between a short run and an earlier range count
  // as covered too: they are left unused rather than tracked.
  void end_rollback_run() {
    const std::int64_t low = state_.rollback_tick + 1 > 1 ? state_.rollback_tick + 1 : 1;
    const std::int64_t high = state_.rollback_run_top;
    CoveredTicks& covered = covered_by_slot();
    if (low <= high) {
      covered = covered.high == 0 ? CoveredTicks{low, high}
                                  : CoveredTicks{low < covered.low ? low : covered.low,
                                                 high > covered.high ? high : covered.high};
    }
    state_.rollback_tick = 0;
  }

  // No slot has a tick left below the last tick, and any id there would
  // repeat one. With the default layout that takes four times as many
  // rollback ids as milliseconds have passed since the base time, so it
  // happens only to a clock far behind that is drawn from for hours: the
  // worker then waits for the clock, as it does when a drift budget is
  // spent, and goes on with ordinary ids once the clock is back at the last
  // tick.
  std::int64_t wait_until_caught_up() {
    std::int64_t now = current_tick(clock_, state_);
    while (now < state_.last_tick) now = current_tick(clock_, state_);
    return now;
  }

  // The tick is used up: borrow `tick`, the next one that tick_to_open
  // gave, rather than wait.
  std::int64_t begin_drift(std::int64_t tick) {
    ++state_.drift_episodes;
    state_.drift_ticks = 1;
    state_.drift_ids = 1;
    state_.drifting = true;
    return open_tick(tick);
  }

  // While drifting, a clock a little behind the last tick is no rollback: the
  // episode goes on until the clock passes the borrowed ticks or the budget
  // is spent. The budget is tested before the sequence.
  std::int64_t next_while_drifting(std::int64_t now) {
    if (now > state_.last_tick) return end_drift(now);
    if (stepped_back_while_drifting(now)) return end_drift_on_step_back(now);
    if (state_.drift_ticks >= state_.max_drift_ticks) return wait_out_spent_budget();
    if (state_.next_seq <= state_.max_seq_number) {
      ++state_.drift_ids;
      return compose(state_.last_tick, state_.next_seq++);
    }
    const std::int64_t tick = tick_to_open(state_.last_tick + 1, now);
    ++state_.drift_ids;
    ++state_.drift_ticks;
    return open_tick(tick);
  }

  // Drift borrows at most `max_drift_ticks` ticks (one when that is 0) past
  // the clock's reading at the start of the episode, so a reading further
  // behind the last tick than that means the clock itself was set back.
  bool stepped_back_while_drifting(std::int64_t now) const {
    const std::int64_t reach = state_.max_drift_ticks > 0 ? state_.max_drift_ticks : 1;
    return now < state_.last_tick - reach;
  }

  // Reads the clock back to back, without sleeping, yielding or letting go of
  // the lock, until it passes the borrowed ticks; a reading that shows the
  // clock set back ends the wait too. At least one fresh reading is made.
  std::int64_t wait_out_spent_budget() {
    for (;;) {
      const std::int64_t now = current_tick(clock_, state_);
      if (now > state_.last_tick) return end_drift(now);
      if (stepped_back_while_drifting(now)) return end_drift_on_step_back(now);
    }
  }

  void finish_drift_episode() {
    if (state_.drift_episodes > kDriftEpisodeResetAbove) state_.drift_episodes = 0;
    state_.drifting = false;
    state_.drift_ticks = 0;
    state_.drift_ids = 0;
  }

  std::int64_t end_drift(std::int64_t now) {
    const std::int64_t tick = tick_to_open(now, now);
    finish_drift_episode();
    return open_tick(tick);
  }

  // The episode ends and the reading is taken as it would be without drift:
  // behind the last tick, so a rollback id goes out.
  std::int64_t end_drift_on_step_back(std::int64_t now) {
    finish_drift_episode();
    return next_in_order(now);
  }

  [[no_unique_address]] typename Policy::Lock lock_;
  State state_;
  // Ticks known to hold no value of an earlier layout and to lie within the
  // layout's range; empty until a search finds them, and again after every
  // set_options.
  reserved_ids::TickSpan clear_;
  [[no_unique_address]] Clock clock_;
};

template <typename Policy>
void SnowWorkerM1<Policy>::set_options(const LibraryOptions& options) {
  if (const CheckResult broken = library_rules::check(options, clock_)) {
    throw CallFailure(broken->message());
  }
  const std::uint32_t seq_limit = all_ones(options.seq_bitlength);
  if (options.workerid_bitlength != state_.workerid_bitlength ||
      options.seq_bitlength != state_.seq_bitlength) {
    begin_layout(static_cast<std::uint8_t>(options.workerid_bitlength + options.seq_bitlength));
  }
  state_.base_time = options.base_time != 0 ? options.base_time : kDefaultBaseTime;
  state_.workerid_bitlength = options.workerid_bitlength;
  state_.worker_id = options.worker_id;
  state_.seq_bitlength = options.seq_bitlength;
  state_.max_seq_number = options.max_seq_number != 0 ? options.max_seq_number : seq_limit;
  state_.min_seq_number = options.min_seq_number;
  state_.max_drift_ticks =
      options.max_drift_ticks != 0 ? options.max_drift_ticks : kDefaultMaxDriftTicks;
  state_.tick_shift = static_cast<std::uint8_t>(options.workerid_bitlength + options.seq_bitlength);
  // Above the largest sequence value, whatever `min_seq_number` is: the last
  // tick is used up. Validation keeps `max_seq_number` below 2 to the power
  // 21, so the sum cannot wrap.
  state_.next_seq = state_.max_seq_number + 1;
  clear_ = {};
  if (options.method == 1) clock_.sleep_for(kReconfigurePause);
}

// The starting state of idgen_bench's worker for a record that passed the
// facade's rule set. A bit length of 0 reads 6 in the record, but the tick
// shift is the sum of the options' own bit lengths, taken before that default.
inline WorkerState<std::uint16_t> make_sf_m1_state(const BenchOptions& options) {
  WorkerState<std::uint16_t> state;
  state.base_time = options.base_time != 0 ? options.base_time : kDefaultBaseTime;
  state.worker_id = options.worker_id;
  state.workerid_bitlength =
      options.workerid_bitlength != 0 ? options.workerid_bitlength : kBenchDefaultBitLength;
  state.seq_bitlength = options.seq_bitlength != 0 ? options.seq_bitlength : kBenchDefaultBitLength;
  state.max_seq_number = options.max_seq_number != 0
                             ? static_cast<std::uint32_t>(options.max_seq_number)
                             : all_ones(options.seq_bitlength);
  state.min_seq_number = static_cast<std::uint32_t>(options.min_seq_number);
  state.max_drift_ticks = static_cast<std::uint32_t>(options.max_drift_ticks);
  state.tick_shift = static_cast<std::uint8_t>(options.workerid_bitlength + options.seq_bitlength);
  state.next_seq = state.min_seq_number;
  return state;
}

// idgen_bench's drift-tolerant worker, newly allocated, behind ISnowWorker.
// Reads no clock and does not pause.
template <typename Policy = BenchPolicy>
std::unique_ptr<ISnowWorker> make_sf_m1(const BenchOptions& options,
                                        typename Policy::Clock clock = {}) {
  return std::make_unique<SnowWorkerOf<SnowWorkerM1<Policy>>>(make_sf_m1_state(options),
                                                              std::move(clock));
}

}  // namespace nuvgen
