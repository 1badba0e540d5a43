/* Prints the capacity of bit layouts as a Markdown table: worker ids, ids per
 * millisecond, the years from the base time until the tick no longer fits an
 * id and the date when that happens, and the date from which ids exceed 2^53
 * (where JavaScript numbers lose precision). Then, for each W+S that
 * SetOptions accepts, the last tick to the millisecond: from the next one on,
 * NextId fails. Last, for each number of worker-id bits a fleet under
 * `tickmint lease --layout` may pick, with every other of the 22 bits given
 * to the sequence: the processes it can run and the ids per millisecond
 * that each of them, and all of them together, can draw.
 * Build: cc capacity.c $(pkg-config --cflags tickmint) */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <tickmint.h>

static void print_date(int64_t unix_ms) {
  const time_t seconds = (time_t)(unix_ms / 1000);
  struct tm utc;
  char text[32];
  gmtime_r(&seconds, &utc);
  strftime(text, sizeof text, "%Y-%m-%d", &utc);
  fputs(text, stdout);
}

/* The last millisecond whose tick still fits an id of tick shift `shift`. */
static int64_t last_tick_ms(unsigned shift) {
  return TICKMINT_BASE_TIME_MS + (int64_t)((UINT64_C(1) << (63 - shift)) - 1);
}

static void print_row(unsigned w, unsigned s) {
  const unsigned shift = w + s;
  const double ms_per_year = 365.2425 * 86400 * 1000;
  /* The tick takes the bits above the shift, below the sign bit. */
  const double years = (double)(UINT64_C(1) << (63 - shift)) / ms_per_year;
  const int64_t past_2_53 = TICKMINT_BASE_TIME_MS + (int64_t)(UINT64_C(1) << (53 - shift));
  const int64_t now_ms = (int64_t)time(NULL) * 1000;
  printf("| %u+%u | %llu | %llu | %.0f | ", w, s, 1ULL << w, (1ULL << s) - TICKMINT_MIN_SEQ_NUMBER,
         years);
  print_date(last_tick_ms(shift));
  fputs(" | ", stdout);
  if (past_2_53 <= now_ms) fputs("since ", stdout);
  print_date(past_2_53);
  puts(" |");
}

int main(void) {
  static const unsigned layouts[][2] = {{6, 6},   {1, 3},   {4, 8},  {8, 8},  {6, 12},
                                        {10, 10}, {12, 10}, {16, 6}, {1, 21}, {19, 3}};
  puts("| layout W+S | worker ids | ids per ms | years of ticks | last tick | ids above 2^53 |");
  puts("|---|---:|---:|---:|---|---|");
  for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
    print_row(layouts[i][0], layouts[i][1]);
  }
  puts("");
  puts("| W+S | last tick (UTC) |");
  puts("|---:|---|");
  /* W is at least 1 and S at least 3, so W+S runs from 4 to 22. */
  for (unsigned shift = 22; shift >= 4; --shift) {
    const int64_t last = last_tick_ms(shift);
    printf("| %u | ", shift);
    print_date(last);
    printf("T%02lld:%02lld:%02lld.%03lldZ |\n", (long long)(last / 3600000 % 24),
           (long long)(last / 60000 % 60), (long long)(last / 1000 % 60), (long long)(last % 1000));
  }
  puts("");
  puts("| fleet layout W+S | processes | ids per ms per process | ids per ms of the fleet |");
  puts("|---|---:|---:|---:|");
  /* S is at most 21 and at least 3, so W runs from 1 to 19. */
  for (unsigned w = 1; w <= 19; ++w) {
    const unsigned s = 22 - w;
    const unsigned long long per_process = (1ULL << s) - TICKMINT_MIN_SEQ_NUMBER;
    printf("| %u+%u | %llu | %llu | %llu |\n", w, s, 1ULL << w, per_process, per_process << w);
  }
  return 0;
}
