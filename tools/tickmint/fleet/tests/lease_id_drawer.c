/*
 * A service for the end-to-end run of `tickmint lease`: takes its worker id
 * from TICKMINT_WORKER_ID, then draws ids from libtickmint.so until it is
 * stopped, appending them in decimal to FILE: bursts of 1000 ids, each
 * faster than the clock so that the generator runs ahead of it, PAUSE_MS
 * apart (100 unless given; 0 draws at full speed, as far ahead of the clock
 * as the library goes). Every id reaches the file before the next batch is
 * drawn, so an id drawn but never written was never used either. Given a
 * lease record (TICKMINT_LEASE_FD) it never calls SetWorkerId: the
 * generator takes the lease's worker id and layout itself.
 *
 *   lease_id_drawer FILE [PAUSE_MS]
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tickmint.h"

enum { kBatch = 1000, kLine = 24 };

static int write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    if (written <= 0) return -1;
    text += written;
    size -= (size_t)written;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* worker = getenv("TICKMINT_WORKER_ID");
  if (argc < 2 || argc > 3 || worker == NULL) {
    fputs("usage: TICKMINT_WORKER_ID=N lease_id_drawer FILE [PAUSE_MS]\n", stderr);
    return 2;
  }
  const long pause_ms = argc == 3 ? atol(argv[2]) : 100;
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    perror(argv[1]);
    return 2;
  }
  if (getenv("TICKMINT_LEASE_FD") == NULL) SetWorkerId((uint32_t)atoi(worker));
  static char text[kBatch * kLine];
  for (;;) {
    size_t used = 0;
    for (int i = 0; i < kBatch; ++i) {
      const int64_t id = NextId();
      if (id == 0) return 1;
      used += (size_t)snprintf(text + used, kLine, "%" PRId64 "\n", id);
    }
    if (write_all(fd, text, used) != 0) return 1;
    if (pause_ms > 0) {
      const struct timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
}
