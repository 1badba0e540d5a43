/*
 * Draws two ids, fails unless the first is non-zero and the second larger, then prints the
 * header's version.
 */
#include <stdio.h>
#include <tickmint.h>

int main(void) {
  const int64_t first = NextId();
  const int64_t second = NextId();
  if (first == 0 || second <= first) {
    /* int64_t may be plain long, so the casts match %lld. */
    fprintf(stderr, "consumer: ids %lld then %lld\n", (long long)first, (long long)second);
    return 1;
  }
  printf("TICKMINT_VERSION %d.%d.%d\n", TICKMINT_VERSION_MAJOR, TICKMINT_VERSION_MINOR,
         TICKMINT_VERSION_PATCH);
  return 0;
}
