/* Loads two copies of the library from two paths into one process and draws
 * ids from both in turn: each copy is a generator of its own with worker id
 * 1, so they issue the same ids.
 * Build: cc two_copies.c -ldl; run: ./a.out PATH1 PATH2 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int64_t next_id_fn(void);

static next_id_fn* load(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != NULL ? dlsym(library, "NextId") : NULL;
  next_id_fn* next_id = NULL;
  if (symbol != NULL) memcpy(&next_id, &symbol, sizeof next_id);
  return next_id;
}

int main(int argc, char** argv) {
  next_id_fn* first = argc == 3 ? load(argv[1]) : NULL;
  next_id_fn* second = argc == 3 ? load(argv[2]) : NULL;
  if (first == NULL || second == NULL) {
    fprintf(stderr, "usage: two_copies PATH1 PATH2 (two copies of libtickmint.so.1)\n");
    return 2;
  }
  first(); /* each copy creates its own generator: 0.5 s each */
  second();
  enum { kDraws = 1000 };
  static int64_t a[kDraws], b[kDraws];
  for (int i = 0; i < kDraws; ++i) {
    a[i] = first();
    b[i] = second();
  }
  /* Each copy's ids increase, so one merge finds the ids that both drew. */
  int both = 0;
  for (int i = 0, j = 0; i < kDraws && j < kDraws;) {
    if (a[i] == b[j]) ++both;
    if (a[i] <= b[j])
      ++i;
    else
      ++j;
  }
  printf("%d ids drawn from each copy, %d drawn from both\n", kDraws, both);
  return 0;
}
