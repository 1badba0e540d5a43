// use_binary_standard_streams() makes the process's own standard output and
// standard error pass every byte as written, on every platform; a program
// calls it once, first. (The library writes its reports through
// nuvgen::process and leaves the host's streams alone.)
#pragma once

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace nuvgen {

// The C runtime opens both in text mode, which writes "\r\n" for every "\n".
inline void use_binary_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace nuvgen

#else

namespace nuvgen {

// POSIX streams carry bytes unchanged already.
inline void use_binary_standard_streams() {}

}  // namespace nuvgen

#endif
