// The backtrace of fatal_error on Windows: CaptureStackBackTrace, with
// function names from dbghelp where it can find them (it is loaded only on
// this path); otherwise a frame shows its address and its offset within its
// module.
#include <cxxabi.h>
#include <windows.h>
// windows.h first: dbghelp.h builds on its types.
#include <dbghelp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "nuvgen/core/line_writer.h"
#include "nuvgen/gen/backtrace.h"

namespace nuvgen {
namespace {

// Older Windows capture at most 62 frames, skipped ones included.
constexpr DWORD kMaxFrames = 60;
constexpr ULONG kMaxNameLength = 512;

using SymInitializeFn = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
using SymFromAddrFn = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);

template <typename Function>
Function find_function(HMODULE module, const char* name) {
  const FARPROC found = GetProcAddress(module, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// dbghelp's symbol lookup for this process, or nothing where dbghelp or the
// symbols are missing.
class SymbolLookup {
 public:
  SymbolLookup() {
    const HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    if (dbghelp == nullptr) return;
    const auto initialize = find_function<SymInitializeFn>(dbghelp, "SymInitialize");
    from_address_ = find_function<SymFromAddrFn>(dbghelp, "SymFromAddr");
    if (initialize == nullptr || !initialize(GetCurrentProcess(), nullptr, TRUE)) {
      from_address_ = nullptr;
    }
  }

  // Appends the demangled name and the offset into it; false when unknown.
  template <std::size_t Capacity>
  bool append_name(LineBuffer<Capacity>& line, void* address) const {
    if (from_address_ == nullptr) return false;
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + kMaxNameLength]{};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = kMaxNameLength;
    DWORD64 offset = 0;
    if (!from_address_(GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &offset, symbol) ||
        symbol->Name[0] == '\0') {
      return false;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(symbol->Name, nullptr, nullptr, &status);
    line << (status == 0 && demangled != nullptr ? demangled : symbol->Name);
    std::free(demangled);
    char hex[32];
    std::snprintf(hex, sizeof hex, "+0x%llx", static_cast<unsigned long long>(offset));
    line << hex;
    return true;
  }

 private:
  SymFromAddrFn from_address_ = nullptr;
};

// The module that holds `address`, or nullptr.
HMODULE module_of(void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             static_cast<LPCWSTR>(address), &module)
             ? module
             : nullptr;
}

// " (module+0xoffset)": the file name of the module and the offset into it.
template <std::size_t Capacity>
void append_module(LineBuffer<Capacity>& line, HMODULE module, void* address) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length == sizeof path) return;
  const std::string_view full(path, length);
  const std::size_t slash = full.find_last_of("\\/");
  const auto offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
  char hex[32];
  std::snprintf(hex, sizeof hex, "+0x%llx)", static_cast<unsigned long long>(offset));
  line << " (" << (slash == std::string_view::npos ? full : full.substr(slash + 1)) << hex;
}

void write_frame(const SymbolLookup& symbols, int number, HMODULE module, void* address) {
  LineBuffer<1024> line;
  line << "  #" << static_cast<std::uint64_t>(number) << " ";
  if (!symbols.append_name(line, address)) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    line << hex;
  }
  append_module(line, module, address);
  line << "\n";
  write_all(STDERR_FILENO, line.view());
}

}  // namespace

void write_backtrace(void* return_address) {
  void* frames[kMaxFrames];
  const int count = CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
  write_all(STDERR_FILENO, "backtrace:\n");
  const SymbolLookup symbols;
  const int first = first_frame(frames, count, return_address);
  for (int i = first; i < count; ++i) {
    // Every frame is a return address, which points behind its call and,
    // after a call that does not return, already into the next function; one
    // byte back lies within the call.
    void* const address = static_cast<char*>(frames[i]) - 1;
    // Code outside every module lies beyond the thread's first frame, where
    // some stack walks go on reading.
    const HMODULE module = module_of(address);
    if (module == nullptr) break;
    write_frame(symbols, i - first, module, address);
  }
}

}  // namespace nuvgen
