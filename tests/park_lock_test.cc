#include "nuvgen/gen/park_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "nuvgen/core/policies.h"
#include "nuvgen/gen/nuv_id_helper.h"
#include "thread_sync.h"

namespace nuvgen {
namespace {

// Waits until `condition` holds. A lock that never gets there hangs the test
// until ctest's timeout fails it; nothing here asserts how long it takes.
void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A waiting clock that the test moves by hand. The thread that is marked
// `gated` stops inside its reading after the first once the gate is armed,
// and goes on when the gate opens: the test then knows that thread has just
// been woken from its park and has not yet tried for the lock again. (A
// waiter's first reading dates the start of its wait, when it parks; on a
// slow machine it may come only after the test has armed the gate.)
struct GatedWaitClock {
  static constexpr bool kTimedParks = false;
  static inline std::atomic<std::int64_t> now{0};
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<int> held{0};
  static inline thread_local bool gated = false;
  static inline thread_local int readings = 0;

  static std::int64_t now_ns() {
    if (gated && ++readings > 1 && armed.load()) {
      held.fetch_add(1);
      tickmint_test::wait_while_equal(armed, true);
      held.fetch_sub(1);
    }
    return now.load();
  }
  static void reset() {
    now = 0;
    armed = false;
    held = 0;
  }
  static void open() {
    armed = false;
    tickmint_test::notify_all(armed);
  }
};
using GatedLock = BasicParkLock<GatedWaitClock>;

// Real time, but parks never time out: a waiter sleeps until an unlock wakes
// it, so a lost wake-up hangs instead of healing at the next timeout.
struct UntimedWaitClock : MonotonicWaitClock {
  static constexpr bool kTimedParks = false;
};
using UntimedLock = BasicParkLock<UntimedWaitClock>;

// Every reading is a threshold later than the one before, and parks never
// time out: each waiter that has parked once is past the threshold when it
// wakes, so nearly every contended take is a hand-off, one after another.
struct StarvedWaitClock {
  static constexpr bool kTimedParks = false;
  static inline std::atomic<std::int64_t> now{0};
  static std::int64_t now_ns() { return now.fetch_add(1000000); }
};
using StarvedLock = BasicParkLock<StarvedWaitClock>;

// Parks are timed against this clock, which stands still until the test moves
// it: a parked waiter's deadline passes only when the test says so.
struct FrozenWaitClock {
  static constexpr bool kTimedParks = true;
  static inline std::atomic<std::int64_t> now{0};
  static std::int64_t now_ns() { return now.load(); }
};
using FrozenLock = BasicParkLock<FrozenWaitClock>;

static_assert(std::is_trivially_destructible_v<ParkLock>);

// Constant initialisation: a compile error if the constructor did any work
// at run time.
constinit ParkLock g_static_lock;

// Threads that each run `body(index)`, joined on destruction.
class Threads {
 public:
  Threads(int count, const std::function<void(int)>& body) {
    for (int i = 0; i < count; ++i) threads_.emplace_back(body, i);
  }
  ~Threads() { join(); }
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

// Every thread adds to a plain counter under the lock and checks that no
// other thread entered while it was inside. Some holds are long, so that
// waiters park, are woken, and wait past the hand-off threshold.
struct ExclusionCase {
  const char* name;
  int threads;
  int iterations;
  int long_hold_every;  // 0: never
  std::chrono::microseconds long_hold;
};

template <typename Lock>
void expect_exclusion(Lock& lock, const ExclusionCase& c) {
  std::uint64_t counter = 0;
  int owner = -1;
  std::atomic<int> trespasses{0};
  Threads threads(c.threads, [&](int self) {
    for (int i = 1; i <= c.iterations; ++i) {
      lock.lock();
      owner = self;
      ++counter;
      if (c.long_hold_every != 0 && i % c.long_hold_every == 0) {
        std::this_thread::sleep_for(c.long_hold);
      }
      if (owner != self) trespasses.fetch_add(1);
      lock.unlock();
    }
  });
  threads.join();
  EXPECT_EQ(counter, static_cast<std::uint64_t>(c.threads) * c.iterations) << c.name;
  EXPECT_EQ(trespasses.load(), 0) << c.name;
  const auto after = lock.snapshot();
  EXPECT_FALSE(after.locked || after.woken || after.starving) << c.name;
  EXPECT_EQ(after.parked, 0u) << c.name;
}

TEST(ParkLock, ExcludesEveryOtherThreadWhileHeld) {
  const ExclusionCase cases[] = {
      {"short holds", 16, 20000, 0, {}},
      {"long holds now and then", 16, 600, 100, std::chrono::microseconds(1500)},
  };
  for (const ExclusionCase& c : cases) {
    ParkLock lock;
    expect_exclusion(lock, c);
  }
  expect_exclusion(g_static_lock, cases[0]);
  // Hand-off after hand-off: each starving waiter must see the reset of the
  // hand-off before it, never the one it replaced.
  for (const ExclusionCase& c : cases) {
    StarvedLock lock;
    expect_exclusion(lock, c);
  }
}

TEST(ParkLock, EveryParkedWaiterIsWokenInTurn) {
  constexpr int kWaiters = 15;
  for (int round = 0; round < 20; ++round) {
    UntimedLock lock;
    int entered = 0;
    lock.lock();
    Threads waiters(kWaiters, [&](int) {
      lock.lock();
      ++entered;
      std::this_thread::yield();
      lock.unlock();
    });
    // All of them sleep in the kernel now: none spins while the lock is held
    // (past the threshold one of them waits for the hand-off instead).
    wait_until([&] {
      const auto now = lock.snapshot();
      return now.parked + (now.starving ? 1 : 0) == kWaiters;
    });
    lock.unlock();
    waiters.join();
    EXPECT_EQ(entered, kWaiters);
  }
}

// Puts `lock` into the state where one waiter ("the starving one", entry 0 in
// `order`) has waited past the threshold and waits for the hand-off, while
// `others` more wait behind it, parked, and the calling thread holds the
// lock. The threads that take part are added to `threads`.
void make_a_starving_waiter(GatedLock& lock, std::vector<int>& order, int others,
                            std::vector<std::thread>& threads) {
  GatedWaitClock::reset();
  const auto enter = [&](int who) {
    lock.lock();
    order.push_back(who);
    lock.unlock();
  };
  lock.lock();
  threads.emplace_back([&, enter] {
    GatedWaitClock::gated = true;
    enter(0);
  });
  wait_until([&] { return lock.snapshot().parked == 1; });
  // The next unlock wakes it; it stops in the clock reading it makes on
  // waking, and this thread takes the lock back before it can try again.
  GatedWaitClock::armed = true;
  lock.unlock();
  wait_until([] { return GatedWaitClock::held.load() == 1; });
  lock.lock();
  for (int i = 1; i <= others; ++i) threads.emplace_back(enter, i);
  wait_until([&] { return lock.snapshot().parked == static_cast<std::uint32_t>(others); });
  GatedWaitClock::now = 2 * GatedLock::kStarvationNs;
  GatedWaitClock::open();
  wait_until([&] { return lock.snapshot().starving; });
}

TEST(ParkLock, WaiterPastTheThresholdIsTheNextToEnter) {
  constexpr int kOthers = 4;
  GatedLock lock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  make_a_starving_waiter(lock, order, kOthers, threads);
  // A newcomer does not overtake the starving waiter either.
  threads.emplace_back([&] {
    lock.lock();
    order.push_back(kOthers + 1);
    lock.unlock();
  });
  wait_until([&] { return lock.snapshot().parked == kOthers + 1; });
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kOthers + 2));
  EXPECT_EQ(order.front(), 0);
  const auto after = lock.snapshot();
  EXPECT_FALSE(after.locked || after.woken || after.starving);
}

// What a holder writes in its critical section, the next holder reads in its
// own: the unlock's release and the take's acquire order the two, however the
// lock changes hands. Here it goes once to a waiter woken from its park, once
// by hand-off to a starving one. The plain writes race unless the lock orders
// them, which ThreadSanitizer reports in the builds that leave the lock's
// annotations out (the LockOrders tests).
TEST(ParkLock, NextHolderSeesWhatTheHolderBeforeItWrote) {
  {
    UntimedLock lock;
    std::vector<int> order;
    lock.lock();
    std::thread waiter([&] {
      lock.lock();
      order.push_back(1);
      lock.unlock();
    });
    wait_until([&] { return lock.snapshot().parked == 1; });
    order.push_back(0);
    lock.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1})) << "woken from its park";
  }
  {
    GatedLock lock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    make_a_starving_waiter(lock, order, 0, threads);
    order.push_back(-1);
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order, (std::vector<int>{-1, 0})) << "handed off";
  }
}

