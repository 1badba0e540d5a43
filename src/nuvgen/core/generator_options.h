// The options record that configures a generator, and the constants that its
// rule sets and defaults are built from.
//
// Both deliverables fill the same record; they differ only in the widths of a
// few fields, so the record is one template over a widths policy.
#pragma once

#include <cstdint>

namespace nuvgen {

// Milliseconds since the Unix epoch of 1989-12-31 16:00:00 UTC, the earliest
// base time that either rule set accepts.
inline constexpr std::int64_t kEarliestBaseTime = 631123200000;
// 2020-02-19 18:20:02 UTC, taken where a record leaves the base time at 0.
inline constexpr std::int64_t kDefaultBaseTime = 1582136402000;
// The bits below the tick: worker id plus sequence never take more than this.
inline constexpr unsigned kBitBudget = 22;
inline constexpr unsigned kMinSeqBitLength = 2;
inline constexpr unsigned kMaxSeqBitLength = 21;
// The library keeps ordinary sequence values clear of the rollback slots 1..4.
inline constexpr std::uint32_t kLibraryMinSeqNumber = 5;
// The library's drift budget when a record leaves it at 0.
inline constexpr std::uint32_t kDefaultMaxDriftTicks = 2000;
// The benchmark worker's bit lengths when a record leaves them at 0.
inline constexpr std::uint8_t kBenchDefaultBitLength = 6;

// Field widths of the shared library's record: every field unsigned.
struct LibraryOptionWidths {
  using Method = std::uint8_t;
  using WorkerId = std::uint32_t;
  using SeqNumber = std::uint32_t;
  using DriftTicks = std::uint32_t;
};

// Field widths of idgen_bench's record. The sequence bounds are signed so that
// its rule set can reject negative values; the drift budget is read as
// unsigned by the worker.
struct BenchOptionWidths {
  using Method = std::uint16_t;
  using WorkerId = std::uint16_t;
  using SeqNumber = std::int32_t;
  using DriftTicks = std::int32_t;
};

// A plain value with no invariants of its own: the caller fills in every
// field, and a rule set decides whether the record may be used. A 0 stands for
// a default wherever the receiving side defines one.
template <typename Widths>
struct GeneratorOptions {
  // 1 selects the drift-tolerant worker, 2 the classic one. In the library
  // only 1 has an effect: it adds the 500 ms pause after a reconfiguration.
  typename Widths::Method method = 0;
  // Epoch of the tick counter, in milliseconds since 1970-01-01 00:00:00 of
  // the deliverable's clock.
  std::int64_t base_time = 0;
  // Placed in every identifier, shifted left by `seq_bitlength`.
  typename Widths::WorkerId worker_id = 0;
  // Identifier bits given to the worker id.
  std::uint8_t workerid_bitlength = 0;
  // Identifier bits given to the sequence number.
  std::uint8_t seq_bitlength = 0;
  // Largest sequence value of a tick; 0 stands for all ones of `seq_bitlength`.
  typename Widths::SeqNumber max_seq_number = 0;
  // Sequence value of the first identifier of every tick.
  typename Widths::SeqNumber min_seq_number = 0;
  // Most ticks that one drift episode may borrow ahead of the clock.
  typename Widths::DriftTicks max_drift_ticks = 0;
};

using LibraryOptions = GeneratorOptions<LibraryOptionWidths>;
using BenchOptions = GeneratorOptions<BenchOptionWidths>;

// 2^bits - 1 in 32-bit arithmetic; `bits` has been bounded to 22 or less by
// the rules that run before any limit is derived.
constexpr std::uint32_t all_ones(unsigned bits) {
  return static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
}

}  // namespace nuvgen
