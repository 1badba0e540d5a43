// The backtrace that fatal_error writes, one definition per platform
// (backtrace_posix.cc, backtrace_win32.cc).
#pragma once

namespace nuvgen {

// Writes "backtrace:" and then one line per frame of the calling thread to
// standard error, from the caller of the function that calls it onwards:
// called by fatal_error, the first frame is the function that failed. Out of
// line, so that the frames it skips are always itself and its caller.
[[gnu::noinline]] void write_backtrace();

}  // namespace nuvgen
