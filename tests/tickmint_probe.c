// Runs one scenario against a tickmint shared library that it loads at run
// time, and prints what it saw as key=value lines on standard output for the
// driver (c_api_test.cc) to check.
//
//   tickmint_probe LIBRARY calls STEP...
//       Runs the steps in order on one thread. A step is one of
//         next                  NextId()
//         burst:N               NextId() N times, as fast as it can
//         options:R,W,S         SetOptions(R, W, S)
//         worker:N              SetWorkerId(N)
//         clock:TEXT            writes TEXT to $FAKETIME_TIMESTAMP_FILE
//         reload                dlclose()s the library and dlopen()s it again
//         broken-stderr:STEP    STEP with standard error on a pipe whose
//                               reading end is closed and SIGPIPE at its
//                               default action; prints call.I.sigpipe_pending
//                               and call.I.sigpipe_blocked (0 or 1) after it
//         cancel-disabled:STEP  STEP with the thread's cancellation disabled
//         cancel-enabled:STEP   or enabled right before it; prints
//                               call.I.cancel_state (disabled or enabled),
//                               the state the call left
//       and prints for step I: call.I.step, call.I.elapsed_ns (monotonic),
//       call.I.utc_before_ms and call.I.utc_after_ms (the real-time clock
//       right before and after the call), call.I.id for next, call.I.ids
//       (comma-separated) for burst, and call.I.stderr, what the call wrote
//       to standard error (escaped).
//   tickmint_probe LIBRARY concurrent-first THREADS
//       THREADS threads released together make the process's first calls,
//       one NextId each; prints thread.K.id, thread.K.start_ns and
//       thread.K.end_ns (monotonic, around the call), thread.K.utc_before_ms
//       and thread.K.utc_after_ms.
//   tickmint_probe LIBRARY threads THREADS COUNT
//       THREADS threads released together draw COUNT ids each; prints
//       thread.K.ids, the ids in the order drawn, comma-separated.
//   tickmint_probe LIBRARY fork-during STEP DELAY_MS
//       A thread makes the process's first call, STEP (as in calls);
//       DELAY_MS after it began the main thread forks, and the child draws
//       one id. Prints fork.child_id, or fork.child=hung when the child gave
//       no id within 3 s, and parent.after_id, drawn once the thread is done.
//   tickmint_probe LIBRARY fork-while-drawing FORKS
//       With 1 bit of worker id and 21 of sequence, a thread draws ids
//       without pause while the main thread forks FORKS times; each child
//       draws one id. Prints fork.K.child_id (or
//       fork.K.child=hung) and forks.hung, the number of children that hung.
//   tickmint_probe LIBRARY cancel-during STDERR DELAY_MS STEP...
//       The main thread makes every step but the last (a step bg:STEP it
//       leaves to a thread of its own, and goes on 100 ms later, while that
//       call may still run); another thread, with
//       cancellation enabled and deferred, makes the last one and is
//       cancelled DELAY_MS after it began. After the call it passes a
//       cancellation point. With STDERR "full", standard error is a pipe
//       filled to the brim, so that a report blocks in write() until the
//       main thread drains it, 2 * DELAY_MS after the call began ("plain":
//       standard error as it is). Prints cancel.returned (1 when the call
//       returned), cancel.id for next, cancel.passed (1 when the thread got
//       past the cancellation point after the call), cancel.ended
//       (cancelled or exited), cancel.stderr (what a full standard error
//       held past its filling, escaped), then after.id, an id that the main
//       thread draws once the thread has ended.
//
// Exits 0 when the scenario ran, whatever the library did; 2 on a usage or
// set-up error, with the reason on standard error.
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tickmint.h"

typedef void SetOptionsFn(uint32_t, uint8_t, uint8_t);
typedef void SetWorkerIdFn(uint32_t);
typedef int64_t NextIdFn(void);

// Redeclaring the header's functions through these types does not compile
// when they differ from the header, so the pointers below match it.
SetOptionsFn SetOptions;
SetWorkerIdFn SetWorkerId;
NextIdFn NextId;

struct library {
  SetOptionsFn* set_options;
  SetWorkerIdFn* set_worker_id;
  NextIdFn* next_id;
};

static struct library g_library;
static void* g_handle;

enum { kSetupError = 2, kMaxThreads = 64 };

