/* Counts the duplicate ids that processes sharing a worker id draw. Each
 * child draws COUNT ids as fast as it can and sends them back; a duplicate is
 * an id drawn more than once (ids drawn minus distinct ids).
 *
 *   duplicates unset COUNT    two processes, neither calls SetWorkerId
 *   duplicates options COUNT  two processes, each calls SetOptions(0, 10, 10)
 *   duplicates fork COUNT     one process draws an id, then forks four
 *                             children that draw COUNT ids each
 *
 * Build: cc duplicates.c $(pkg-config --cflags --libs tickmint) */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tickmint.h>

enum { kMaxChildren = 4 };

/* In a child: draws `count` ids and writes them to `fd`. */
static void draw_into(int fd, long count) {
  int64_t* ids = malloc((size_t)count * sizeof *ids);
  if (ids == NULL) _exit(1);
  for (long i = 0; i < count; ++i) ids[i] = NextId();
  const char* bytes = (const char*)ids;
  size_t left = (size_t)count * sizeof *ids;
  while (left > 0) {
    const ssize_t written = write(fd, bytes, left);
    if (written <= 0) _exit(1);
    bytes += written;
    left -= (size_t)written;
  }
  _exit(0);
}

/* Starts a child that runs `setup` (a fresh process image for unset and
 * options, so that it shares nothing with this one) and draws. */
static int start_child(const char* program, const char* mode, long count, int* read_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (strcmp(mode, "fork") == 0) draw_into(fds[1], count);
    char fd_text[16], count_text[24];
    snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
    snprintf(count_text, sizeof count_text, "%ld", count);
    execl(program, program, "child", mode, count_text, fd_text, (char*)NULL);
    _exit(127);
  }
  close(fds[1]);
  *read_fd = fds[0];
  return pid > 0 ? 0 : -1;
}

static int compare(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static long read_ids(int fd, int64_t* into, long most) {
  size_t got = 0, want = (size_t)most * sizeof *into;
  ssize_t n;
  while (got < want && (n = read(fd, (char*)into + got, want - got)) > 0) got += (size_t)n;
  close(fd);
  return (long)(got / sizeof *into);
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "child") == 0) {
    if (strcmp(argv[2], "options") == 0) SetOptions(0, 10, 10);
    draw_into(atoi(argv[4]), atol(argv[3]));
  }
  if (argc != 3) {
    fprintf(stderr, "usage: duplicates unset|options|fork COUNT\n");
    return 2;
  }
  const char* mode = argv[1];
  const long count = atol(argv[2]);
  const int children = strcmp(mode, "fork") == 0 ? 4 : 2;
  if (strcmp(mode, "fork") == 0) NextId(); /* the parent's generator exists */
  int fds[kMaxChildren];
  for (int k = 0; k < children; ++k) {
    if (start_child("/proc/self/exe", mode, count, &fds[k]) != 0) return 1;
  }
  int64_t* ids = malloc((size_t)(count * children) * sizeof *ids);
  if (ids == NULL) return 1;
  long total = 0;
  for (int k = 0; k < children; ++k) total += read_ids(fds[k], ids + total, count);
  while (wait(NULL) > 0) {
  }
  qsort(ids, (size_t)total, sizeof *ids, compare);
  long distinct = total > 0 ? 1 : 0;
  for (long i = 1; i < total; ++i) distinct += ids[i] != ids[i - 1];
  printf("%s: %ld ids from %d processes, %ld duplicates\n", mode, total, children,
         total - distinct);
  return 0;
}
