// Standard output and standard error as byte streams, on every platform.
//
//   use_binary_standard_streams()  makes the process's own standard input,
//                                  standard output and standard error pass
//                                  every byte as read or written; a program
//                                  calls it once, first;
//   write_standard_error(text)     writes `text` to the standard error of the
//                                  process, byte for byte, without touching
//                                  any setting of the host's C runtime (for
//                                  the library's reports).
#pragma once

#include <string_view>

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace nuvgen {

// The C runtime opens all three in text mode, which writes "\r\n" for every
// "\n", and reads "\r\n" as "\n" and a Ctrl-Z byte as the end of the input.
inline void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Straight to the process's standard error handle, so neither the mode nor
// the kind of C runtime the host uses changes the bytes. The C runtime hands
// its redirections of standard error to that handle as well.
inline void write_standard_error(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace nuvgen

#else

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "nuvgen/core/line_writer.h"

namespace nuvgen {

// POSIX streams carry bytes unchanged already.
inline void use_binary_standard_streams() {}

// Writes `text` to `fd` so that the write cannot raise SIGPIPE in the host,
// whatever it does with that signal: SIGPIPE is blocked for the calling
// thread around the write, a SIGPIPE that the write itself made pending is
// taken off again (one that was pending before stays), and the thread's
// mask is restored. Text that cannot be written is dropped. errno is left as
// it was.
inline void write_without_sigpipe(int fd, std::string_view text) noexcept {
  const int saved_errno = errno;
  sigset_t sigpipe_only;
  sigset_t previous_mask;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous_mask) == 0) {
    sigset_t pending;
    const bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (!write_all(fd, text) && errno == EPIPE && !pending_before) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  }
  errno = saved_errno;
}

// A failed write to a pipe nobody reads must not end the host.
inline void write_standard_error(std::string_view text) {
  write_without_sigpipe(STDERR_FILENO, text);
}

}  // namespace nuvgen

#endif