static void fail_setup(const char* what, const char* detail) {
  fprintf(stderr, "tickmint_probe: %s: %s\n", what, detail);
  exit(kSetupError);
}

// ISO C has no conversion from an object pointer to a function pointer;
// copying the bytes is the one that dlsym's users rely on.
static void* resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == NULL) fail_setup("dlsym", name);
  return symbol;
}

static void load_library(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) fail_setup("dlopen", dlerror());
  g_handle = handle;
  void* set_options = resolve(handle, "SetOptions");
  void* set_worker_id = resolve(handle, "SetWorkerId");
  void* next_id = resolve(handle, "NextId");
  memcpy(&g_library.set_options, &set_options, sizeof set_options);
  memcpy(&g_library.set_worker_id, &set_worker_id, sizeof set_worker_id);
  memcpy(&g_library.next_id, &next_id, sizeof next_id);
}

static int64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Milliseconds since the epoch, truncated the way the library reads them.
static int64_t utc_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static unsigned long parse_number(const char* text, unsigned long limit) {
  char* end = NULL;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > limit) fail_setup("bad number", text);
  return value;
}

// Captures what one call writes to standard error: fd 2 goes to a pipe for
// the length of the call. A report line is far below the pipe's capacity.
struct stderr_capture {
  int saved_fd;
  int read_fd;
};

static struct stderr_capture begin_capture(void) {
  int fds[2];
  if (pipe(fds) != 0) fail_setup("pipe", strerror(errno));
  struct stderr_capture capture = {dup(STDERR_FILENO), fds[0]};
  if (capture.saved_fd < 0 || dup2(fds[1], STDERR_FILENO) < 0) fail_setup("dup", strerror(errno));
  close(fds[1]);
  return capture;
}

static void print_escaped(const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = (unsigned char)bytes[i];
    if (c == '\\') {
      fputs("\\\\", stdout);
    } else if (c == '\n') {
      fputs("\\n", stdout);
    } else if (c >= 0x20 && c < 0x7f) {
      putchar(c);
    } else {
      printf("\\x%02x", c);
    }
  }
}

