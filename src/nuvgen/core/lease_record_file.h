// The lease record's memory file (lease_record.h), Linux only: the reading
// side, which the library's generator maps when it is created, and the
// writing side, which `tickmint lease` keeps and tests use to start a
// process under a lease. Elsewhere no process runs under a lease, and the
// reading side finds none.
#pragma once

#include <cstdint>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/lease_record.h"

#if defined(__linux__)

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

// The seals, for C libraries whose headers predate them (glibc before 2.27).
#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008
#endif
#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace nuvgen {

// Milliseconds on CLOCK_BOOTTIME: it counts on through a suspend of the
// machine, which CLOCK_MONOTONIC does not, and nobody can set it.
inline std::int64_t boottime_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct BoottimeClock {
  std::int64_t now_ms() const { return boottime_ms(); }
};

namespace lease_file {

// A record's file must be sealed against every write but the wrapper's own
// mapping, and against shrinking, which would make a mapped page vanish.
inline constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
inline constexpr int kWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

[[noreturn]] inline void refuse(const char* value, const std::string& why) {
  throw CallFailure(std::string("Lease error: ") + kLeaseFdVariable + "=" + value +
                    " names no lease record: " + why + ".");
}

inline int parse_descriptor(const char* value) {
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || fd < 0 || fd > 1 << 30) {
    refuse(value, "not a descriptor number");
  }
  return static_cast<int>(fd);
}

// Without fstat(), which glibc exports only from 2.33 on, while a portable
// build (TICKMINT_PORTABLE) must load on 2.17: only memory files take seals,
// so any other descriptor fails F_GET_SEALS with EINVAL; and once the file
// can no longer shrink, a read of a whole record at offset 0 (which leaves
// the descriptor's offset alone) shows that it is large enough to map.
inline void check_file(const char* value, int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    refuse(value,
           errno == EINVAL ? "the descriptor is no record's memory file" : std::strerror(errno));
  }
  if ((seals & kRequiredSeals) != kRequiredSeals || (seals & kWriteSeals) == 0) {
    refuse(value, "the file is not sealed against writes");
  }
  char bytes[sizeof(LeaseRecord)];
  if (pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    refuse(value, "the descriptor is no record's memory file");
  }
}

inline void check_record(const char* value, const LeaseRecord& record) {
  if (std::memcmp(record.magic, kLeaseRecordMagic, sizeof record.magic) != 0 ||
      record.version != kLeaseRecordVersion) {
    refuse(value, "the file holds no lease record of this version");
  }
}

}  // namespace lease_file

// The record that the environment names, mapped read-only for the life of
// the process; nullptr when the environment names none. Throws CallFailure
// when it names something that is not a sealed record: a process that was
// told it runs under a lease must not draw without the lease's deadline.
// The mapping stays when the descriptor is closed, and a fork() keeps it.
inline const LeaseRecord* map_lease_record_from_environment() {
  const char* value = std::getenv(kLeaseFdVariable);
  if (value == nullptr || *value == '\0') return nullptr;
  const int fd = lease_file::parse_descriptor(value);
  lease_file::check_file(value, fd);
  void* mapped = mmap(nullptr, sizeof(LeaseRecord), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) lease_file::refuse(value, std::strerror(errno));
  const auto* record = static_cast<const LeaseRecord*>(mapped);
  try {
    lease_file::check_record(value, *record);
  } catch (...) {
    munmap(mapped, sizeof(LeaseRecord));
    throw;
  }
  return record;
}

// The library's way into a lease: the record the environment names, read
// on CLOCK_BOOTTIME.
struct EnvironmentLease {
  using BootClock = BoottimeClock;
  const LeaseRecord* open() const { return map_lease_record_from_environment(); }
  BootClock boot_clock() const { return {}; }
};

// The writing side: a record in a sealed memory file, mapped writable by
// this process alone. The descriptor is inherited across exec, so that the
// process that is to run under the lease can be given it; the mapping is not
// inherited across fork (MADV_DONTFORK), so that no child can write it.
class LeaseRecordFile {
 public:
  // Throws std::system_error when the file cannot be made or sealed (the
  // seal against later writes needs Linux 5.1).
  LeaseRecordFile() {
    fd_ = memfd_create("tickmint-lease", MFD_ALLOW_SEALING);
    if (fd_ < 0) fail("memfd_create");
    if (ftruncate(fd_, kLeaseRecordFileSize) != 0) fail("ftruncate");
    void* mapped = mmap(nullptr, kLeaseRecordFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) fail("mmap");
    record_ = static_cast<LeaseRecord*>(mapped);
    if (madvise(mapped, kLeaseRecordFileSize, MADV_DONTFORK) != 0) fail("madvise");
    std::memcpy(record_->magic, kLeaseRecordMagic, sizeof record_->magic);
    record_->version = kLeaseRecordVersion;
    // Until hold(), the record lets no id out.
    record_->deadline_ms.store(0, std::memory_order_relaxed);
    record_->state.store(static_cast<std::uint32_t>(LeaseState::held), std::memory_order_relaxed);
    if (fcntl(fd_, F_ADD_SEALS, lease_file::kRequiredSeals | F_SEAL_FUTURE_WRITE) != 0) {
      fail("sealing the lease record (it needs Linux 5.1 or later)");
    }
  }
  ~LeaseRecordFile() { release(); }
  LeaseRecordFile(LeaseRecordFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), record_(std::exchange(other.record_, nullptr)) {}
  LeaseRecordFile& operator=(LeaseRecordFile&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
  }
  LeaseRecordFile(const LeaseRecordFile&) = delete;
  LeaseRecordFile& operator=(const LeaseRecordFile&) = delete;

  int fd() const { return fd_; }

  // Before the process that draws starts: the worker id, its layout and the
  // first deadline (milliseconds of CLOCK_BOOTTIME).
  void hold(std::uint32_t worker_id, std::uint8_t workerid_bitlength, std::uint8_t seq_bitlength,
            std::int64_t deadline_ms) {
    record_->worker_id = worker_id;
    record_->workerid_bitlength = workerid_bitlength;
    record_->seq_bitlength = seq_bitlength;
    move_deadline(deadline_ms);
  }

  void move_deadline(std::int64_t deadline_ms) {
    record_->deadline_ms.store(deadline_ms, std::memory_order_release);
  }

  // No id goes out under the lease from now on.
  void end(LeaseState why) {
    record_->state.store(static_cast<std::uint32_t>(why), std::memory_order_relaxed);
    record_->deadline_ms.store(0, std::memory_order_release);
  }

 private:
  // A constructor that throws runs no destructor: what was made goes here.
  [[noreturn]] void fail(const char* what) {
    const int error = errno;
    release();
    throw std::system_error(error, std::generic_category(), what);
  }
  void release() {
    if (record_ != nullptr) munmap(record_, kLeaseRecordFileSize);
    if (fd_ >= 0) close(fd_);
    record_ = nullptr;
    fd_ = -1;
  }

  int fd_ = -1;
  LeaseRecord* record_ = nullptr;
};

}  // namespace nuvgen

#else  // not Linux: no process runs under a lease

namespace nuvgen {

struct EnvironmentLease {
  struct BootClock {
    std::int64_t now_ms() const { return 0; }
  };
  const LeaseRecord* open() const { return nullptr; }
  BootClock boot_clock() const { return {}; }
};

}  // namespace nuvgen

#endif
