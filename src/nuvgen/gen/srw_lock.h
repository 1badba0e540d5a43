// A Windows slim reader/writer lock, used exclusively: a non-recursive mutex
// that is constant-initialised and needs no destruction, so it can guard a
// process-wide static from the first call to the end of the process.
#pragma once

#include <windows.h>

namespace nuvgen {

class SrwLock {
 public:
  constexpr SrwLock() = default;
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;

  void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace nuvgen
