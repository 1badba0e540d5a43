/* The public header compiles as C on its own, under every C standard that it
 * promises, and its version macros are the project's version. */
#include "tickmint.h"

#if TICKMINT_VERSION_MAJOR != EXPECTED_VERSION_MAJOR || \
    TICKMINT_VERSION_MINOR != EXPECTED_VERSION_MINOR || \
    TICKMINT_VERSION_PATCH != EXPECTED_VERSION_PATCH
#error "tickmint.h's TICKMINT_VERSION_* differ from the project's version"
#endif
#if TICKMINT_VERSION != \
    EXPECTED_VERSION_MAJOR * 10000 + EXPECTED_VERSION_MINOR * 100 + EXPECTED_VERSION_PATCH
#error "TICKMINT_VERSION is not 10000 * major + 100 * minor + patch"
#endif

/* Every helper is usable from C; a caller's own strict warnings stay quiet. */
int tickmint_header_check(int64_t id);
int tickmint_header_check(int64_t id) {
  const uint8_t w = TICKMINT_DEFAULT_WORKERID_BITLENGTH;
  const uint8_t s = TICKMINT_DEFAULT_SEQ_BITLENGTH;
  const int64_t since_epoch = tickmint_id_unix_ms(id, w, s) - TICKMINT_BASE_TIME_MS;
  return tickmint_layout_is_valid(w, s) && since_epoch == tickmint_id_tick(id, w, s) &&
         tickmint_id_worker_id(id, w, s) + tickmint_id_sequence(id, w, s) < 200 &&
         !tickmint_id_is_rollback(id, w, s);
}
