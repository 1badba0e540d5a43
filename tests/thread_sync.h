// The C++20 thread synchronisation that the tests use, on every standard
// library that builds them: std::barrier and std::atomic's wait and notify
// came with GCC 11's libstdc++, and Debian 11 builds the tree with GCC 10.
// Where the library has them these are those; before, a barrier made of a
// mutex and a condition variable, and a wait that yields while it polls.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <version>

#if defined(__cpp_lib_barrier)
#include <barrier>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace tickmint_test {

#if defined(__cpp_lib_barrier)
using Barrier = std::barrier<>;
#else
// std::barrier's arrive_and_wait alone, reusable phase after phase.
class Barrier {
 public:
  explicit Barrier(std::ptrdiff_t expected) : expected_(expected) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t phase = phase_;
    if (++arrived_ == expected_) {
      arrived_ = 0;
      ++phase_;
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [&] { return phase_ != phase; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  const std::ptrdiff_t expected_;
  std::ptrdiff_t arrived_ = 0;
  std::size_t phase_ = 0;
};
#endif

// Returns once `value` no longer holds `old`, as value.wait(old) does.
template <class T>
void wait_while_equal(const std::atomic<T>& value, T old) {
#if defined(__cpp_lib_atomic_wait)
  value.wait(old);
#else
  while (value.load() == old) std::this_thread::yield();
#endif
}

// Wakes every wait_while_equal on `value`, as value.notify_all() does.
template <class T>
void notify_all(std::atomic<T>& value) {
#if defined(__cpp_lib_atomic_wait)
  value.notify_all();
#else
  (void)value;  // the waits poll
#endif
}

}  // namespace tickmint_test
