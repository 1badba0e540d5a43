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

}  // namespace
}  // namespace nuvgen
