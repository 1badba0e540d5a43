// The lease record's memory file: what a process that inherits its
// descriptor can do with it, and what the generator reads from it.
#include "nuvgen/core/lease_record_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace nuvgen {
namespace {

// Slip caught: a record left writable (no seal, or F_SEAL_WRITE missing),
// which would let COMMAND move its own deadline.
TEST(LeaseRecordFile, NoDescriptorOfItCanWriteTheRecord) {
  LeaseRecordFile file;
  file.hold(7, 6, 6, 1000);
  const std::int64_t deadline = 2'000'000;
  EXPECT_EQ(pwrite(file.fd(), &deadline, sizeof deadline, 16), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(mmap(nullptr, kLeaseRecordFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0),
            MAP_FAILED);
  EXPECT_EQ(ftruncate(file.fd(), 0), -1);
  const std::string reopened = "/proc/self/fd/" + std::to_string(file.fd());
  const int again = open(reopened.c_str(), O_RDWR);
  if (again >= 0) {
    EXPECT_EQ(pwrite(again, &deadline, sizeof deadline, 16), -1);
    EXPECT_EQ(mmap(nullptr, kLeaseRecordFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0),
              MAP_FAILED);
    close(again);
  }
  EXPECT_EQ(fcntl(file.fd(), F_ADD_SEALS, 0), -1) << "the seals themselves are sealed";
}

// What the generator maps follows every move of the writer's, and an ended
// lease reads as deadline 0 with its reason.
TEST(LeaseRecordFile, TheGeneratorSeesEveryMoveOfTheDeadline) {
  LeaseRecordFile file;
  file.hold(700, 10, 12, 1000);
  setenv(kLeaseFdVariable, std::to_string(file.fd()).c_str(), 1);
  const LeaseRecord* record = map_lease_record_from_environment();
  unsetenv(kLeaseFdVariable);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->worker_id, 700u);
  EXPECT_EQ(record->workerid_bitlength, 10);
  EXPECT_EQ(record->seq_bitlength, 12);
  EXPECT_EQ(record->deadline_ms.load(), 1000);
  file.move_deadline(5000);
  EXPECT_EQ(record->deadline_ms.load(), 5000);
  file.end(LeaseState::released);
  EXPECT_EQ(record->deadline_ms.load(), 0);
  EXPECT_EQ(record->state.load(), static_cast<std::uint32_t>(LeaseState::released));
}

TEST(LeaseRecordFile, NoVariableMeansNoLease) {
  unsetenv(kLeaseFdVariable);
  EXPECT_EQ(map_lease_record_from_environment(), nullptr);
  setenv(kLeaseFdVariable, "", 1);
  EXPECT_EQ(map_lease_record_from_environment(), nullptr);
  unsetenv(kLeaseFdVariable);
}

// The message that mapping the record named by descriptor `fd` fails with,
// or "mapped" when it does not fail.
std::string mapping_failure(int fd) {
  setenv(kLeaseFdVariable, std::to_string(fd).c_str(), 1);
  std::string outcome = "mapped";
  try {
    map_lease_record_from_environment();
  } catch (const CallFailure& failure) {
    outcome = failure.what();
  }
  unsetenv(kLeaseFdVariable);
  return outcome;
}

// Slips caught: a file too short for a record that passes (reads of the
// record would run past the end of the file), and a descriptor that is
// no memory file at all taken for one.
TEST(LeaseRecordFile, RefusesAShortFileAndAFileThatIsNoMemoryFile) {
  const int short_file = memfd_create("short-lease", MFD_ALLOW_SEALING);
  ASSERT_GE(short_file, 0);
  ASSERT_EQ(ftruncate(short_file, 8), 0);
  ASSERT_EQ(
      fcntl(short_file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  const std::string no_memory_file = "the descriptor is no record's memory file.";
  EXPECT_EQ(mapping_failure(short_file),
            "Lease error: TICKMINT_LEASE_FD=" + std::to_string(short_file) +
                " names no lease record: " + no_memory_file);
  close(short_file);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_EQ(mapping_failure(pipe_ends[0]),
            "Lease error: TICKMINT_LEASE_FD=" + std::to_string(pipe_ends[0]) +
                " names no lease record: " + no_memory_file);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace nuvgen
