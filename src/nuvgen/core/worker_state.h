// The state record of the drift-tolerant worker, which the classic worker
// carries unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace nuvgen {

// The rollback ids carry one of this many slots, the sequence values 1..4.
inline constexpr std::uint8_t kRollbackSlots = 4;

// The ticks that the rollback ids of one slot have covered, as one range
// [low, high]. Rollback ids lie on ticks 1 and up, so a `high` of 0 means
// that the slot has covered none yet.
struct CoveredTicks {
  std::int64_t low = 0;
  std::int64_t high = 0;

  bool contains(std::int64_t tick) const { return high > 0 && low <= tick && tick <= high; }

  friend bool operator==(const CoveredTicks&, const CoveredTicks&) = default;
};

// A range of identifier values [low, high], both ends included, taken as
// unsigned 64-bit patterns.
struct IdRange {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  friend bool operator==(const IdRange&, const IdRange&) = default;
};

// No tick has been opened under the current bit layout yet. Every tick that
// is opened lies above the last tick, so none is this value.
inline constexpr std::int64_t kNoTick = std::numeric_limits<std::int64_t>::min();

// Worker ids are 32 bits wide in the library and 16 bits in idgen_bench.
template <typename WorkerId>
struct WorkerState {
  // Epoch of the tick count, in milliseconds of the worker's clock.
  std::int64_t base_time = 0;
  // Placed in every identifier.
  WorkerId worker_id = 0;
  std::uint8_t workerid_bitlength = 0;
  std::uint8_t seq_bitlength = 0;
  // Largest ordinary sequence value of a tick; never 0 once configured.
  std::uint32_t max_seq_number = 0;
  // Sequence value of the first identifier of a tick, new or borrowed.
  std::uint32_t min_seq_number = 0;
  // Most ticks that one drift episode may borrow.
  std::uint32_t max_drift_ticks = 0;
  // Shift of the tick: the options' two bit lengths added, at most 22.
  std::uint8_t tick_shift = 0;
  // The drift-tolerant worker keeps here the sequence value of the next
  // ordinary identifier on `last_tick`; the classic one the value it issued
  // last.
  std::uint32_t next_seq = 0;
  // Tick of the last ordinary identifier; ahead of the clock while drifting.
  std::int64_t last_tick = 0;
  // Tick of the next rollback identifier; 0 or less: no rollback run.
  std::int64_t rollback_tick = 0;
  // Sequence value of rollback identifiers, cycling 1..4; 0 before the first.
  std::uint8_t rollback_slot = 0;
  // True while identifiers go out on borrowed ticks.
  bool drifting = false;
  // Ticks borrowed and identifiers issued in the current drift episode; both
  // 0 unless drifting.
  std::uint32_t drift_ticks = 0;
  std::uint32_t drift_ids = 0;
  // Drift episodes begun; set back to 0 when an episode ends above 10000.
  std::uint32_t drift_episodes = 0;
  // Per slot (index slot - 1), the ticks of its finished rollback runs, so
  // that a later run with the same slot never issues them again. Last, since
  // only rollback runs touch it: the fields of every call stay together.
  std::array<CoveredTicks, kRollbackSlots> rollback_covered{};
  // The highest tick of the rollback run under way that the current bit
  // layout may have issued: the tick below the last tick when the run began
  // under this layout, or, for a run that carried over from an earlier
  // layout, the tick where the run stood then. So this layout's part of the
  // run lies on the ticks from above `rollback_tick` up to here.
  std::int64_t rollback_run_top = 0;
  // The first tick opened since the bit layout (the two bit lengths) took
  // effect; kNoTick before that.
  std::int64_t layout_first_tick = kNoTick;
  // The values of every id issued under earlier bit layouts lie in these
  // ranges, which are sorted, apart and never adjacent, and hold no value
  // that no earlier layout's footprint holds. No id of the current layout is
  // taken from them. Only a change of layout adds to them (and allocates),
  // so they stay empty in a worker that keeps its layout.
  std::vector<IdRange> reserved;

  friend bool operator==(const WorkerState&, const WorkerState&) = default;
};

}  // namespace nuvgen