// Restores standard error and prints what was captured as `key`.
static void end_capture(struct stderr_capture capture, const char* key) {
  dup2(capture.saved_fd, STDERR_FILENO);
  close(capture.saved_fd);
  char text[4096];
  size_t size = 0;
  ssize_t got;
  while (size < sizeof text &&
         (got = read(capture.read_fd, text + size, sizeof text - size)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_setup("read", strerror(errno));
    size += (size_t)got;
  }
  close(capture.read_fd);
  printf("%s=", key);
  print_escaped(text, size);
  putchar('\n');
}

static void write_fake_clock(const char* text) {
  const char* path = getenv("FAKETIME_TIMESTAMP_FILE");
  if (path == NULL) fail_setup("clock step", "FAKETIME_TIMESTAMP_FILE is not set");
  FILE* file = fopen(path, "w");
  if (file == NULL || fprintf(file, "%s\n", text) < 0 || fclose(file) != 0) {
    fail_setup("clock step", path);
  }
}

static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Parses "R,W,S" into SetOptions' three arguments.
static void parse_options(const char* text, uint32_t* reserved, uint8_t* worker_bits,
                          uint8_t* seq_bits) {
  char copy[64];
  if (strlen(text) >= sizeof copy) fail_setup("bad options step", text);
  strcpy(copy, text);
  char* second = strchr(copy, ',');
  char* third = second != NULL ? strchr(second + 1, ',') : NULL;
  if (third == NULL) fail_setup("bad options step", text);
  *second++ = '\0';
  *third++ = '\0';
  *reserved = (uint32_t)parse_number(copy, UINT32_MAX);
  *worker_bits = (uint8_t)parse_number(second, UINT8_MAX);
  *seq_bits = (uint8_t)parse_number(third, UINT8_MAX);
}

static void print_ids(const int64_t* ids, size_t count) {
  for (size_t i = 0; i < count; ++i) printf(i == 0 ? "%" PRId64 : ",%" PRId64, ids[i]);
  putchar('\n');
}

// Draws `count` ids back to back and prints them once all are drawn.
static void draw_burst(int index, size_t count) {
  int64_t* ids = calloc(count > 0 ? count : 1, sizeof *ids);
  if (ids == NULL) fail_setup("calloc", "burst");
  for (size_t i = 0; i < count; ++i) ids[i] = g_library.next_id();
  printf("call.%d.ids=", index);
  print_ids(ids, count);
  free(ids);
}

// Makes the call that `step` names; prints the id for next.
static void call_step(int index, const char* step) {
  if (strcmp(step, "next") == 0) {
    const int64_t id = g_library.next_id();
    printf("call.%d.id=%" PRId64 "\n", index, id);
  } else if (starts_with(step, "burst:")) {
    draw_burst(index, (size_t)parse_number(step + strlen("burst:"), 10000000));
  } else if (starts_with(step, "options:")) {
    uint32_t reserved;
    uint8_t worker_bits, seq_bits;
    parse_options(step + strlen("options:"), &reserved, &worker_bits, &seq_bits);
    g_library.set_options(reserved, worker_bits, seq_bits);
  } else if (starts_with(step, "worker:")) {
    g_library.set_worker_id((uint32_t)parse_number(step + strlen("worker:"), UINT32_MAX));
  } else {
    fail_setup("unknown step", step);
  }
}

// Makes the call with fd 2 on a pipe nobody reads: a write there fails with
// EPIPE and, unless the writer prevents it, raises SIGPIPE, which ends the
// process. Prints what is left of SIGPIPE afterwards.
static void call_with_broken_stderr(int index, const char* step) {
  int fds[2];
  if (pipe(fds) != 0) fail_setup("pipe", strerror(errno));
  close(fds[0]);
  const int saved_fd = dup(STDERR_FILENO);
  if (saved_fd < 0 || dup2(fds[1], STDERR_FILENO) < 0) fail_setup("dup", strerror(errno));
  close(fds[1]);
  signal(SIGPIPE, SIG_DFL);
  call_step(index, step);
  dup2(saved_fd, STDERR_FILENO);
  close(saved_fd);
  sigset_t pending, mask;
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, NULL, &mask);
  printf("call.%d.stderr=\n", index);
  printf("call.%d.sigpipe_pending=%d\n", index, sigismember(&pending, SIGPIPE));
  printf("call.%d.sigpipe_blocked=%d\n", index, sigismember(&mask, SIGPIPE));
  printf("call.%d.elapsed_ns=0\ncall.%d.utc_before_ms=0\ncall.%d.utc_after_ms=0\n", index, index,
         index);
  fflush(stdout);
}

// Unloads the library, as far as the system lets it go, and loads it again.
static void reload_library(const char* path) {
  if (dlclose(g_handle) != 0) fail_setup("dlclose", dlerror());
  memset(&g_library, 0, sizeof g_library);
  load_library(path);
}

static void run_step(int index, const char* step, const char* library_path) {
  printf("call.%d.step=%s\n", index, step);
  if (starts_with(step, "clock:")) {
    write_fake_clock(step + strlen("clock:"));
    return;
  }
  if (strcmp(step, "reload") == 0) {
    reload_library(library_path);
    return;
  }
  char key[64];
  snprintf(key, sizeof key, "call.%d.stderr", index);
  if (starts_with(step, "broken-stderr:")) {
    call_with_broken_stderr(index, step + strlen("broken-stderr:"));
    return;
  }
  int cancel_state = -1;  // -1: as it is
  if (starts_with(step, "cancel-disabled:")) {
    cancel_state = PTHREAD_CANCEL_DISABLE;
    step += strlen("cancel-disabled:");
  } else if (starts_with(step, "cancel-enabled:")) {
    cancel_state = PTHREAD_CANCEL_ENABLE;
    step += strlen("cancel-enabled:");
  }
  if (cancel_state >= 0) pthread_setcancelstate(cancel_state, NULL);
  const struct stderr_capture capture = begin_capture();
  const int64_t utc_before = utc_ms();
  const int64_t start = monotonic_ns();
  call_step(index, step);
  const int64_t elapsed = monotonic_ns() - start;
  const int64_t utc_after = utc_ms();
  end_capture(capture, key);
  if (cancel_state >= 0) {
    // Reading the state means setting one; the state read is put back at once.
    int left = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &left);
    pthread_setcancelstate(left, NULL);
    printf("call.%d.cancel_state=%s\n", index,
           left == PTHREAD_CANCEL_DISABLE ? "disabled" : "enabled");
  }
  printf("call.%d.elapsed_ns=%" PRId64 "\n", index, elapsed);
  printf("call.%d.utc_before_ms=%" PRId64 "\n", index, utc_before);
  printf("call.%d.utc_after_ms=%" PRId64 "\n", index, utc_after);
  // Flushed per step, so a crash in a later call still leaves these lines.
  fflush(stdout);
}

