// The identifier values that earlier bit layouts of a worker used, and the
// ticks of the current layout that stay clear of them.
//
// Why a change of layout needs them. An id is the tick shifted left by the
// tick shift s (the sum of the two bit lengths) plus the worker part and the
// sequence value below it, so every id of tick t lies in the block of values
// [t << s, (t << s) + 2^s - 1]. Two layouts with the same sum share blocks:
// a rollback id of the new layout (its worker part, slot 1..4) can have the
// value of an ordinary id that the old one issued on a past tick. Layouts
// with different sums have blocks of different sizes, so ticks of one cover
// ids of the other. The last tick and the rollback ranges are counted in
// ticks, so they cannot see either; values can.
//
// The rule, and why no value is issued twice by one worker:
//
// (1) Within one layout no value comes twice: ordinary ids lie on the
//     last tick or on a later one, which is opened only above the last tick;
//     rollback ids lie below the last tick and carry the slots 1..4, which
//     no ordinary sequence value takes (the library's minimum is 5), and a
//     slot never comes back to a tick that its range of covered ticks holds.
//     A change of worker id, sequence range or base time keeps this (the
//     last tick then counts as used up, and it and the covered ranges are
//     counted in the worker's own ticks, whatever the base time), so only a
//     change of the bit lengths reserves anything.
// (2) Everything a layout issued lies in its footprint: its ordinary ids lie
//     on the ticks from the first one opened under it (`layout_first_tick`)
//     to the last tick, since the first id of a layout always opens a tick
//     above the last one and the last tick never goes down; its rollback ids
//     lie on the ticks of the slots' covered ranges and of its part of the
//     run under way (from above `rollback_tick` up to `rollback_run_top`: a
//     run under way at a change of layout goes on under the new one, which
//     issues the rest of it). By (4) the layout issued nothing on a tick
//     whose block meets a range reserved before it, so on a change of layout,
//     before anything else changes, the blocks of the other ticks of those
//     spans go into the reserved ranges, and no more: the block of a tick
//     that a jump or a rollback run passed, under this layout's shift, would
//     reach values that nobody issued. Ranges that meet or touch join;
//     ranges apart stay apart, however many there are, so the values
//     reserved are those footprints and nothing more: a later layout finds
//     every value that no earlier one used (a bounded number of ranges would
//     have to merge into hulls that cover values nobody issued, and a layout
//     whose ticks lie in such a gap would jump past it, years ahead). Each
//     layout's values are so reserved once, under its own shift: its part of
//     a run under way is not reserved again under the shift of a later one.
// (3) The covered ranges are then cleared and the first tick forgotten: what
//     they described is reserved now, and from here they describe the new
//     layout alone (a run under way carries on, and the new layout's part of
//     it begins below the tick where it stands).
// (4) The new layout takes no tick whose block meets a reserved range: a
//     tick to be opened moves up to the first tick above such a range (ahead
//     of the clock, so later readings behind it give rollback ids, as after
//     any jump ahead), and a rollback tick moves down to the first tick below
//     it, as it moves below the ticks its slot covered. So a new id differs
//     from every id of an earlier layout by (2) and (4), and from every id of
//     its own layout by (1).
//
// What it costs. A change to a layout with the same sum makes rollback runs
// go below the ticks the old layout used, or wait for the clock when nothing
// is left above tick 0. A change to a smaller sum moves ids below the earlier
// ones (the tick is shifted by fewer bits); when the old layout ran for so
// long that the new ticks reach its values, the worker jumps ahead past them.
// A change to a sum at least as large as every earlier one never meets their
// values on ordinary ticks. The spans of (2) are hulls: a layout's ordinary
// ticks count from its first to its last, those that the clock passed while
// no id was drawn included, and a slot's covered range joins its runs; so
// "ran for so long" counts from the layout's first id to its last.
//
// Ticks are taken from 1 up to the last one whose ids are still non-negative
// 64-bit values (`top_tick`). The library's worker issues no id on a tick
// below 1: its last tick starts at 0, a tick is opened only above it, and
// rollback ticks lie above 0. No id goes out on a tick above the top: the
// worker refuses such a call (snow_worker_m1.h), so the last tick never
// passes it either. The one place where the last tick can go down is a
// change to a larger tick shift that could not compose it
// (`carry_last_tick`): the new layout has issued nothing yet, and what the
// old one issued is reserved, so (1) to (4) hold from there on.
//
// The ranges live in a vector that grows only in `set_options`. A call of
// `next_id` searches them only when a tick leaves the span of clear ticks
// that the last search found (`clear_span_around`), and a search is a binary
// one: hundreds of ranges cost the ordinary call nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "nuvgen/core/worker_state.h"

