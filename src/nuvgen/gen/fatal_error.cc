#include "nuvgen/gen/fatal_error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "nuvgen/core/line_writer.h"

namespace nuvgen {
namespace {

constexpr int kMaxFrames = 64;

// One frame: its number, the demangled function and offset where the dynamic
// symbol table names it, otherwise the address, and the object it lies in.
// `address` is a return address, the instruction after the call. A call
// that never returns (such as the one into fatal_error) may be the last
// instruction of its function, so the return address can lie past its end:
// the function is looked up by the byte before, which is part of the call.
void write_frame(int number, void* address) {
  LineBuffer<1024> line;
  line << "  #" << static_cast<std::uint64_t>(number) << " ";
  Dl_info info{};
  const auto call_site = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) - 1);
  if (dladdr(call_site, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    line << (status == 0 && demangled != nullptr ? demangled : info.dli_sname);
    std::free(demangled);
    const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                        reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    char hex[32];
    std::snprintf(hex, sizeof hex, "+0x%jx", static_cast<std::uintmax_t>(offset));
    line << hex;
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%p", address);
    line << hex;
  }
  if (info.dli_fname != nullptr) line << " (" << info.dli_fname << ")";
  line << "\n";
  write_all(STDERR_FILENO, line.view());
}

// The frames from the caller of fatal_error on, which `return_address`
// (fatal_error's own) marks. Frames above it are this function, fatal_error
// and whatever a sanitizer's runtime puts around backtrace(); when the mark
// is not found, the two frames of this function and fatal_error are skipped.
[[gnu::noinline]] void write_backtrace(void* return_address) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  write_all(STDERR_FILENO, "backtrace:\n");
  int first = 2;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == return_address) {
      first = i;
      break;
    }
  }
  for (int i = first; i < count; ++i) write_frame(i - first, frames[i]);
}

}  // namespace

// Kept out of line, so that its return address lies in the caller.
[[gnu::noinline]] void fatal_error(std::string_view message) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  LineBuffer<1024> line;
  line << "fatal error: " << message << "\n";
  write_all(STDERR_FILENO, line.view());
  write_backtrace(__builtin_return_address(0));
  std::_Exit(1);
}

void make_allocation_failure_fatal() noexcept {
  std::set_new_handler([] { fatal_error("out of memory"); });
}

}  // namespace nuvgen
