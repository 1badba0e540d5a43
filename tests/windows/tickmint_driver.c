// Black-box test of tickmint.dll as a Windows program meets it: loads the DLL
// with LoadLibrary, finds its three functions with GetProcAddress, runs one
// scenario and checks what it saw. The DLL keeps one generator per process,
// so every scenario is a process of its own:
//
//   tickmint_driver DLL SCENARIO
//
// Prints "ok SCENARIO" and exits 0 when every check held; otherwise prints
// each failed check and exits 1 (2 on a set-up error).
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "tickmint.h"

typedef void SetOptionsFn(uint32_t, uint8_t, uint8_t);
typedef void SetWorkerIdFn(uint32_t);
typedef int64_t NextIdFn(void);

static SetOptionsFn* g_set_options;
static SetWorkerIdFn* g_set_worker_id;
static NextIdFn* g_next_id;

enum { kSetupError = 2 };
static const int64_t kBaseTime = 1582136402000;  // 2020-02-19 18:20:02 UTC
static const int64_t kPauseMs = 500;
static const char kUnusableLine[] =
    "tickmint: the generator is unusable because an earlier call failed while holding its "
    "lock\n";

static const char* g_scenario = "";
static int g_failures = 0;

static void fail_setup(const char* what, const char* detail) {
  printf("setup error in %s: %s: %s (error %lu)\n", g_scenario, what, detail, GetLastError());
  exit(kSetupError);
}

static void check(int holds, const char* format, ...) {
  if (holds) return;
  va_list args;
  va_start(args, format);
  printf("FAIL %s: ", g_scenario);
  vprintf(format, args);
  putchar('\n');
  va_end(args);
  ++g_failures;
}

// ISO C has no conversion from a function pointer of one type to another
// without a cast; copying the bytes is what GetProcAddress's users rely on.
static void resolve(HMODULE dll, const char* name, void* function_pointer) {
  FARPROC found = GetProcAddress(dll, name);
  if (found == NULL) fail_setup("GetProcAddress", name);
  memcpy(function_pointer, &found, sizeof found);
}

static const char* g_dll_path;
static HMODULE g_dll;

static void load_library(const char* path) {
  // The pointers have the header's types: these assignments, never
  // evaluated, do not compile otherwise (with warnings as errors).
  (void)sizeof(g_set_options = &SetOptions);
  (void)sizeof(g_set_worker_id = &SetWorkerId);
  (void)sizeof(g_next_id = &NextId);
  g_dll = LoadLibraryA(path);
  if (g_dll == NULL) fail_setup("LoadLibrary", path);
  resolve(g_dll, "SetOptions", &g_set_options);
  resolve(g_dll, "SetWorkerId", &g_set_worker_id);
  resolve(g_dll, "NextId", &g_next_id);
}

// --- clocks -----------------------------------------------------------------

static int64_t monotonic_ms(void) {
  static LARGE_INTEGER frequency;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart * 1000 / frequency.QuadPart;
}

// UTC milliseconds since 1970 from the system's precise FILETIME.
static int64_t utc_ms(void) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t units = (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
  return (units - INT64_C(116444736000000000)) / 10000;
}

// UTC milliseconds since 1970 from the calendar fields of GetSystemTime: a
// second route to the time, which shares no arithmetic with FILETIME.
static int64_t calendar_utc_ms(void) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  // Days from 1970-01-01 to the date (the civil-from-days inverse).
  const int64_t year = now.wMonth <= 2 ? now.wYear - 1 : now.wYear;
  const int64_t era = year / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t month = now.wMonth > 2 ? now.wMonth - 3 : now.wMonth + 9;
  const int64_t day_of_year = (153 * month + 2) / 5 + now.wDay - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468;
  return ((days * 24 + now.wHour) * 60 + now.wMinute) * 60000 + now.wSecond * 1000 +
         now.wMilliseconds;
}

// --- one call with its standard error ----------------------------------------

struct call {
  int64_t id;
  int64_t elapsed_ms;  // monotonic
  int64_t utc_before_ms;
  int64_t utc_after_ms;
  char err[1024];  // what the call wrote to standard error
};

