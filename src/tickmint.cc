// The library's exported C functions. Each one runs its operation on the
// process-wide generator and turns every failure into one report line on
// standard error; no exception ever leaves these functions.
#include "tickmint.h"

#include <cstdint>
#include <exception>
#include <string_view>

#include "nuvgen/core/line_writer.h"
#include "nuvgen/core/policies.h"
#include "nuvgen/core/standard_streams.h"
#include "nuvgen/gen/nuv_id_helper.h"
#include "nuvgen/gen/process.h"

namespace {

constinit nuvgen::NeverDestroyed<nuvgen::GeneratorSlot<nuvgen::LibraryPolicy>> g_generator;

void lock_for_fork() { g_generator.value.lock_for_fork(); }
void unlock_after_fork() { g_generator.value.unlock_after_fork(); }
void release_in_child_after_fork() { g_generator.value.release_in_child_after_fork(); }

// When the library is loaded, before any call can hold a lock: a fork() then
// waits for the call under way, and the child's calls work. Should the
// registration fail, fork() behaves as without it; nothing else changes.
[[gnu::constructor]] void make_fork_safe() {
  nuvgen::process::run_around_fork(lock_for_fork, unlock_after_fork, release_in_child_after_fork);
}

// A report must not end the host: with standard error on a pipe nobody
// reads, the line is dropped and no SIGPIPE is raised (standard_streams.h),
// and a thread cancelled while the write waits for room on a full pipe
// finishes the call (the write is a cancellation point).
void report(std::string_view message) noexcept {
  const nuvgen::process::NoCancellation no_cancellation;
  nuvgen::LineBuffer<512> line;
  line << "tickmint: " << message << "\n";
  nuvgen::write_standard_error(line.view());
}

template <typename Result, typename Operation>
Result run_reporting(Result on_failure, Operation operation) noexcept {
  try {
    return operation();
  } catch (const std::exception& failure) {
    report(failure.what());
  } catch (...) {
    report("unexpected failure");
  }
  return on_failure;
}

struct NoResult {};

// No call is a cancellation point: a thread cancelled during a call finishes
// it and ends at its own next cancellation point, instead of unwinding out
// of a function that no exception may leave. Cancellation is held off
// around what can reach one: the 500 ms pause of a creation or a
// reconfiguration, and the write of a report (report()).
//
// Once the generator exists, NextId reaches none on its way to an id, so it
// pays nothing for this: the lock spins and parks on a futex through
// syscall(), which is no cancellation point, the clock is read with
// clock_gettime(), none either, and the waits for the clock read it back to
// back without sleeping. Holding cancellation off there would cost every id
// two more calls into the C library.
template <typename Result, typename Operation>
Result run_without_cancellation(Result on_failure, Operation operation) noexcept {
  const nuvgen::process::NoCancellation no_cancellation;
  return run_reporting(on_failure, operation);
}

}  // namespace

extern "C" {

TICKMINT_API void SetOptions(uint32_t /*reserved*/, uint8_t workerid_bitlength,
                             uint8_t seq_bitlength) noexcept {
  run_without_cancellation(NoResult{}, [&] {
    g_generator.value.set_options(workerid_bitlength, seq_bitlength);
    return NoResult{};
  });
}

TICKMINT_API void SetWorkerId(uint32_t worker_id) noexcept {
  run_without_cancellation(NoResult{}, [&] {
    g_generator.value.set_worker_id(worker_id);
    return NoResult{};
  });
}

TICKMINT_API int64_t NextId(void) noexcept {
  const auto draw = [] { return g_generator.value.next_id(); };
  // The slot is never emptied once filled: a call that finds the generator
  // there cannot be the one that creates it.
  if (!g_generator.value.created()) [[unlikely]] {
    return run_without_cancellation(std::int64_t{0}, draw);
  }
  return run_reporting(std::int64_t{0}, draw);
}

}  // extern "C"
