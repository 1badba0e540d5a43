// What the library asks of the process on POSIX systems: handlers around
// fork(). win32_process.h is the Windows counterpart (process.h chooses).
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

}  // namespace nuvgen::process
