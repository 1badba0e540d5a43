/*
 * A service for the end-to-end run of `tickmint lease`: takes its worker id
 * from TICKMINT_WORKER_ID, then draws ids from libtickmint.so until it is
 * stopped, appending them in decimal to FILE: bursts of 1000 ids, each
 * faster than the clock so that the generator runs ahead of it, PAUSE_MS
 * apart (100 unless given; 0 draws at full speed, as far ahead of the clock
 * as the library goes). The ids go to the file in batches of BATCH (1000
 * unless given; 1 writes each as it is drawn, so that a process frozen and
 * thawed, or killed, hides none it drew). Every id reaches the file before
 * the next batch is drawn, so an id drawn but never written was never used
 * either. It ends, with status 1, at the first id the library refuses.
 * Given a lease record (TICKMINT_LEASE_FD) it never calls SetWorkerId: the
 * generator takes the lease's worker id and layout itself.
 *
 *   lease_id_drawer FILE [PAUSE_MS [BATCH]]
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
  if (argc < 2 || argc > 4 || worker == NULL) {
    fputs("usage: TICKMINT_WORKER_ID=N lease_id_drawer FILE [PAUSE_MS [BATCH]]\n", stderr);
    return 2;
  }
  const long pause_ms = argc >= 3 ? atol(argv[2]) : 100;
  const long batch = argc == 4 ? atol(argv[3]) : kBatch;
  if (batch < 1 || batch > kBatch) {
    fputs("lease_id_drawer: BATCH is 1 to 1000\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    perror(argv[1]);
    return 2;
  }
  if (getenv("TICKMINT_LEASE_FD") == NULL) SetWorkerId((uint32_t)atoi(worker));
  static char text[kBatch * kLine];
  for (;;) {
    for (int burst = 0; burst < kBatch; burst += (int)batch) {
      size_t used = 0;
      for (long i = 0; i < batch; ++i) {
        const int64_t id = NextId();
        if (id == 0) return 1;
        used += (size_t)snprintf(text + used, kLine, "%" PRId64 "\n", id);
      }
      if (write_all(fd, text, used) != 0) return 1;
    }
    if (pause_ms > 0) {
      const struct timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
}
