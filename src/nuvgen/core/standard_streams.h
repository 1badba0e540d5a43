// Standard output and standard error as byte streams, on every platform.
//
//   use_binary_standard_streams()  makes the process's own standard output
//                                  and standard error pass every byte as
//                                  written; a program calls it once, first;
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

// The C runtime opens both in text mode, which writes "\r\n" for every "\n".
inline void use_binary_standard_streams() {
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

#include <unistd.h>

#include "nuvgen/core/line_writer.h"

namespace nuvgen {

// POSIX streams carry bytes unchanged already.
inline void use_binary_standard_streams() {}

inline void write_standard_error(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace nuvgen

#endif
