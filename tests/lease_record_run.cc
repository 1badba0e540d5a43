// Runs a program under a lease record of its own making, as `tickmint lease`
// would hand one to COMMAND, without etcd: for the tests of the library and
// of the language packages.
//
//   lease_record_run [--layout W+S] [--ended fenced|released] [--unsealed]
//                    WORKER_ID DEADLINE_MS -- PROGRAM [ARGUMENT...]
//
// DEADLINE_MS is counted from now on CLOCK_BOOTTIME (negative: already
// past). --ended writes a lease that has ended; --unsealed hands over a
// memory file that is not sealed, which the library must refuse. The record
// keeps what it was given once PROGRAM runs, as after a wrapper that died.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nuvgen/core/lease_record_file.h"

namespace {

[[noreturn]] void usage() {
  std::fputs(
      "usage: lease_record_run [--layout W+S] [--ended fenced|released] [--unsealed] "
      "WORKER_ID DEADLINE_MS -- PROGRAM [ARGUMENT...]\n",
      stderr);
  std::exit(2);
}

// A memory file with a well-formed record that nothing seals.
int unsealed_record(std::uint32_t worker_id, std::int64_t deadline_ms) {
  const int fd = memfd_create("unsealed-lease", 0);
  if (fd < 0 || ftruncate(fd, nuvgen::kLeaseRecordFileSize) != 0) return -1;
  nuvgen::LeaseRecord record{};
  std::memcpy(record.magic, nuvgen::kLeaseRecordMagic, sizeof record.magic);
  record.version = nuvgen::kLeaseRecordVersion;
  record.worker_id = worker_id;
  record.workerid_bitlength = 6;
  record.seq_bitlength = 6;
  record.deadline_ms = deadline_ms;
  if (pwrite(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int workerid_bits = 6;
  int seq_bits = 6;
  std::string ended;
  bool unsealed = false;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0 && argv[arg][2] != '\0'; ++arg) {
    const std::string option = argv[arg];
    if (option == "--layout" && arg + 1 < argc) {
      if (std::sscanf(argv[++arg], "%d+%d", &workerid_bits, &seq_bits) != 2) usage();
    } else if (option == "--ended" && arg + 1 < argc) {
      ended = argv[++arg];
    } else if (option == "--unsealed") {
      unsealed = true;
    } else {
      usage();
    }
  }
  if (argc - arg < 4 || std::strcmp(argv[arg + 2], "--") != 0) usage();
  const auto worker_id = static_cast<std::uint32_t>(std::strtoul(argv[arg], nullptr, 10));
  const std::int64_t deadline = nuvgen::boottime_ms() + std::strtoll(argv[arg + 1], nullptr, 10);
  char** program = argv + arg + 3;

  int fd;
  if (unsealed) {
    fd = unsealed_record(worker_id, deadline);
  } else {
    // Left open on purpose: the record must outlive this process's image.
    auto* record = new nuvgen::LeaseRecordFile();
    record->hold(worker_id, static_cast<std::uint8_t>(workerid_bits),
                 static_cast<std::uint8_t>(seq_bits), deadline);
    if (ended == "fenced") record->end(nuvgen::LeaseState::fenced);
    if (ended == "released") record->end(nuvgen::LeaseState::released);
    fd = record->fd();
  }
  if (fd < 0) {
    std::perror("lease_record_run");
    return 1;
  }
  setenv(nuvgen::kLeaseFdVariable, std::to_string(fd).c_str(), 1);
  execvp(program[0], program);
  std::perror(program[0]);
  return 127;
}
