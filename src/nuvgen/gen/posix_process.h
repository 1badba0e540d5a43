// What the library asks of the process on POSIX systems: handlers around
// fork(), and calls that are no cancellation points. win32_process.h is the
// Windows counterpart (process.h chooses).
#pragma once

#include <pthread.h>

namespace nuvgen::process {

using ForkHandler = void (*)();

// Runs `prepare` in the forking thread before every fork() of the process,
// and `parent` and `child` in the two processes after it. Registered once;
// the handlers stay for the life of the process.
inline bool run_around_fork(ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  return pthread_atfork(prepare, parent, child) == 0;
}

// Holds off pthread_cancel() of the calling thread for its lifetime, and
// then restores the state the thread had. A cancel that arrives meanwhile
// stays pending and acts at the thread's next cancellation point after the
// scope. Without it, a cancel acting at a cancellation point inside a call
// (a pause, a write) would unwind into frames that must not be left by an
// exception, and end the process.
//
// Only for threads with deferred cancellation: one with asynchronous
// cancellation may not call the library at all, as with any function that
// POSIX does not list as async-cancel-safe.
class NoCancellation {
 public:
  NoCancellation() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~NoCancellation() {
    int ignored = 0;
    pthread_setcancelstate(previous_, &ignored);
  }
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace nuvgen::process