static void run_calls(int count, char** steps, const char* library_path) {
  printf("calls=%d\n", count);
  for (int i = 0; i < count; ++i) run_step(i, steps[i], library_path);
}

// One thread of the threaded scenarios; all wait at the barrier, so their
// first calls come together.
struct worker_thread {
  pthread_t thread;
  pthread_barrier_t* start;
  int64_t* ids;
  size_t count;
  int64_t start_ns;
  int64_t end_ns;
  int64_t utc_before_ms;
  int64_t utc_after_ms;
};

static void* draw_first_id(void* argument) {
  struct worker_thread* self = argument;
  pthread_barrier_wait(self->start);
  self->utc_before_ms = utc_ms();
  self->start_ns = monotonic_ns();
  self->ids[0] = g_library.next_id();
  self->end_ns = monotonic_ns();
  self->utc_after_ms = utc_ms();
  return NULL;
}

static void* draw_ids(void* argument) {
  struct worker_thread* self = argument;
  pthread_barrier_wait(self->start);
  for (size_t i = 0; i < self->count; ++i) self->ids[i] = g_library.next_id();
  return NULL;
}

// Starts `count` threads running `body`, each drawing `ids_each` ids, and
// joins them.
static struct worker_thread* run_threads(int count, size_t ids_each, void* (*body)(void*)) {
  static pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)count);
  struct worker_thread* threads = calloc((size_t)count, sizeof *threads);
  if (threads == NULL) fail_setup("calloc", "threads");
  for (int k = 0; k < count; ++k) {
    threads[k].start = &start;
    threads[k].count = ids_each;
    threads[k].ids = calloc(ids_each, sizeof *threads[k].ids);
    if (threads[k].ids == NULL) fail_setup("calloc", "ids");
    const int error = pthread_create(&threads[k].thread, NULL, body, &threads[k]);
    if (error != 0) fail_setup("pthread_create", strerror(error));
  }
  for (int k = 0; k < count; ++k) pthread_join(threads[k].thread, NULL);
  pthread_barrier_destroy(&start);
  return threads;
}

static void free_threads(struct worker_thread* threads, int count) {
  for (int k = 0; k < count; ++k) free(threads[k].ids);
  free(threads);
}

static void run_concurrent_first(int count) {
  struct worker_thread* threads = run_threads(count, 1, draw_first_id);
  printf("threads=%d\n", count);
  for (int k = 0; k < count; ++k) {
    printf("thread.%d.id=%" PRId64 "\n", k, threads[k].ids[0]);
    printf("thread.%d.start_ns=%" PRId64 "\n", k, threads[k].start_ns);
    printf("thread.%d.end_ns=%" PRId64 "\n", k, threads[k].end_ns);
    printf("thread.%d.utc_before_ms=%" PRId64 "\n", k, threads[k].utc_before_ms);
    printf("thread.%d.utc_after_ms=%" PRId64 "\n", k, threads[k].utc_after_ms);
  }
  free_threads(threads, count);
}

static void run_many_ids(int count, size_t ids_each) {
  struct worker_thread* threads = run_threads(count, ids_each, draw_ids);
  printf("threads=%d\n", count);
  for (int k = 0; k < count; ++k) {
    printf("thread.%d.ids=", k);
    print_ids(threads[k].ids, ids_each);
  }
  free_threads(threads, count);
}

enum { kChildDeadlineMs = 3000 };

