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

// When the library is loaded, before any call can hold a lock: a fork() then
// waits for the call under way, and the child's calls work. Should the
// registration fail, fork() behaves as without it; nothing else changes.
[[gnu::constructor]] void make_fork_safe() {
  nuvgen::process::run_around_fork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

// A report must not end the host: with standard error on a pipe nobody
// reads, the line is dropped and no SIGPIPE is raised (standard_streams.h).
void report(std::string_view message) noexcept {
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

}  // namespace

extern "C" {

TICKMINT_API void SetOptions(uint32_t /*reserved*/, uint8_t workerid_bitlength,
                             uint8_t seq_bitlength) noexcept {
  run_reporting(NoResult{}, [&] {
    g_generator.value.set_options(workerid_bitlength, seq_bitlength);
    return NoResult{};
  });
}

TICKMINT_API void SetWorkerId(uint32_t worker_id) noexcept {
  run_reporting(NoResult{}, [&] {
    g_generator.value.set_worker_id(worker_id);
    return NoResult{};
  });
}

TICKMINT_API int64_t NextId(void) noexcept {
  return run_reporting(std::int64_t{0}, [] { return g_generator.value.next_id(); });
}

}  // extern "C"
