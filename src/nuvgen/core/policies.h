// What differs between the two deliverables' workers, in one place.
//
// A worker policy names four things:
//   Clock     the millisecond clock the worker reads (see clock.h);
//   WorkerId  the width of the worker id;
//   join      how the shifted tick, the shifted worker id and the sequence
//             value become one identifier;
//   Lock      the lock the worker holds over each `next_id`, or none where
//             its caller holds one.
// The library's policy also names where its process-wide generator learns
// of a lease (lease_fence.h): the environment, or, in tests, a record of the
// test's own on a scripted boot clock.
// Tests put a scripted clock into the same policies.
#pragma once

#include <cstdint>
#include <mutex>

#include "nuvgen/core/clock.h"
#include "nuvgen/core/lease_fence.h"
#include "nuvgen/core/lease_record_file.h"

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

// The shared library: 32-bit worker ids, parts added, and no lock of the
// worker's own, since the process-wide instance's lock guards every call.
// `LeaseT` has `open()`, the lease record or nullptr, and `boot_clock()`.
template <typename ClockT, typename LeaseT = NoLease>
struct BasicLibraryPolicy {
  using Clock = ClockT;
  using Lease = LeaseT;
  using WorkerId = std::uint32_t;
  using Join = JoinByAdd;
  using Lock = NoLock;
};

// idgen_bench: 16-bit worker ids, parts OR-ed, and a lock per worker.
template <typename ClockT>
struct BasicBenchPolicy {
  using Clock = ClockT;
  using WorkerId = std::uint16_t;
  using Join = JoinByOr;
  using Lock = std::mutex;
};

// The library reads UTC and learns of a lease from its environment;
// idgen_bench reads the local wall clock as UTC.
using LibraryPolicy = BasicLibraryPolicy<UtcClock, EnvironmentLease>;
using BenchPolicy = BasicBenchPolicy<LocalAsUtcClock>;

}  // namespace nuvgen