enum call_kind { kNext, kOptions, kWorker };

// Makes one call with the process's standard error handle on a pipe, which
// is where the library writes its reports.
static struct call make_call(enum call_kind kind, uint32_t a, uint8_t b, uint8_t c) {
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, NULL, 1 << 16)) fail_setup("CreatePipe", "stderr");
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, write_end);
  struct call result = {0};
  result.utc_before_ms = utc_ms();
  const int64_t start = monotonic_ms();
  if (kind == kNext) {
    result.id = g_next_id();
  } else if (kind == kOptions) {
    g_set_options(a, b, c);
  } else {
    g_set_worker_id(a);
  }
  result.elapsed_ms = monotonic_ms() - start;
  result.utc_after_ms = utc_ms();
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(write_end);
  DWORD size = 0, got = 0;
  while (size < sizeof result.err - 1 &&
         ReadFile(read_end, result.err + size, (DWORD)(sizeof result.err - 1 - size), &got, NULL) &&
         got != 0) {
    size += got;
  }
  result.err[size] = '\0';
  CloseHandle(read_end);
  return result;
}

static struct call next_id(void) { return make_call(kNext, 0, 0, 0); }
static struct call set_options(uint32_t reserved, uint8_t worker_bits, uint8_t seq_bits) {
  return make_call(kOptions, reserved, worker_bits, seq_bits);
}
static struct call set_worker_id(uint32_t worker_id) { return make_call(kWorker, worker_id, 0, 0); }

// --- checks -----------------------------------------------------------------

static void expect_quiet(const struct call* call, const char* what) {
  check(call->err[0] == '\0', "%s wrote to standard error: \"%s\"", what, call->err);
}

static void expect_paused(const struct call* call, int64_t at_least_ms, const char* what) {
  check(call->elapsed_ms >= at_least_ms, "%s took %" PRId64 " ms, less than %" PRId64 " ms", what,
        call->elapsed_ms, at_least_ms);
}

// An ordinary identifier of a call that started a new tick: the tick, read
// on the UTC clock during the call, above `worker_id` and sequence value 5.
static void expect_ordinary(const struct call* call, int worker_bits, int seq_bits,
                            uint32_t worker_id, const char* what) {
  expect_quiet(call, what);
  const int shift = worker_bits + seq_bits;
  const int64_t tick_ms = (call->id >> shift) + kBaseTime;
  check(tick_ms >= call->utc_before_ms && tick_ms <= call->utc_after_ms,
        "%s: id %" PRId64 " has tick %" PRId64 " ms, outside the UTC clock's %" PRId64 "..%" PRId64
        " during the call",
        what, call->id, tick_ms, call->utc_before_ms, call->utc_after_ms);
  const int64_t worker = (call->id >> seq_bits) & ((INT64_C(1) << worker_bits) - 1);
  const int64_t seq = call->id & ((INT64_C(1) << seq_bits) - 1);
  check(worker == worker_id, "%s: id %" PRId64 " has worker id %" PRId64 ", expected %u", what,
        call->id, worker, (unsigned)worker_id);
  check(seq == 5, "%s: id %" PRId64 " has sequence %" PRId64 ", expected 5 on a new tick", what,
        call->id, seq);
}

static void expect_report(const struct call* call, const char* line, const char* what) {
  check(strcmp(call->err, line) == 0, "%s wrote \"%s\" to standard error, expected \"%s\"", what,
        call->err, line);
  // A failed call ends before the pause that an accepted record takes.
  check(call->elapsed_ms < kPauseMs / 2, "%s took %" PRId64 " ms, as if it had paused", what,
        call->elapsed_ms);
}

// --- scenarios --------------------------------------------------------------

static void first_next(void) {
  const struct call first = next_id();
  expect_paused(&first, kPauseMs, "the first NextId");
  check((first.id & 0xFFF) == 69, "the first id %" PRId64 " has low 12 bits %" PRId64 ", not 69",
        first.id, first.id & 0xFFF);
  expect_ordinary(&first, 6, 6, 1, "the first NextId");
}

