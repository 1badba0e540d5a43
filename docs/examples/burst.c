/* Draws ids as fast as one thread can and reports when NextId first waits:
 * how many ids came before, how long they took, and how long the waiting
 * call took. Build: cc burst.c $(pkg-config --cflags --libs tickmint) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include <tickmint.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(void) {
  NextId(); /* creates the generator: 0.5 s */
  const double start = now_ms();
  for (long ids = 1;; ++ids) {
    const double before = now_ms();
    if (NextId() == 0) return 1;
    const double took = now_ms() - before;
    if (took > 100) { /* the first call that waited for the clock */
      printf("%ld ids in %.0f ms, then one call waited %.0f ms\n", ids - 1, before - start, took);
      return 0;
    }
  }
}