namespace nuvgen::reserved_ids {

inline constexpr std::uint64_t kTopValue = std::numeric_limits<std::int64_t>::max();

// The last tick whose ids, shifted by `shift`, are non-negative.
constexpr std::int64_t top_tick(std::uint8_t shift) {
  return static_cast<std::int64_t>(kTopValue >> shift);
}

// The values of the ticks `low`..`high` (within 0..top_tick) under `shift`.
constexpr IdRange block_of(std::int64_t low, std::int64_t high, std::uint8_t shift) {
  const std::uint64_t below = (std::uint64_t{1} << shift) - 1;
  return {static_cast<std::uint64_t>(low) << shift,
          (static_cast<std::uint64_t>(high) << shift) | below};
}

// Adds `range` to the reserved ranges, joining it with every range it meets
// or touches, so that they stay sorted and apart and reserve exactly the
// values added, however many there are. Runs only in `set_options`, which
// makes room first (make_room), so it allocates nothing itself.
template <typename WorkerId>
void reserve(WorkerState<WorkerId>& state, IdRange range) {
  std::vector<IdRange>& ranges = state.reserved;
  // Values stay at or below kTopValue, so adding 1 cannot wrap.
  const auto first = std::partition_point(
      ranges.begin(), ranges.end(), [&](const IdRange& kept) { return kept.high + 1 < range.low; });
  auto last = first;
  for (; last != ranges.end() && last->low <= range.high + 1; ++last) {
    range = {std::min(range.low, last->low), std::max(range.high, last->high)};
  }
  if (first == last) {
    ranges.insert(first, range);
  } else {
    *first = range;
    ranges.erase(first + 1, last);
  }
}

// The ticks under `shift` whose blocks meet `range`.
constexpr std::int64_t low_tick_of(const IdRange& range, std::uint8_t shift) {
  return static_cast<std::int64_t>(range.low >> shift);
}
constexpr std::int64_t high_tick_of(const IdRange& range, std::uint8_t shift) {
  return static_cast<std::int64_t>(range.high >> shift);
}

// The first range whose ticks do not all lie below `tick`. The ranges are
// sorted and apart, so their ticks are sorted too: a binary search.
template <typename WorkerId>
auto first_range_not_below(const WorkerState<WorkerId>& state, std::int64_t tick) {
  return std::partition_point(
      state.reserved.begin(), state.reserved.end(),
      [&](const IdRange& range) { return high_tick_of(range, state.tick_shift) < tick; });
}

// `tick`, or the first tick above it whose block meets no reserved range;
// above top_tick when none is left up to it. Ticks below 0 hold values no
// range reaches.
template <typename WorkerId>
std::int64_t first_clear_tick_from(const WorkerState<WorkerId>& state, std::int64_t tick) {
  if (tick < 0 || tick > top_tick(state.tick_shift)) return tick;
  for (auto range = first_range_not_below(state, tick);
       range != state.reserved.end() && low_tick_of(*range, state.tick_shift) <= tick; ++range) {
    tick = high_tick_of(*range, state.tick_shift) + 1;
  }
  return tick;
}

// `tick`, or the first tick below it whose block meets no reserved range;
// 0 or less when none is left above 0.
template <typename WorkerId>
std::int64_t last_clear_tick_from(const WorkerState<WorkerId>& state, std::int64_t tick) {
  if (tick > top_tick(state.tick_shift)) return tick;
  while (tick > 0) {
    const auto range = first_range_not_below(state, tick);
    if (range == state.reserved.end() || low_tick_of(*range, state.tick_shift) > tick) break;
    tick = low_tick_of(*range, state.tick_shift) - 1;
  }
  return tick;
}

// A span of ticks [low, high], both ends included.
struct TickSpan {
  std::int64_t low = 1;
  std::int64_t high = 0;  // empty until set

