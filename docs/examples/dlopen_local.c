/* Loads tickmint with RTLD_LOCAL and calls it through dlsym, so that its
 * unprefixed names never meet another library's NextId.
 * Build: cc dlopen_local.c -ldl; run: ./a.out /path/to/libtickmint.so.1 */
#include <dlfcn.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int64_t next_id_fn(void);

int main(int argc, char** argv) {
  void* library = dlopen(argc > 1 ? argv[1] : "libtickmint.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  void* symbol = dlsym(library, "NextId");
  next_id_fn* next_id;
  if (symbol == NULL) return 1;
  memcpy(&next_id, &symbol, sizeof next_id); /* ISO C's way from void* to a function */
  printf("%" PRId64 "\n", next_id());
  return 0;
}