// Forks; the child draws one id, writes it to a pipe and ends. Gives the
// child's id, or returns 0 when it gave none by the deadline (then it is
// killed). Either way the child is reaped.
static int draw_in_child(int64_t* child_id) {
  int fds[2];
  if (pipe(fds) != 0) fail_setup("pipe", strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) fail_setup("fork", strerror(errno));
  if (pid == 0) {
    close(fds[0]);
    alarm(10);  // a hung child ends by itself, even when no parent is left to kill it
    const int64_t id = g_library.next_id();
    const ssize_t written = write(fds[1], &id, sizeof id);
    _exit(written == (ssize_t)sizeof id ? 0 : 1);
  }
  close(fds[1]);
  struct pollfd ready = {fds[0], POLLIN, 0};
  int got_id = 0;
  if (poll(&ready, 1, kChildDeadlineMs) == 1) {
    got_id = read(fds[0], child_id, sizeof *child_id) == (ssize_t)sizeof *child_id;
  }
  if (!got_id) kill(pid, SIGKILL);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return got_id;
}

static void sleep_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static void* make_call(void* step) {
  call_step(-1, step);
  return NULL;
}

static void run_fork_during(const char* step, long delay_ms) {
  pthread_t thread;
  const int error = pthread_create(&thread, NULL, make_call, (void*)step);
  if (error != 0) fail_setup("pthread_create", strerror(error));
  sleep_ms(delay_ms);
  int64_t child_id = 0;
  if (draw_in_child(&child_id)) {
    printf("fork.child_id=%" PRId64 "\n", child_id);
  } else {
    printf("fork.child=hung\n");
  }
  pthread_join(thread, NULL);
  printf("parent.after_id=%" PRId64 "\n", g_library.next_id());
}

struct drawing_thread {
  pthread_t thread;
  atomic_int stop;
};

static void* draw_until_stopped(void* argument) {
  struct drawing_thread* self = argument;
  while (!atomic_load_explicit(&self->stop, memory_order_relaxed)) g_library.next_id();
  return NULL;
}

static void run_fork_while_drawing(int forks) {
  // Sequence values enough for the thread never to wait for the clock, so it
  // holds the lock only briefly, and often.
  g_library.set_options(0, 1, 21);
  struct drawing_thread drawer = {0};
  const int error = pthread_create(&drawer.thread, NULL, draw_until_stopped, &drawer);
  if (error != 0) fail_setup("pthread_create", strerror(error));
  int hung = 0;
  for (int k = 0; k < forks; ++k) {
    int64_t child_id = 0;
    if (draw_in_child(&child_id)) {
      printf("fork.%d.child_id=%" PRId64 "\n", k, child_id);
    } else {
      printf("fork.%d.child=hung\n", k);
      ++hung;
    }
    sleep_ms(1);
  }
  atomic_store_explicit(&drawer.stop, 1, memory_order_relaxed);
  pthread_join(drawer.thread, NULL);
  printf("forks.hung=%d\n", hung);
}

struct cancelled_call {
  const char* step;
  int64_t id;
  atomic_int returned;
  atomic_int passed;
};

// Out of line, so that it returns before the cancel acts.
__attribute__((noinline)) static void make_the_call(struct cancelled_call* self) {
  if (strcmp(self->step, "next") == 0) {
    self->id = g_library.next_id();
  } else {
    call_step(-1, self->step);
  }
}

// The cancel unwinds this frame without running its epilogue, so
// AddressSanitizer must not mark its stack: the marks would stay behind and
// fail the sanitizer's own use of the stack when the thread ends.
__attribute__((no_sanitize_address)) static void* make_cancellable_call(void* argument) {
  struct cancelled_call* self = argument;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, NULL);
  make_the_call(self);
  atomic_store(&self->returned, 1);
  pthread_testcancel();
  atomic_store(&self->passed, 1);
  return NULL;
}

// Points standard error at a pipe that holds as much as it can take; gives
// the pipe's reading end.
static int fill_standard_error(void) {
  int fds[2];
  if (pipe(fds) != 0) fail_setup("pipe", strerror(errno));
  const int flags = fcntl(fds[1], F_GETFL);
  if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0)
    fail_setup("fcntl", "O_NONBLOCK");
  static const char filler[4096] = {0};
  while (write(fds[1], filler, sizeof filler) > 0) {
  }
  while (write(fds[1], filler, 1) > 0) {
  }
  if (errno != EAGAIN || fcntl(fds[1], F_SETFL, flags) != 0)
    fail_setup("fill pipe", strerror(errno));
  if (dup2(fds[1], STDERR_FILENO) < 0) fail_setup("dup2", strerror(errno));
  close(fds[1]);
  return fds[0];
}