  bool contains(std::int64_t tick) const { return low <= tick && tick <= high; }
};

// The widest span around `tick`, a tick whose block meets no reserved range
// and no higher than top_tick, over which that stays so: from above the
// ranges below it up to below the first range above it, or to top_tick.
template <typename WorkerId>
TickSpan clear_span_around(const WorkerState<WorkerId>& state, std::int64_t tick) {
  const std::uint8_t shift = state.tick_shift;
  const auto above = first_range_not_below(state, tick);
  TickSpan span{std::numeric_limits<std::int64_t>::min(), top_tick(shift)};
  if (above != state.reserved.begin()) span.low = high_tick_of(*(above - 1), shift) + 1;
  if (above != state.reserved.end())
    span.high = std::min(span.high, low_tick_of(*above, shift) - 1);
  return span;
}

// Calls `visit(low, high)` for every run of ticks within `low`..`high` (as
// far as they lie within 1..top_tick) whose blocks meet no reserved range,
// from the lowest up. The current layout issued nothing on the other ticks,
// since it opens and rolls back only onto such clear ticks (snow_worker_m1.h).
// `visit` may reserve the blocks of the run it is given: that changes
// nothing above the run.
template <typename WorkerId, typename Visit>
void for_each_clear_run(const WorkerState<WorkerId>& state, std::int64_t low, std::int64_t high,
                        Visit&& visit) {
  const std::int64_t top = top_tick(state.tick_shift);
  if (low < 1) low = 1;
  if (high > top) high = top;
  for (std::int64_t tick = first_clear_tick_from(state, low); tick <= high;) {
    const std::int64_t end = std::min(high, clear_span_around(state, tick).high);
    visit(tick, end);
    if (end == high) return;
    tick = first_clear_tick_from(state, end + 1);
  }
}

// Calls `visit(low, high)` for every span of ticks that may hold what the
// current layout issued, (2) above: its ordinary ticks, the ticks its slots'
// rollback runs covered, and its part of the run under way.
template <typename WorkerId, typename Visit>
void for_each_footprint_span(const WorkerState<WorkerId>& state, Visit&& visit) {
  if (state.layout_first_tick != kNoTick) visit(state.layout_first_tick, state.last_tick);
  for (const CoveredTicks& covered : state.rollback_covered) {
    if (covered.high > 0) visit(covered.low, covered.high);
  }
  if (state.rollback_tick > 0) visit(state.rollback_tick + 1, state.rollback_run_top);
}

// Room for a footprint, taken before anything changes, so that a failed
// allocation leaves the ranges as they were. Each call of `reserve` adds at
// most one range, and the clear runs that reserve_footprint meets are
// pieces of those counted here, before any of them is reserved: reserving a
// run leaves the ticks below and above it as clear as they were, and the
// runs that a reserved one splits touch it, so they join it.
template <typename WorkerId>
void make_room(WorkerState<WorkerId>& state) {
  std::size_t runs = 0;
  for_each_footprint_span(state, [&](std::int64_t low, std::int64_t high) {
    for_each_clear_run(state, low, high, [&](std::int64_t, std::int64_t) { ++runs; });
  });
  state.reserved.reserve(state.reserved.size() + runs);
}

// Reserves everything the current layout issued, (2) above: the blocks of
// the clear ticks of its footprint, and no tick that holds a value of an
// earlier layout, whose blocks under this layout's shift would reach values
// that nobody issued.
template <typename WorkerId>
void reserve_footprint(WorkerState<WorkerId>& state) {
  for_each_footprint_span(state, [&](std::int64_t low, std::int64_t high) {
    for_each_clear_run(state, low, high, [&](std::int64_t run_low, std::int64_t run_high) {
      reserve(state, block_of(run_low, run_high, state.tick_shift));
    });
  });
}

// After a change to the tick shift `shift`: a last tick beyond what the new
// layout can compose (reachable only after a jump past reserved values under
// a smaller sum) is carried over by value instead, as the tick of the new
// layout that holds the last value of the old last tick; a run under way
// above it ends (its ticks are reserved). Otherwise the last tick carries
// over as it is.
template <typename WorkerId>
void carry_last_tick(WorkerState<WorkerId>& state, std::uint8_t shift) {
  if (state.last_tick <= top_tick(shift)) return;
  const std::uint64_t last_value =
      state.last_tick <= top_tick(state.tick_shift)
          ? block_of(state.last_tick, state.last_tick, state.tick_shift).high
          : kTopValue;
  state.last_tick = static_cast<std::int64_t>(last_value >> shift);
  if (state.rollback_tick >= state.last_tick) state.rollback_tick = 0;
}

}  // namespace nuvgen::reserved_ids
