// The native methods of io.tickmint.NativeLibrary: the Java binding's only C.
//
// The glue links to no copy of libtickmint. The Java side chooses which copy
// to load (the one already in the process, the file a system property names,
// the jar's own, the system's) and hands its path or soname to open(), which
// loads it with dlopen and looks up the three functions. The other methods
// call them with their arguments cast to the C parameters' types, so the
// checks before the call are the Java side's alone.
//
// The function pointers are written once, by open() under the Java side's
// lock, before the Java side publishes through a volatile field that the
// library is loaded; every later read follows that field's read.
#include <dlfcn.h>
#include <jni.h>
#include <stddef.h>
#include <stdint.h>

typedef void (*set_options_fn)(uint32_t, uint8_t, uint8_t);
typedef void (*set_worker_id_fn)(uint32_t);
typedef int64_t (*next_id_fn)(void);

static set_options_fn set_options;
static set_worker_id_fn set_worker_id;
static next_id_fn next_id;

static jstring reason(JNIEnv* env, const char* text) {
  return (*env)->NewStringUTF(env, text ? text : "unknown dlopen error");
}

// Loads FILE (a path, or a soname that the loader looks up), or with
// ONLY_IF_LOADED finds it only when the process has loaded it already.
// Returns null once the three functions are found, else the reason.
JNIEXPORT jstring JNICALL Java_io_tickmint_NativeLibrary_open(JNIEnv* env, jclass cls, jstring file,
                                                              jboolean only_if_loaded) {
  (void)cls;
  const char* name = (*env)->GetStringUTFChars(env, file, NULL);
  if (name == NULL) return NULL;  // OutOfMemoryError is pending
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL | (only_if_loaded ? RTLD_NOLOAD : 0));
  (*env)->ReleaseStringUTFChars(env, file, name);
  if (handle == NULL) return reason(env, only_if_loaded ? "not loaded" : dlerror());
  void* options = dlsym(handle, "SetOptions");
  void* worker = dlsym(handle, "SetWorkerId");
  void* next = dlsym(handle, "NextId");
  if (options == NULL || worker == NULL || next == NULL) {
    dlclose(handle);
    return reason(env, "it lacks SetOptions, SetWorkerId or NextId");
  }
  // POSIX lets a data pointer from dlsym be converted to a function pointer.
  *(void**)&set_options = options;
  *(void**)&set_worker_id = worker;
  *(void**)&next_id = next;
  return NULL;  // the handle stays open for the life of the process
}

// The file that the loaded copy came from, as the loader names it.
JNIEXPORT jstring JNICALL Java_io_tickmint_NativeLibrary_loadedFile(JNIEnv* env, jclass cls) {
  (void)cls;
  Dl_info info;
  if (next_id == NULL || dladdr(*(void**)&next_id, &info) == 0 || info.dli_fname == NULL) {
    return NULL;
  }
  return (*env)->NewStringUTF(env, info.dli_fname);
}

JNIEXPORT jlong JNICALL Java_io_tickmint_NativeLibrary_nextId(JNIEnv* env, jclass cls) {
  (void)env;
  (void)cls;
  return (jlong)next_id();
}

JNIEXPORT void JNICALL Java_io_tickmint_NativeLibrary_setWorkerId(JNIEnv* env, jclass cls,
                                                                  jint worker_id) {
  (void)env;
  (void)cls;
  set_worker_id((uint32_t)worker_id);
}

JNIEXPORT void JNICALL Java_io_tickmint_NativeLibrary_setOptions(JNIEnv* env, jclass cls,
                                                                 jint workerid_bitlength,
                                                                 jint seq_bitlength) {
  (void)env;
  (void)cls;
  set_options(0, (uint8_t)workerid_bitlength, (uint8_t)seq_bitlength);
}
