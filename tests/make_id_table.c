// Writes the table of ids that every decoder is tested against
// (tests/data/id_table.json): ids that the real library draws under several
// layouts and worker ids, rollback ids among them, and ids composed at the
// edges of each field, each with the fields it must decode to.
//
//   make_id_table FILE
//
// The library runs on libfaketime's deterministic clock, which advances
// 0.1 ms at every reading whatever the real time does, so that a run gives
// the same ids every time: FAKETIME_TIMESTAMP_FILE names the clock's file,
// which this program writes (FAKETIME_NO_CACHE=1, FAKETIME_FMT=%s). The test
// id_table_is_current runs it again and compares its output with the
// committed table; `cmake --build <dir> --target id_table` rewrites the
// table.
//
// The fields come from the layout written out here once, for this program
// only, and not from any decoder under test. Each drawn id is checked
// against what this program knows apart from that arithmetic: the worker id
// it set, the clock around the call, the sequence range of ordinary and
// rollback ids. Exits 1 when a check fails, 2 on a usage or set-up error.
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "tickmint.h"

// 2024-01-01 00:00:00 UTC: where the fake clock starts.
static const int64_t kStartSeconds = 1704067200;
// Written out, not taken from the header, so that a wrong constant there
// shows as a disagreement with the table.
static const int64_t kBaseTimeMs = 1582136402000;
// How far past the clock an id's tick may lie: the library borrows up to
// 2000 ticks when a tick's sequence values run out.
static const int64_t kMaxBorrowedTicks = 2000;
static const int64_t kFirstOrdinarySequence = 5;

static FILE* g_out;
static int g_rows;

static void fail_setup(const char* what) {
  fprintf(stderr, "make_id_table: %s\n", what);
  exit(2);
}

static void fail_check(int64_t id, const char* what) {
  fprintf(stderr, "make_id_table: drawn id %" PRId64 ": %s\n", id, what);
  exit(1);
}

struct layout {
  unsigned w, s;
};

struct fields {
  int64_t tick;
  uint64_t worker_id;
  uint64_t sequence;
};

static uint64_t ones(unsigned bits) { return bits >= 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1; }

static struct fields split(int64_t id, struct layout l) {
  const uint64_t bits = (uint64_t)id;
  struct fields f = {(int64_t)(bits >> (l.w + l.s)), (bits >> l.s) & ones(l.w), bits & ones(l.s)};
  return f;
}

static int64_t compose(struct fields f, struct layout l) {
  return (int64_t)(((uint64_t)f.tick << (l.w + l.s)) | (f.worker_id << l.s) | f.sequence);
}

// Milliseconds since the epoch in UTC as ISO 8601, a '+' before years past
// 9999, from the C library's own calendar.
static void iso8601(int64_t unix_ms, char* text, size_t size) {
  const time_t seconds = (time_t)(unix_ms / 1000);
  struct tm utc;
  if (unix_ms < 0 || gmtime_r(&seconds, &utc) == NULL) fail_setup("a time gmtime cannot give");
  const long long year = (long long)utc.tm_year + 1900;
  snprintf(text, size,
           year > 9999 ? "+%lld-%02d-%02dT%02d:%02d:%02d.%03dZ"
                       : "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
           year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           (int)(unix_ms % 1000));
}

static void print_row(const char* source, int64_t id, struct layout l) {
  const struct fields f = split(id, l);
  const int64_t unix_ms = (int64_t)((uint64_t)f.tick + (uint64_t)kBaseTimeMs);
  const int rollback = f.sequence >= 1 && f.sequence < (uint64_t)kFirstOrdinarySequence;
  char time_text[48];
  iso8601(unix_ms, time_text, sizeof time_text);
  fprintf(g_out,
          "%s    {\"source\": \"%s\", \"workerid_bitlength\": %u, \"seq_bitlength\": %u, "
          "\"id\": \"%" PRId64 "\", \"tick\": \"%" PRId64 "\", \"unix_ms\": \"%" PRId64
          "\", \"time\": \"%s\", \"worker_id\": %" PRIu64 ", \"sequence\": %" PRIu64
          ", \"kind\": \"%s\"}",
          g_rows++ > 0 ? ",\n" : "", source, l.w, l.s, id, f.tick, unix_ms, time_text, f.worker_id,
          f.sequence, rollback ? "rollback" : "ordinary");
}

// ---------------------------------------------------------------------------
// Drawn ids.

static int64_t utc_ms(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) fail_setup("no clock");
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Moves the fake clock to `seconds` since the epoch, still advancing 0.1 ms
// at each reading.
static void set_clock(int64_t seconds) {
  const char* path = getenv("FAKETIME_TIMESTAMP_FILE");
  if (path == NULL) fail_setup("FAKETIME_TIMESTAMP_FILE is not set (libfaketime)");
  FILE* file = fopen(path, "w");
  if (file == NULL || fprintf(file, "@%" PRId64 " i0.0001\n", seconds) < 0 || fclose(file) != 0) {
    fail_setup("cannot write the fake clock's file");
  }
  if (utc_ms() / 1000 != seconds) fail_setup("libfaketime does not move the clock");
}

