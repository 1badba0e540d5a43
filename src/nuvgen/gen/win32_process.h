// What the library asks of the process on Windows: the counterparts of
// posix_process.h. Windows has neither fork() nor SIGPIPE.
#pragma once

#include <windows.h>

#include <string_view>

namespace nuvgen::process {

using ForkHandler = void (*)();

// No process is ever copied with its threads, so no lock can be inherited
// held: there is nothing to run around a fork.
inline bool run_around_fork(ForkHandler /*prepare*/, ForkHandler /*parent*/,
                            ForkHandler /*child*/) {
  return true;
}

// Writes `line` to the standard handle that descriptor `fd` stands for (1
// standard output, otherwise standard error), byte for byte: neither the
// text mode nor the kind of C runtime the host uses changes it, and the C
// runtime hands its own redirections of the standard streams to these
// handles too. A closed pipe is a failed write, which drops the line.
inline void write_line_without_sigpipe(int fd, std::string_view line) noexcept {
  const HANDLE handle = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!line.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    line.remove_prefix(written);
  }
}

}  // namespace nuvgen::process
