// What differs between the two deliverables' workers, in one place.
//
// A worker policy names four things:
//   Clock     the millisecond clock the worker reads (see clock.h);
//   WorkerId  the width of the worker id;
//   join      how the shifted tick, the shifted worker id and the sequence
//             value become one identifier;
//   Lock      the lock the worker holds over each `next_id`, or none where
//             its caller holds one.
// Tests define policies of their own with a scripted clock.
#pragma once

#include <cstdint>
#include <mutex>

#include "nuvgen/core/clock.h"

namespace nuvgen {

// Joins the three parts of an identifier by addition. Validation keeps each
// ordinary part within its field, so this equals the OR of the parts.
struct JoinByAdd {
  static constexpr std::uint64_t join(std::uint64_t tick_part, std::uint64_t worker_part,
                                      std::uint64_t seq) {
    return tick_part + worker_part + seq;
  }
};

// Joins the three parts by bitwise OR.
struct JoinByOr {
  static constexpr std::uint64_t join(std::uint64_t tick_part, std::uint64_t worker_part,
                                      std::uint64_t seq) {
    return tick_part | worker_part | seq;
  }
};

// For a worker whose caller already holds the lock that guards it.
struct NoLock {
  void lock() {}
  void unlock() {}
};

// The shared library: UTC, 32-bit worker ids, parts added, and no lock of the
// worker's own, since the process-wide instance's lock guards every call.
struct LibraryPolicy {
  using Clock = UtcClock;
  using WorkerId = std::uint32_t;
  using Join = JoinByAdd;
  using Lock = NoLock;
};

// idgen_bench: the local wall clock read as UTC, 16-bit worker ids, parts
// OR-ed, and a lock per worker.
struct BenchPolicy {
  using Clock = LocalAsUtcClock;
  using WorkerId = std::uint16_t;
  using Join = JoinByOr;
  using Lock = std::mutex;
};

}  // namespace nuvgen
