// Prints every pair of bit lengths that the header's
// tickmint_layout_is_valid() accepts, out of all pairs of uint8_t values, one
// "WORKERID_BITLENGTH SEQ_BITLENGTH" line each, for each binding to accept
// exactly these before it calls SetOptions.
//
// (The bindings' decoders are tested against tests/data/id_table.json, the
// same table as the header's decoding helpers.)
#include <stdint.h>
#include <stdio.h>

#include "tickmint.h"

int main(void) {
  for (unsigned w = 0; w <= UINT8_MAX; ++w) {
    for (unsigned s = 0; s <= UINT8_MAX; ++s) {
      if (tickmint_layout_is_valid((uint8_t)w, (uint8_t)s)) printf("%u %u\n", w, s);
    }
  }
  return 0;
}
