/* Loads the libtickmint.so.1 at the path given with dlopen(), as a language
 * binding does, and prints three ids drawn from it under worker id 9, one a
 * line. Built against an older C library, it shows that a bundled copy of
 * the library loads and works there. Exit status 1 when the library cannot
 * be loaded or gives no id. */
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dlopen_next LIBRARY\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen_next: %s\n", dlerror());
    return 1;
  }
  void (*set_worker_id)(uint32_t);
  int64_t (*next_id)(void);
  /* The POSIX way to turn a dlsym() result into a function pointer. */
  *(void**)&set_worker_id = dlsym(library, "SetWorkerId");
  *(void**)&next_id = dlsym(library, "NextId");
  if (set_worker_id == NULL || next_id == NULL) {
    fprintf(stderr, "dlopen_next: %s\n", dlerror());
    return 1;
  }
  set_worker_id(9);
  for (int i = 0; i < 3; ++i) {
    const int64_t id = next_id();
    if (id <= 0) return 1;
    printf("%" PRId64 "\n", id);
  }
  return 0;
}
