// The Windows side of system_time.h.
//
// The wall clock is GetSystemTimePreciseAsFileTime where the system has it
// (Windows 8 and later) and GetSystemTimeAsFileTime otherwise. The precise
// call is looked up in kernel32 once, at the first reading, rather than
// imported, so that the program still loads where it is missing.
#pragma once

#include <time.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "nuvgen/core/filetime.h"

namespace nuvgen {

using FileTimeReader = void(WINAPI*)(LPFILETIME);

// The precise reader that `kernel32` offers, or the coarse one.
inline FileTimeReader choose_file_time_reader(HMODULE kernel32) {
  const FARPROC precise =
      kernel32 != nullptr ? GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime") : nullptr;
  if (precise == nullptr) return &GetSystemTimeAsFileTime;
  // FARPROC stands for any function; the detour through void(*)() says that
  // the conversion to the real signature is meant.
  return reinterpret_cast<FileTimeReader>(reinterpret_cast<void (*)()>(precise));
}

inline timespec read_realtime() {
  static const FileTimeReader reader = choose_file_time_reader(GetModuleHandleW(L"kernel32.dll"));
  FILETIME now;
  reader(&now);
  return filetime_to_timespec((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

inline std::int64_t local_zone_offset(time_t utc_second) {
  tm local{};
  return localtime_s(&local, &utc_second) == 0
             ? static_cast<std::int64_t>(_mkgmtime(&local)) - utc_second
             : 0;
}

// Sleep knows no signals, but may wake up to a timer tick early; the pause
// sleeps again for whatever remains, so it is never shorter than asked.
inline void sleep_resuming(std::chrono::nanoseconds duration) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= remaining.zero()) return;
    // INFINITE is the largest DWORD; every other value is a plain wait.
    const auto wait =
        std::min<std::int64_t>(std::chrono::ceil<milliseconds>(remaining).count(), INFINITE - 1);
    Sleep(static_cast<DWORD>(wait));
  }
}

}  // namespace nuvgen