// No unlock wakes a waiter while the lock stays held, so the waiter must
// wake by itself at the threshold to claim the hand-off.
TEST(ParkLock, ParkedWaiterClaimsTheHandOffWhileTheHolderHoldsOn) {
  ParkLock lock;
  std::vector<int> order;
  lock.lock();
  std::thread first([&] {
    lock.lock();
    order.push_back(0);
    lock.unlock();
  });
  wait_until([&] { return lock.snapshot().starving; });
  // A newcomer parks behind it.
  std::thread second([&] {
    lock.lock();
    order.push_back(1);
    lock.unlock();
  });
  wait_until([&] { return lock.snapshot().parked == 1; });
  lock.unlock();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

std::atomic<int> g_signals_delivered{0};
extern "C" void count_signal(int) { g_signals_delivered.fetch_add(1); }

// Threads that send SIGUSR1 to one thread, as fast as they can, until the
// storm ends. Several senders, so that the signals go on while one of them
// waits for a processor.
class SignalStorm {
 public:
  SignalStorm(std::thread& target, int senders) {
    const pthread_t handle = target.native_handle();
    for (int i = 0; i < senders; ++i) {
      senders_.emplace_back([this, handle] {
        while (!stop_.load()) {
          pthread_kill(handle, SIGUSR1);
          std::this_thread::yield();
        }
      });
    }
  }
  ~SignalStorm() { end(); }
  void end() {
    stop_ = true;
    for (std::thread& sender : senders_) {
      if (sender.joinable()) sender.join();
    }
  }
  // Waits until the target has handled `count` more signals.
  static void await(int count) {
    const int until = g_signals_delivered.load() + count;
    while (g_signals_delivered.load() < until) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> senders_;
};

// A host whose threads take signals all the time (a profiler's, a timer's)
// interrupts the futex wait of a parked waiter again and again. The park
// still ends at its deadline on the wait clock: not before it, however many
// interruptions, and at the first return from the futex after it.
TEST(ParkLock, SignalsNeitherEndNorPostponeAParkedWaitersDeadline) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  FrozenWaitClock::now = 0;
  FrozenLock lock;
  lock.lock();
  std::thread waiter([&] {
    lock.lock();
    lock.unlock();
  });
  wait_until([&] { return lock.snapshot().parked == 1; });
  SignalStorm storm(waiter, 3);
  SignalStorm::await(5000);
  EXPECT_EQ(lock.snapshot().parked, 1u) << "an interruption ended the park before its deadline";
  EXPECT_FALSE(lock.snapshot().starving);

  FrozenWaitClock::now = 2 * FrozenLock::kStarvationNs;
  for (int i = 0; i < 5000 && !lock.snapshot().starving; ++i) SignalStorm::await(1);
  EXPECT_TRUE(lock.snapshot().starving) << "the interruptions restarted the park's timeout";
  storm.end();
  lock.unlock();
  waiter.join();
  sigaction(SIGUSR1, &previous, nullptr);
}

// In a child of fork(), with parent threads waiting on the lock when fork()
// ran, the lock serves the child's own threads. The child reports by its exit
// status: 0 when every check passed.
int check_lock_in_child(GatedLock& lock) {
  lock.release_in_forked_child();
  GatedWaitClock::reset();
  std::uint64_t counter = 0;
  int entered = 0;
  {
    // Parked waiters are woken, one after another.
    lock.lock();
    Threads waiters(3, [&](int) {
      lock.lock();
      ++entered;
      lock.unlock();
    });
    wait_until([&] { return lock.snapshot().parked == 3; });
    lock.unlock();
  }
  {
    Threads contenders(4, [&](int) {
      for (int i = 1; i <= 2000; ++i) {
        lock.lock();
        ++counter;
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        lock.unlock();
      }
    });
  }
  return entered == 3 && counter == 8000 ? 0 : 1;
}

// Runs `child` in a forked child and returns its exit status, or -1 when it
// did not exit normally. A child that hangs is ended by an alarm well within
// ctest's timeout, so that no child outlives the test.
int run_forked(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(child());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ParkLock, ChildOfForkGetsAFreeLockWhateverParentThreadsWaited) {
#if defined(NUVGEN_PARK_LOCK_TSAN)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in the child of a threaded process";
#endif
#if defined(TICKMINT_TARGET_EMULATOR)
  GTEST_SKIP() << "qemu-user (7.2) aborts a thread started in the child of a threaded process";
#endif
  struct ForkCase {
    const char* name;
    bool starving;  // a waiter awaits the hand-off, others are parked
  };
  const ForkCase cases[] = {{"parked waiters", false}, {"a starving waiter", true}};
  for (const ForkCase& c : cases) {
    GatedLock lock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    if (c.starving) {
      make_a_starving_waiter(lock, order, 3, threads);
    } else {
      GatedWaitClock::reset();
      lock.lock();
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          lock.lock();
          lock.unlock();
        });
      }
      wait_until([&] { return lock.snapshot().parked == 4; });
    }
    // As a fork handler does: fork with the lock held.
    const int status = run_forked([&] { return check_lock_in_child(lock); });
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(status, 0) << c.name;
  }
}

