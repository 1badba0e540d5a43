// The C side of the Java binding's benchmark: NextId called in a plain C
// loop, in the JVM that runs the Java loop, on the copy of the library that
// the binding loaded (found by its soname), so that both loops draw from one
// generator under one layout.
#include <dlfcn.h>
#include <jni.h>
#include <stdint.h>
#include <time.h>

typedef int64_t (*next_id_fn)(void);

static int64_t now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Draws COUNT ids; returns the nanoseconds they took, or -1 when the library
// is not loaded. *SINK gets the ids' XOR, so that no call can be left out.
JNIEXPORT jlong JNICALL Java_io_tickmint_bench_CLoop_draw(JNIEnv* env, jclass cls, jint count,
                                                          jlongArray sink) {
  (void)cls;
  void* library = dlopen("libtickmint.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == NULL) return -1;
  next_id_fn next_id;
  *(void**)&next_id = dlsym(library, "NextId");
  if (next_id == NULL) return -1;
  int64_t mix = 0;
  const int64_t start = now_ns();
  for (jint i = 0; i < count; ++i) mix ^= next_id();
  const int64_t elapsed = now_ns() - start;
  dlclose(library);
  jlong out = (jlong)mix;
  (*env)->SetLongArrayRegion(env, sink, 0, 1, &out);
  return (jlong)elapsed;
}