// A first SetOptions pauses for the creation and for itself; the worker id
// becomes 1 whatever its first argument. SetWorkerId then brings the layout
// back to 6 + 6 bits: the tick moves down by 8 bits, and with it the ids.
static void reconfigure(void) {
  const struct call options = set_options(7, 10, 10);
  expect_paused(&options, 2 * kPauseMs, "a first SetOptions(7, 10, 10)");
  expect_quiet(&options, "SetOptions(7, 10, 10)");
  const struct call wide = next_id();
  expect_ordinary(&wide, 10, 10, 1, "NextId after SetOptions(7, 10, 10)");

  const struct call worker = set_worker_id(7);
  expect_paused(&worker, kPauseMs, "SetWorkerId(7)");
  expect_quiet(&worker, "SetWorkerId(7)");
  const struct call narrow = next_id();
  expect_ordinary(&narrow, 6, 6, 7, "NextId after SetWorkerId(7)");
  check(narrow.id < wide.id, "id %" PRId64 " on 6 + 6 bits is not below %" PRId64 " on 10 + 10",
        narrow.id, wide.id);
}

static void rejected_worker(void) {
  const struct call accepted = set_worker_id(63);
  expect_paused(&accepted, 2 * kPauseMs, "a first SetWorkerId(63)");
  expect_quiet(&accepted, "SetWorkerId(63)");
  const struct call before = next_id();
  expect_ordinary(&before, 6, 6, 63, "NextId after SetWorkerId(63)");

  const struct call rejected = set_worker_id(64);
  expect_report(&rejected, "tickmint: WorkerId error. (range:[0, 63 ]\n", "SetWorkerId(64)");

  // Unusable from now on, whatever the call.
  const struct call after_next = next_id();
  expect_report(&after_next, kUnusableLine, "NextId after the rejection");
  check(after_next.id == 0, "NextId after the rejection gave %" PRId64 ", not 0", after_next.id);
  const struct call after_options = set_options(0, 6, 6);
  expect_report(&after_options, kUnusableLine, "SetOptions(0, 6, 6) after the rejection");
  const struct call after_worker = set_worker_id(1);
  expect_report(&after_worker, kUnusableLine, "SetWorkerId(1) after the rejection");
  const struct call last = next_id();
  expect_report(&last, kUnusableLine, "the last NextId");
  check(last.id == 0, "the last NextId gave %" PRId64 ", not 0", last.id);
}

// --- threads ----------------------------------------------------------------

enum { kThreads = 4, kIdsEach = 20000 };

struct drawer {
  HANDLE start;
  int64_t first_start_ms;
  int64_t first_end_ms;
  int64_t ids[kIdsEach];
};

static DWORD WINAPI draw_ids(void* argument) {
  struct drawer* self = argument;
  WaitForSingleObject(self->start, INFINITE);
  self->first_start_ms = monotonic_ms();
  self->ids[0] = g_next_id();
  self->first_end_ms = monotonic_ms();
  for (int i = 1; i < kIdsEach; ++i) self->ids[i] = g_next_id();
  return 0;
}

