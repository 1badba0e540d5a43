// A plain C99 program that links libtickmint the ordinary way and uses only
// its header: it draws a few ids and exits 0 when each is non-zero and larger
// than the one before.
#include <inttypes.h>
#include <stdio.h>

#include "tickmint.h"

int main(void) {
  int64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    const int64_t id = NextId();
    if (id <= previous) {
      fprintf(stderr, "id %d is %" PRId64 ", after %" PRId64 "\n", i, id, previous);
      return 1;
    }
    previous = id;
  }
  printf("last id %" PRId64 "\n", previous);
  return 0;
}
