// Checks of the Windows system-time layer that need Windows itself (or Wine):
// the choice of the FILETIME reader, the pause, and the local zone offset.
// Run with TZ=IST-5:30, a zone 5 h 30 min east of UTC without daylight
// saving that the C runtime and Wine read alike. Prints each failed check,
// exits 1 when one failed.
#include <stdio.h>
#include <windows.h>

#include <chrono>
#include <cstdint>

#include "nuvgen/core/clock.h"
#include "nuvgen/core/system_time.h"

namespace {

int g_failures = 0;

void check(bool holds, const char* what) {
  if (holds) return;
  std::printf("FAIL %s\n", what);
  ++g_failures;
}

// Where kernel32 lacks the precise call (Windows 7), and where no module is
// found at all, the coarse reader serves; ntdll stands in for an old kernel32.
void coarse_reader_where_the_precise_one_is_missing() {
  check(nuvgen::choose_file_time_reader(nullptr) == &GetSystemTimeAsFileTime,
        "no kernel32: the coarse reader");
  check(nuvgen::choose_file_time_reader(GetModuleHandleW(L"ntdll.dll")) == &GetSystemTimeAsFileTime,
        "a kernel32 without GetSystemTimePreciseAsFileTime: the coarse reader");
  check(nuvgen::choose_file_time_reader(GetModuleHandleW(L"kernel32.dll")) !=
            &GetSystemTimeAsFileTime,
        "kernel32 with GetSystemTimePreciseAsFileTime: the precise reader");
}

void pause_is_never_shorter_than_asked() {
  for (const int ms : {1, 20, 500}) {
    const auto start = std::chrono::steady_clock::now();
    nuvgen::sleep_resuming(std::chrono::milliseconds(ms));
    const auto slept = std::chrono::steady_clock::now() - start;
    check(slept >= std::chrono::milliseconds(ms), "sleep_resuming slept less than asked");
  }
}

void local_clock_runs_ahead_by_the_zone_offset() {
  constexpr std::int64_t kOffset = 5 * 3600 + 30 * 60;
  check(nuvgen::local_zone_offset(1700000000) == kOffset, "the offset of IST-5:30");
  nuvgen::LocalAsUtcClock local;
  nuvgen::UtcClock utc;
  const std::int64_t before = utc.now_ms();
  const std::int64_t reading = local.now_ms();
  const std::int64_t after = utc.now_ms();
  check(reading >= before + kOffset * 1000 && reading <= after + kOffset * 1000,
        "the local clock reads UTC plus 5 h 30 min");
}

}  // namespace

int main() {
  coarse_reader_where_the_precise_one_is_missing();
  pause_is_never_shorter_than_asked();
  local_clock_runs_ahead_by_the_zone_offset();
  if (g_failures == 0) std::printf("ok\n");
  return g_failures == 0 ? 0 : 1;
}