static int compare_ids(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

// Threads released together make the process's first calls: one creation
// serves them all, so each first call ends after one pause from the earliest
// start and before a second pause would; then every id is distinct, and
// each thread's ids increase.
static void threads(void) {
  static struct drawer drawers[kThreads];
  HANDLE handles[kThreads];
  const HANDLE start = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (start == NULL) fail_setup("CreateEvent", "start");
  for (int k = 0; k < kThreads; ++k) {
    drawers[k].start = start;
    handles[k] = CreateThread(NULL, 0, draw_ids, &drawers[k], 0, NULL);
    if (handles[k] == NULL) fail_setup("CreateThread", "drawer");
  }
  SetEvent(start);
  WaitForMultipleObjects(kThreads, handles, TRUE, INFINITE);

  int64_t earliest = drawers[0].first_start_ms;
  for (int k = 1; k < kThreads; ++k) {
    if (drawers[k].first_start_ms < earliest) earliest = drawers[k].first_start_ms;
  }
  static int64_t all[kThreads * kIdsEach];
  for (int k = 0; k < kThreads; ++k) {
    const int64_t waited = drawers[k].first_end_ms - earliest;
    check(waited >= kPauseMs && waited < 2 * kPauseMs,
          "thread %d's first call ended %" PRId64 " ms after the earliest start", k, waited);
    for (int i = 0; i < kIdsEach; ++i) {
      all[k * kIdsEach + i] = drawers[k].ids[i];
      if (i > 0 && drawers[k].ids[i] <= drawers[k].ids[i - 1]) {
        check(0, "thread %d: id %" PRId64 " follows %" PRId64, k, drawers[k].ids[i],
              drawers[k].ids[i - 1]);
        break;
      }
    }
    CloseHandle(handles[k]);
  }
  qsort(all, kThreads * kIdsEach, sizeof all[0], compare_ids);
  int duplicates = 0;
  for (int i = 1; i < kThreads * kIdsEach; ++i) duplicates += all[i] == all[i - 1];
  check(all[0] > 0, "an id of %" PRId64 " was issued", all[0]);
  check(duplicates == 0, "%d of %d ids were duplicates", duplicates, kThreads * kIdsEach);
  CloseHandle(start);
}

// Ids drawn over about half a second carry the UTC time of their call, by
// the FILETIME clock and by the calendar fields of the system time alike.
static void utc_ticks(void) {
  enum { kDraws = 20 };
  // The calendar time has whole milliseconds and, on Windows itself, the
  // system's coarse timer tick of up to 16 ms.
  const int64_t calendar_slack_ms = 20;
  g_next_id();  // creates the generator
  for (int i = 0; i < kDraws; ++i) {
    Sleep(25);
    const int64_t calendar_before = calendar_utc_ms();
    const struct call draw = next_id();
    const int64_t calendar_after = calendar_utc_ms();
    expect_ordinary(&draw, 6, 6, 1, "NextId");
    const int64_t tick_ms = (draw.id >> 12) + kBaseTime;
    check(tick_ms >= calendar_before - calendar_slack_ms &&
              tick_ms <= calendar_after + calendar_slack_ms,
          "id %" PRId64 " has tick %" PRId64 " ms, the calendar read %" PRId64 "..%" PRId64,
          draw.id, tick_ms, calendar_before, calendar_after);
  }
}

// The generator lives as long as the process: after FreeLibrary and a new
// LoadLibrary the DLL still has its worker id and its last tick, takes no
// second creation pause and goes on above the last id.
static void reload(void) {
  const struct call configured = set_worker_id(5);
  expect_quiet(&configured, "SetWorkerId(5)");
  int64_t last = 0;
  for (int i = 0; i < 100000; ++i) last = g_next_id();
  check(FreeLibrary(g_dll), "FreeLibrary failed");
  load_library(g_dll_path);
  const struct call after = next_id();
  expect_quiet(&after, "NextId after the reload");
  check(after.elapsed_ms < kPauseMs / 2,
        "NextId after the reload took %" PRId64
        " ms, as if it "
        "had created a generator",
        after.elapsed_ms);
  check(((after.id >> 6) & 63) == 5,
        "id %" PRId64 " after the reload has worker id %" PRId64 ", not 5", after.id,
        (after.id >> 6) & 63);
  check(after.id > last, "id %" PRId64 " after the reload is not above the last one, %" PRId64,
        after.id, last);
}

struct scenario {
  const char* name;
  void (*run)(void);
};

static const struct scenario kScenarios[] = {
    {"first-next", first_next}, {"reconfigure", reconfigure}, {"rejected-worker", rejected_worker},
    {"threads", threads},       {"utc-ticks", utc_ticks},     {"reload", reload},
};

int main(int argc, char** argv) {
  if (argc != 3) {
    printf("usage: tickmint_driver DLL SCENARIO\n");
    return kSetupError;
  }
  g_scenario = argv[2];
  for (size_t i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) {
    if (strcmp(kScenarios[i].name, g_scenario) != 0) continue;
    g_dll_path = argv[1];
    load_library(g_dll_path);
    kScenarios[i].run();
    if (g_failures == 0) printf("ok %s\n", g_scenario);
    return g_failures == 0 ? 0 : 1;
  }
  printf("unknown scenario %s\n", g_scenario);
  return kSetupError;
}