// The library's generator across fork(), as its fork handlers run it: the
// forking thread takes both locks while other threads draw, the parent
// releases them, and the child frees them for its own threads, which then
// draw distinct identifiers, increasing within each thread.
bool child_threads_draw_distinct_ids(GeneratorSlot<LibraryPolicy>& slot) {
  constexpr int kThreads = 4;
  constexpr int kIds = 2000;
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  Threads threads(kThreads, [&](int self) {
    for (int i = 0; i < kIds; ++i) drawn[self].push_back(slot.next_id());
  });
  threads.join();
  std::set<std::int64_t> distinct;
  for (const auto& ids : drawn) {
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (ids[i] <= ids[i - 1]) return false;
    }
    distinct.insert(ids.begin(), ids.end());
  }
  return distinct.size() == static_cast<std::size_t>(kThreads) * kIds;
}

TEST(ParkLock, GeneratorServesTheThreadsOfAChildForkedWhileThreadsDrew) {
#if defined(NUVGEN_PARK_LOCK_TSAN)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in the child of a threaded process";
#endif
#if defined(TICKMINT_TARGET_EMULATOR)
  GTEST_SKIP() << "qemu-user (7.2) aborts a thread started in the child of a threaded process";
#endif
  constexpr int kForks = 10;
  GeneratorSlot<LibraryPolicy> slot;
  // Creates the generator, with 21 bits of sequence so that no draw waits
  // for the clock.
  slot.set_options(1, 21);
  std::atomic<bool> stop{false};
  std::atomic<int> drawing{0};
  Threads drawers(8, [&](int) {
    slot.next_id();
    drawing.fetch_add(1);
    while (!stop.load(std::memory_order_relaxed)) slot.next_id();
  });
  // Fork only once no drawer is still starting up: a thread that is inside
  // the memory allocator when fork() runs (AddressSanitizer's has no fork
  // handlers) would leave the child's allocator locked.
  wait_until([&] { return drawing.load() == 8; });
  for (int k = 0; k < kForks; ++k) {
    slot.lock_for_fork();
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      slot.release_in_child_after_fork();
      _exit(child_threads_draw_distinct_ids(slot) ? 0 : 1);
    }
    slot.unlock_after_fork();
    int status = 0;
    const bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
    EXPECT_TRUE(reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << k;
  }
  stop = true;
}

}  // namespace
}  // namespace nuvgen
