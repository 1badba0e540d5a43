/*
 * The C side of the bindings' cost-per-call benchmarks: a shared library
 * that a binding's benchmark loads beside the binding, so that both are
 * measured in one process, taking turns.
 *
 *   cc -O2 -shared -fPIC -Iinclude bindings/tests/cost_per_call.c -o DIR/libcost_per_call.so \
 *     -LBUILD -ltickmint -Wl,-rpath,BUILD
 */
#include <stdint.h>
#include <time.h>

#include "tickmint.h"

/* Nanoseconds per call of NextId over `calls` calls in a loop. */
double tickmint_c_ns_per_call(uint32_t calls) {
  struct timespec start;
  struct timespec end;
  volatile int64_t last = 0;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (uint32_t i = 0; i < calls; ++i) {
    last = NextId();
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  (void)last;
  const double elapsed =
      (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
  return elapsed / calls;
}
