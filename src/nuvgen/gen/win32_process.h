// What the library asks of the process on Windows: the counterparts of
// posix_process.h. Windows has no fork(); its reports go out through
// standard_streams.h, since it has no SIGPIPE either.
#pragma once

namespace nuvgen::process {

using ForkHandler = void (*)();

// No process is ever copied with its threads, so no lock can be inherited
// held: there is nothing to run around a fork.
inline bool run_around_fork(ForkHandler /*prepare*/, ForkHandler /*parent*/,
                            ForkHandler /*child*/) {
  return true;
}

// Windows threads have no cancellation: nothing to hold off.
class NoCancellation {
 public:
  // User-provided, so that a const object of it needs no initialiser on
  // any compiler.
  NoCancellation() noexcept {}
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;
};

}  // namespace nuvgen::process