enum kind { ORDINARY, ROLLBACK };

// Draws `count` ids under `l` as worker `worker_id` and checks each against
// the clock read around its call: an ordinary id lies on the clock's tick
// or on one borrowed after it; a rollback id lies on a tick below the last
// one while the clock reads further back.
static void draw(int count, struct layout l, uint64_t worker_id, enum kind kind) {
  for (int i = 0; i < count; ++i) {
    const int64_t before = utc_ms() - kBaseTimeMs;
    const int64_t id = NextId();
    const int64_t after = utc_ms() - kBaseTimeMs;
    if (id == 0) fail_setup("NextId failed");  // the library wrote why
    const struct fields f = split(id, l);
    if (f.worker_id != worker_id) fail_check(id, "another worker id");
    if (kind == ORDINARY) {
      if (f.sequence < (uint64_t)kFirstOrdinarySequence) fail_check(id, "not an ordinary sequence");
      if (f.tick < before || f.tick > after + kMaxBorrowedTicks) fail_check(id, "off the clock");
    } else {
      if (f.sequence < 1 || f.sequence >= (uint64_t)kFirstOrdinarySequence) {
        fail_check(id, "not a rollback sequence");
      }
      if (f.tick <= before) fail_check(id, "not ahead of the clock set back");
    }
    print_row("drawn", id, l);
  }
}

static void draw_under_layout(struct layout l, int count) {
  SetOptions(0, (uint8_t)l.w, (uint8_t)l.s);
  draw(count, l, 1, ORDINARY);
}

static void draw_as_worker(uint32_t worker_id, int count) {
  SetWorkerId(worker_id);
  const struct layout l = {TICKMINT_DEFAULT_WORKERID_BITLENGTH, TICKMINT_DEFAULT_SEQ_BITLENGTH};
  draw(count, l, worker_id, ORDINARY);
}

static void draw_ids(void) {
  set_clock(kStartSeconds);
  const struct layout first_use = {TICKMINT_DEFAULT_WORKERID_BITLENGTH,
                                   TICKMINT_DEFAULT_SEQ_BITLENGTH};
  draw(2, first_use, 1, ORDINARY);
  draw_as_worker(0, 2);
  draw_as_worker(63, 2);
  // Wide and narrow splits of the 22 bits, and 3 sequence bits, whose three
  // ordinary values per tick run out at once.
  const struct layout layouts[] = {{10, 10}, {1, 21}, {5, 7}, {16, 6}, {19, 3}, {1, 3}};
  for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
    draw_under_layout(layouts[i], layouts[i].s == 3 ? 6 : 2);
  }
  // The clock set back 10 s, further than a drift episode reaches: rollback
  // ids, then ordinary ones again once it has been put ahead.
  draw_as_worker(42, 2);
  set_clock(kStartSeconds - 10);
  draw(3, first_use, 42, ROLLBACK);
  set_clock(kStartSeconds + 10);
  draw(2, first_use, 42, ORDINARY);
  SetOptions(0, 12, 10);
  const struct layout wide = {12, 10};
  draw(1, wide, 1, ORDINARY);
  set_clock(kStartSeconds);
  draw(2, wide, 1, ROLLBACK);
}

// ---------------------------------------------------------------------------
// Composed ids: every field at its edges, in each layout.

static void compose_ids(void) {
  const struct layout layouts[] = {{6, 6}, {10, 10}, {1, 21}, {19, 3}, {11, 11}, {5, 7}, {1, 3}};
  const int64_t tick = (kStartSeconds * 1000) - kBaseTimeMs;
  for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
    const struct layout l = layouts[i];
    const uint64_t worker_max = ones(l.w), seq_max = ones(l.s);
    const int64_t tick_max = (int64_t)ones(63 - l.w - l.s);
    const struct fields cases[] = {
        // Sequence values around the rollback ones, under the largest worker id.
        {tick, worker_max, 0},
        {tick, worker_max, 1},
        {tick, worker_max, 4},
        {tick, worker_max, 5},
        {tick, worker_max, 6},
        // Each field alone at its largest, the others 0.
        {tick, 0, seq_max},
        {0, worker_max, 0},
        {tick_max, 0, 0},
        // The smallest and the largest id.
        {0, 0, 1},
        {tick_max, worker_max, seq_max}};
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
      print_row("composed", compose(cases[c], l), l);
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) fail_setup("usage: make_id_table FILE");
  g_out = fopen(argv[1], "w");
  if (g_out == NULL) fail_setup("cannot write the table");
  fputs(
      "{\n  \"about\": \"Ids and the fields each decoder must give for them, under the layout "
      "(workerid_bitlength, seq_bitlength) they were issued under. id, tick and unix_ms are "
      "decimal strings, since they may not fit a double. source drawn: issued by the library "
      "on a fixed fake clock, rollback ids among them; composed: made from fields at their "
      "edges. Written by tests/make_id_table.c; do not edit by hand.\",\n  \"ids\": [\n",
      g_out);
  draw_ids();
  compose_ids();
  fputs("\n  ]\n}\n", g_out);
  if (fclose(g_out) != 0) fail_setup("cannot write the table");
  return 0;
}
