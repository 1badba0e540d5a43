// What the library asks of the process on POSIX systems, in one place:
// handlers around fork(), and writing a report line without any risk of
// SIGPIPE. Another platform supplies its own versions of these functions.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <string_view>

#include "nuvgen/core/line_writer.h"

namespace nuvgen::process {

using ForkHandler = void (*)();

// Runs `prepare` in the forking thread before every fork() of the process,
// and `parent` and `child` in the two processes after it. Registered once;
// the handlers stay for the life of the process.
inline bool run_around_fork(ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  return pthread_atfork(prepare, parent, child) == 0;
}

// Writes `line` to `fd` so that the write cannot raise SIGPIPE in the host,
// whatever it does with that signal: SIGPIPE is blocked for the calling
// thread around the write, a SIGPIPE that the write itself made pending is
// taken off again (one that was pending before stays), and the thread's
// mask is restored. A line that cannot be written is dropped. errno is left
// as it was.
inline void write_line_without_sigpipe(int fd, std::string_view line) noexcept {
  const int saved_errno = errno;
  sigset_t sigpipe_only;
  sigset_t previous_mask;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous_mask) == 0) {
    sigset_t pending;
    const bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (!write_all(fd, line) && errno == EPIPE && !pending_before) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  }
  errno = saved_errno;
}

}  // namespace nuvgen::process
