// The fatal-error path of idgen_bench: the report line, then the backtrace
// (backtrace_posix.cc or backtrace_win32.cc), then the exit.
#include "nuvgen/gen/fatal_error.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "nuvgen/core/line_writer.h"
#include "nuvgen/gen/backtrace.h"

namespace nuvgen {

// Kept out of line, so that its return address lies in the caller.
[[gnu::noinline]] void fatal_error(std::string_view message) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  LineBuffer<1024> line;
  line << "fatal error: " << message << "\n";
  write_all(STDERR_FILENO, line.view());
  write_backtrace(__builtin_return_address(0));
  std::_Exit(1);
}

void make_allocation_failure_fatal() noexcept {
  std::set_new_handler([] { fatal_error("out of memory"); });
}

}  // namespace nuvgen
