// The backtrace that fatal_error writes, one definition per platform
// (backtrace_posix.cc, backtrace_win32.cc).
#pragma once

namespace nuvgen {

// Writes "backtrace:" and then one line per frame of the calling thread to
// standard error, from the frame that `return_address` marks on: fatal_error
// passes its own return address, so the first frame is its caller. Frames
// above that one are this function, fatal_error and whatever a sanitizer's
// runtime puts around the stack walk; when the mark is not found, the two
// frames of this function and fatal_error are skipped. Out of line, so that
// those two frames are always there.
[[gnu::noinline]] void write_backtrace(void* return_address);

// The index of the frame whose return address is `return_address` among
// `count` frames, or 2 where none is.
inline int first_frame(void* const* frames, int count, void* return_address) {
  for (int i = 0; i < count; ++i) {
    if (frames[i] == return_address) return i;
  }
  return 2;
}

}  // namespace nuvgen