// Reads what the pipe holds without waiting; keeps what came after the
// filling, which is all zero bytes.
static size_t drain(int fd, char* kept, size_t capacity) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t size = 0;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != 0 && size < capacity) kept[size++] = chunk[i];
    }
  }
  return size;
}

static void run_cancel_during(const char* stderr_mode, long delay_ms, int steps, char** step) {
  const int full = strcmp(stderr_mode, "full") == 0;
  if (!full && strcmp(stderr_mode, "plain") != 0) fail_setup("bad stderr mode", stderr_mode);
  pthread_t background[kMaxThreads];
  int started = 0;
  for (int i = 0; i + 1 < steps; ++i) {
    if (!starts_with(step[i], "bg:")) {
      call_step(-1, step[i]);
      continue;
    }
    if (started == kMaxThreads) fail_setup("too many steps", step[i]);
    const int error = pthread_create(&background[started++], NULL, make_call, step[i] + 3);
    if (error != 0) fail_setup("pthread_create", strerror(error));
    sleep_ms(100);
  }
  const int saved_stderr = dup(STDERR_FILENO);
  const int stderr_pipe = full ? fill_standard_error() : -1;
  struct cancelled_call call = {.step = step[steps - 1]};
  pthread_t thread;
  const int error = pthread_create(&thread, NULL, make_cancellable_call, &call);
  if (error != 0) fail_setup("pthread_create", strerror(error));
  sleep_ms(delay_ms);
  pthread_cancel(thread);
  char held[4096];
  size_t held_size = 0;
  if (full) {
    sleep_ms(delay_ms);
    held_size = drain(stderr_pipe, held, sizeof held);
  }
  void* result = NULL;
  pthread_join(thread, &result);
  for (int i = 0; i < started; ++i) pthread_join(background[i], NULL);
  if (full) {
    held_size += drain(stderr_pipe, held + held_size, sizeof held - held_size);
    dup2(saved_stderr, STDERR_FILENO);
    close(stderr_pipe);
  }
  close(saved_stderr);
  printf("cancel.returned=%d\n", atomic_load(&call.returned));
  if (strcmp(call.step, "next") == 0) printf("cancel.id=%" PRId64 "\n", call.id);
  printf("cancel.passed=%d\n", atomic_load(&call.passed));
  printf("cancel.ended=%s\n", result == PTHREAD_CANCELED ? "cancelled" : "exited");
  printf("cancel.stderr=");
  print_escaped(held, held_size);
  putchar('\n');
  fflush(stdout);
  const struct stderr_capture capture = begin_capture();
  const int64_t id = g_library.next_id();
  end_capture(capture, "after.stderr");
  printf("after.id=%" PRId64 "\n", id);
}

static int parse_thread_count(const char* text) {
  const int count = (int)parse_number(text, kMaxThreads);
  if (count == 0) fail_setup("bad thread count", text);
  return count;
}

static void usage(void) {
  fail_setup("usage",
             "tickmint_probe LIBRARY (calls STEP... | concurrent-first THREADS | "
             "threads THREADS COUNT | fork-during STEP DELAY_MS | fork-while-drawing FORKS | "
             "cancel-during STDERR DELAY_MS STEP...)");
}

int main(int argc, char** argv) {
  if (argc < 3) usage();
  load_library(argv[1]);
  const char* scenario = argv[2];
  if (strcmp(scenario, "calls") == 0) {
    run_calls(argc - 3, argv + 3, argv[1]);
  } else if (strcmp(scenario, "concurrent-first") == 0 && argc == 4) {
    run_concurrent_first(parse_thread_count(argv[3]));
  } else if (strcmp(scenario, "fork-during") == 0 && argc == 5) {
    run_fork_during(argv[3], (long)parse_number(argv[4], 10000));
  } else if (strcmp(scenario, "fork-while-drawing") == 0 && argc == 4) {
    run_fork_while_drawing((int)parse_number(argv[3], 1000));
  } else if (strcmp(scenario, "cancel-during") == 0 && argc >= 6) {
    run_cancel_during(argv[3], (long)parse_number(argv[4], 10000), argc - 5, argv + 5);
  } else if (strcmp(scenario, "threads") == 0 && argc == 5) {
    run_many_ids(parse_thread_count(argv[3]), parse_number(argv[4], 1000000));
  } else {
    usage();
  }
  return fflush(stdout) == 0 ? 0 : kSetupError;
}
