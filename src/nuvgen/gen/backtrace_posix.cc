// The backtrace of fatal_error on POSIX systems: backtrace(), with names from
// the dynamic symbol table.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "nuvgen/core/line_writer.h"
#include "nuvgen/gen/backtrace.h"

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

}  // namespace

void write_backtrace(void* return_address) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  write_all(STDERR_FILENO, "backtrace:\n");
  const int first = first_frame(frames, count, return_address);
  for (int i = first; i < count; ++i) write_frame(i - first, frames[i]);
}

}  // namespace nuvgen
