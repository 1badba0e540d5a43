// Prints the fields that the header's decoding helpers give for a set of
// identifiers, one line each:
//
//   ID WORKERID_BITLENGTH SEQ_BITLENGTH TICK UNIX_MS WORKER_ID SEQUENCE ROLLBACK
//
// The identifiers are ones the library draws here under the default and a
// wide layout, and made-up ones at the edges of each field (rollback
// sequence values, the largest tick, worker id and sequence). Each binding's
// test decodes the same identifiers and compares its fields with these.
//
// With the argument "layouts" it prints instead every pair of bit lengths
// that the header's tickmint_layout_is_valid() accepts, out of all pairs of
// uint8_t values, one "WORKERID_BITLENGTH SEQ_BITLENGTH" line each, for each
// binding to accept exactly these before it calls SetOptions.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tickmint.h"

static void print_fields(int64_t id, uint8_t w, uint8_t s) {
  printf("%" PRId64 " %u %u %" PRId64 " %" PRId64 " %" PRIu32 " %" PRIu32 " %d\n", id, w, s,
         tickmint_id_tick(id, w, s), tickmint_id_unix_ms(id, w, s), tickmint_id_worker_id(id, w, s),
         tickmint_id_sequence(id, w, s), tickmint_id_is_rollback(id, w, s));
}

static int64_t drawn(void) {
  int64_t id = NextId();
  if (id == 0) exit(1);  // the library wrote why to standard error
  return id;
}

static void print_valid_layouts(void) {
  for (unsigned w = 0; w <= UINT8_MAX; ++w) {
    for (unsigned s = 0; s <= UINT8_MAX; ++s) {
      if (tickmint_layout_is_valid((uint8_t)w, (uint8_t)s)) printf("%u %u\n", w, s);
    }
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "layouts") == 0) {
    print_valid_layouts();
    return 0;
  }
  static const struct { uint8_t w, s; } layouts[] = {{6, 6}, {10, 10}, {1, 21}, {19, 3}, {11, 11}};
  const int64_t tick = INT64_C(215674451491);
  for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
    const unsigned w = layouts[i].w, s = layouts[i].s;
    const int64_t worker_max = (INT64_C(1) << w) - 1, seq_max = (INT64_C(1) << s) - 1;
    for (int64_t sequence = 0; sequence <= 6; ++sequence) {
      print_fields((tick << (w + s)) | (worker_max << s) | sequence, (uint8_t)w, (uint8_t)s);
    }
    print_fields((tick << (w + s)) | seq_max, (uint8_t)w, (uint8_t)s);
    print_fields(INT64_MAX, (uint8_t)w, (uint8_t)s);
    print_fields(INT64_C(1), (uint8_t)w, (uint8_t)s);
  }
  for (int i = 0; i < 3; ++i) print_fields(drawn(), 6, 6);
  SetOptions(0, 10, 10);
  for (int i = 0; i < 3; ++i) print_fields(drawn(), 10, 10);
  return 0;
}
