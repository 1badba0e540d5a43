// Runs the JNI glue of the jar without a JVM, for a platform that has none
// here (linux-aarch64 under qemu-user):
//
//   glue_harness GLUE LIBRARY
//
// loads GLUE (libtickmint_jni.so) as the JVM would, calls its native methods
// through a JNIEnv that has the three string functions the glue uses, has it
// load LIBRARY, and prints the file it loaded and ids drawn as worker 1 and,
// after setWorkerId(7), as worker 7: "ID worker W sequence S".
#include <dlfcn.h>
#include <inttypes.h>
#include <jni.h>
#include <stdio.h>
#include <string.h>

#include "tickmint.h"

// In this harness a jstring is the C string itself.
static const char* get_chars(JNIEnv* env, jstring text, jboolean* copied) {
  (void)env;
  if (copied != NULL) *copied = JNI_FALSE;
  return (const char*)(void*)text;
}

static void release_chars(JNIEnv* env, jstring text, const char* chars) {
  (void)env;
  (void)text;
  (void)chars;
}

static char strings[4][4096];
static int next_string;

static jstring new_string(JNIEnv* env, const char* text) {
  (void)env;
  char* copy = strings[next_string++ % 4];
  snprintf(copy, sizeof strings[0], "%s", text);
  return (jstring)(void*)copy;
}

typedef jstring (*open_fn)(JNIEnv*, jclass, jstring, jboolean);
typedef jstring (*loaded_file_fn)(JNIEnv*, jclass);
typedef jlong (*next_id_fn)(JNIEnv*, jclass);
typedef void (*set_worker_id_fn)(JNIEnv*, jclass, jint);

static void* find(void* glue, const char* name) {
  void* symbol = dlsym(glue, name);
  if (symbol == NULL) fprintf(stderr, "glue_harness: the glue has no %s\n", name);
  return symbol;
}

static int draw(JNIEnv* env, next_id_fn next_id, int count) {
  for (int i = 0; i < count; ++i) {
    const int64_t id = next_id(env, NULL);
    if (id == 0) return 1;
    printf("%" PRId64 " worker %" PRIu32 " sequence %" PRIu32 "\n", id,
           tickmint_id_worker_id(id, 6, 6), tickmint_id_sequence(id, 6, 6));
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: glue_harness GLUE LIBRARY\n");
    return 2;
  }
  void* glue = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (glue == NULL) {
    fprintf(stderr, "glue_harness: %s\n", dlerror());
    return 1;
  }
  open_fn open_library;
  loaded_file_fn loaded_file;
  next_id_fn next_id;
  set_worker_id_fn set_worker_id;
  *(void**)&open_library = find(glue, "Java_io_tickmint_NativeLibrary_open");
  *(void**)&loaded_file = find(glue, "Java_io_tickmint_NativeLibrary_loadedFile");
  *(void**)&next_id = find(glue, "Java_io_tickmint_NativeLibrary_nextId");
  *(void**)&set_worker_id = find(glue, "Java_io_tickmint_NativeLibrary_setWorkerId");
  if (!open_library || !loaded_file || !next_id || !set_worker_id) return 1;

  struct JNINativeInterface_ functions;
  memset(&functions, 0, sizeof functions);
  functions.GetStringUTFChars = get_chars;
  functions.ReleaseStringUTFChars = release_chars;
  functions.NewStringUTF = new_string;
  JNIEnv env = &functions;

  jstring failure = open_library(&env, NULL, (jstring)(void*)argv[2], JNI_FALSE);
  if (failure != NULL) {
    fprintf(stderr, "glue_harness: open: %s\n", get_chars(&env, failure, NULL));
    return 1;
  }
  printf("loaded %s\n", get_chars(&env, loaded_file(&env, NULL), NULL));
  if (draw(&env, next_id, 2) != 0) return 1;
  set_worker_id(&env, NULL, 7);
  return draw(&env, next_id, 2);
}
