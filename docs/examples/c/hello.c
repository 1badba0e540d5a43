/* Draws three ids as worker 42 and prints each with its decoded fields. */
#include <inttypes.h>
#include <stdio.h>

#include <tickmint.h>

int main(void) {
  SetWorkerId(42); /* once per process, before the first id; pauses 1 s */
  for (int i = 0; i < 3; ++i) {
    const int64_t id = NextId(); /* 0 only after a failure, reported on stderr */
    if (id == 0) return 1;
    /* SetWorkerId means the default layout, 6 bits of worker id and 6 of sequence. */
    printf("%" PRId64 " worker %" PRIu32 " sequence %" PRIu32 " at %" PRId64 " ms\n", id,
           tickmint_id_worker_id(id, 6, 6), tickmint_id_sequence(id, 6, 6),
           tickmint_id_unix_ms(id, 6, 6));
  }
  return 0;
}
