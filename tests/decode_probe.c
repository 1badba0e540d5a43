// Decodes ids that the real library issues, with the header's helpers, and
// checks every field against what the probe set and the wall clock read
// around each call. Linked to the library the ordinary way; one process per
// scenario, since the library keeps one generator per process.
//
//   decode_probe worker N     SetWorkerId(N): layout 6+6, worker id N
//   decode_probe layout W S   SetOptions(0, W, S): worker id 1
//   ... rollback              then, with the clock moved by libfaketime
//                             ($FAKETIME_TIMESTAMP_FILE), set the clock back
//                             and check the rollback ids, and ordinary ids
//                             again once it is put right
//
// Prints one line per failed check and exits 1 when there was any, 2 on a
// usage or set-up error.
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tickmint.h"

static int g_failures;
static uint8_t g_workerid_bitlength = TICKMINT_DEFAULT_WORKERID_BITLENGTH;
static uint8_t g_seq_bitlength = TICKMINT_DEFAULT_SEQ_BITLENGTH;
static uint32_t g_worker_id = 1;

static void fail_setup(const char* what) {
  fprintf(stderr, "decode_probe: %s\n", what);
  exit(2);
}

static void expect(int holds, const char* what, int64_t id, int64_t actual, int64_t wanted) {
  if (holds) return;
  ++g_failures;
  printf("id %" PRId64 ": %s is %" PRId64 ", expected %" PRId64 "\n", id, what, actual, wanted);
}

static int64_t utc_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
  const struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, NULL);
}

struct draw {
  int64_t id;
  int64_t utc_before_ms;
  int64_t utc_after_ms;
};

static struct draw draw_id(void) {
  struct draw d;
  d.utc_before_ms = utc_ms();
  d.id = NextId();
  d.utc_after_ms = utc_ms();
  if (d.id == 0) fail_setup("NextId failed");
  return d;
}

static void expect_worker(int64_t id) {
  const uint32_t worker = tickmint_id_worker_id(id, g_workerid_bitlength, g_seq_bitlength);
  expect(worker == g_worker_id, "worker id", id, worker, g_worker_id);
}

// An ordinary id drawn in the millisecond its call ran in: tick and time
// within the clock readings around the call, sequence from 5 to its largest.
static int64_t expect_ordinary(struct draw d) {
  const int64_t tick = tickmint_id_tick(d.id, g_workerid_bitlength, g_seq_bitlength);
  const int64_t unix_ms = tickmint_id_unix_ms(d.id, g_workerid_bitlength, g_seq_bitlength);
  const uint32_t seq = tickmint_id_sequence(d.id, g_workerid_bitlength, g_seq_bitlength);
  const int64_t max_seq = ((int64_t)1 << g_seq_bitlength) - 1;
  expect(unix_ms == tick + 1582136402000, "unix_ms - tick", d.id, unix_ms - tick, 1582136402000);
  expect(unix_ms >= d.utc_before_ms, "unix_ms (clock before the call)", d.id, unix_ms,
         d.utc_before_ms);
  expect(unix_ms <= d.utc_after_ms, "unix_ms (clock after the call)", d.id, unix_ms,
         d.utc_after_ms);
  expect(seq >= 5 && seq <= max_seq, "sequence", d.id, seq, 5);
  expect(!tickmint_id_is_rollback(d.id, g_workerid_bitlength, g_seq_bitlength), "rollback", d.id, 1,
         0);
  expect_worker(d.id);
  return tick;
}

// Three ids at a time, then a pause of 2 ms: even a 3-bit sequence (values
// 5 to 7) never runs out, so no id is drawn ahead of the clock.
static int64_t draw_ordinary_ids(void) {
  int64_t last_tick = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) last_tick = expect_ordinary(draw_id());
    sleep_ms(2);
  }
  return last_tick;
}

static void set_fake_clock(const char* offset) {
  const char* path = getenv("FAKETIME_TIMESTAMP_FILE");
  if (path == NULL) fail_setup("rollback needs FAKETIME_TIMESTAMP_FILE (libfaketime)");
  FILE* file = fopen(path, "w");
  if (file == NULL || fprintf(file, "%s\n", offset) < 0 || fclose(file) != 0) {
    fail_setup("cannot write the fake clock's file");
  }
}

// With the clock 10 s back, each id is a rollback id on the tick below the
// one before, from the tick below the last ordinary one, in rollback slot 1.
static void check_rollback(int64_t last_tick) {
  set_fake_clock("-10");
  if (utc_ms() - 1582136402000 >= last_tick) fail_setup("libfaketime did not set the clock back");
  for (int64_t i = 1; i <= 5; ++i) {
    const int64_t id = draw_id().id;
    const int64_t tick = tickmint_id_tick(id, g_workerid_bitlength, g_seq_bitlength);
    const uint32_t seq = tickmint_id_sequence(id, g_workerid_bitlength, g_seq_bitlength);
    expect(tick == last_tick - i, "rollback tick", id, tick, last_tick - i);
    expect(tickmint_id_unix_ms(id, g_workerid_bitlength, g_seq_bitlength) ==
               last_tick - i + 1582136402000,
           "rollback unix_ms", id, tickmint_id_unix_ms(id, g_workerid_bitlength, g_seq_bitlength),
           last_tick - i + 1582136402000);
    expect(seq == 1, "rollback sequence", id, seq, 1);
    expect(tickmint_id_is_rollback(id, g_workerid_bitlength, g_seq_bitlength), "rollback", id, 0,
           1);
    expect_worker(id);
  }
  set_fake_clock("+0");
  draw_ordinary_ids();
}

static unsigned long parse(const char* text, unsigned long limit) {
  char* end = NULL;
  const unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > limit) fail_setup("bad number");
  return value;
}

int main(int argc, char** argv) {
  int next = 1;
  if (argc >= 3 && strcmp(argv[1], "worker") == 0) {
    g_worker_id = (uint32_t)parse(argv[2], 63);
    SetWorkerId(g_worker_id);
    next = 3;
  } else if (argc >= 4 && strcmp(argv[1], "layout") == 0) {
    g_workerid_bitlength = (uint8_t)parse(argv[2], 255);
    g_seq_bitlength = (uint8_t)parse(argv[3], 255);
    SetOptions(0, g_workerid_bitlength, g_seq_bitlength);
    next = 4;
  } else {
    fail_setup("usage: decode_probe (worker N | layout W S) [rollback]");
  }
  const int rollback = next < argc && strcmp(argv[next], "rollback") == 0;
  if (rollback) set_fake_clock("+0");  // whatever an earlier run left there
  const int64_t last_tick = draw_ordinary_ids();
  if (rollback) check_rollback(last_tick);
  printf("%d failed checks\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
