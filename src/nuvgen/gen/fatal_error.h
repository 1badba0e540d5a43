// The fatal-error path of idgen_bench.
#pragma once

#include <string_view>

namespace nuvgen {

// Flushes standard output and standard error, writes "fatal error: ", the
// message and a newline to standard error, then a backtrace of the calling
// thread, and ends the process with exit status 1.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

// Makes a failed memory allocation anywhere in the program a fatal error,
// reported with a backtrace of the allocating call.
void make_allocation_failure_fatal() noexcept;

}  // namespace nuvgen
