// A mutual-exclusion lock for Linux that stays fast when many threads want
// it at once: a waiter spins briefly, then parks on a futex; an unlock wakes
// at most one sleeper, and only when no waiter is awake already; a waiter
// that has waited past a threshold has the lock handed to it directly.
//
// The lock word, one 32-bit atomic:
//   bit 0 LOCKED    a thread holds the lock.
//   bit 1 WOKEN     one waiter is awake (spinning, or woken from its park)
//                   and will try for the lock; it owns the bit and clears it
//                   when it takes the lock or goes back to sleep.
//   bit 2 STARVING  one waiter has waited past the threshold and waits for a
//                   hand-off; nobody else may take the lock until it has it.
//   bits 3..31      the number of parked waiters.
//
// Who wakes whom. lock() takes the lock with one compare-and-swap when the
// word is 0, and otherwise in the slow path: it takes the lock whenever LOCKED
// and STARVING are clear (a newcomer may overtake a woken waiter), spins a
// bounded number of rounds while it is held, then parks: it adds itself to
// the count and sleeps until a wake token arrives on the `tokens_` futex.
// unlock() clears LOCKED with one atomic subtraction. Only if parked waiters
// remain and none of LOCKED, WOKEN, STARVING is set does it move one waiter
// from the count to WOKEN and post one token. A woken waiter that loses the
// race again parks again (clearing WOKEN); once it has waited past the
// threshold it sets STARVING instead (only while the lock is held), and the
// holder's unlock then leaves LOCKED to it and posts `handoff_` (a futex wake
// only if the waiter has stopped spinning on it and sleeps): the starving
// waiter takes over with LOCKED set and STARVING cleared in one step. A park
// times out at the threshold, so a waiter that no unlock wakes in time wakes
// itself, leaves the count and claims the hand-off.
//
// Memory order. Two things cross between threads, and each has its own
// release/acquire pair; everything else but the wake token (below) is
// relaxed, because it orders nothing that another thread relies on (a
// relaxed read of the word is only a guess that the next compare-and-swap
// checks):
//   1. The critical section. The unlock's release (the subtraction, or the
//      exchange of `handoff_` to kHandedOver) pairs with the next taker's
//      acquire (the compare-and-swap that sets LOCKED, or the read of
//      kHandedOver).
//   2. The reuse of `handoff_`. A taker by hand-off resets it to kPending and
//      then, with release, sets LOCKED and clears STARVING in the word; the
//      next waiter to set STARVING does so with acquire, so its reads of
//      `handoff_` see that reset (or the next holder's kHandedOver), never
//      the kHandedOver that the reset replaced.
// A wake token needs no pair of its own for the lock to be correct. The
// woken waiter's reads of the word are guesses like any other, and what it
// does once it holds the lock is ordered by pair 1. Its changes of the word
// come after the WOKEN that the posting unlock set, so the WOKEN it clears as
// its own is set: were one of them earlier in the word's modification order,
// the unlock's compare-and-swap would have read it (or a later value), and
// so the token would depend on a change that the waiter makes only after
// taking that token, a value out of thin air, which the language asks
// implementations never to produce and none does. The token is still posted
// with release and taken with acquire: beside the futex calls around it that
// costs nothing, and the waiter's first read of the word then shows WOKEN
// rather than a stale guess that a compare-and-swap would have to correct.
// Every change of the word is a read-modify-write, so a release on it heads
// a release sequence that the other threads' changes (parking, WOKEN,
// STARVING) continue: an acquire that reads any later value pairs with it.
// The futex calls order nothing: each wake-up is followed by a read of the
// atomic it waited on, and a read that finds nothing new waits again.
//
// On aarch64, GCC 12 makes each read-modify-write a call to one of libgcc's
// outline atomics, which runs one LSE instruction on a core that has them
// and an exclusive pair otherwise: `__aarch64_cas4_acq` (casa, or
// ldaxr/stxr), `__aarch64_cas4_relax` (cas, or ldxr/stxr),
// `__aarch64_ldadd4_rel` (ldaddl, or ldxr/stlxr), `__aarch64_ldadd4_acq_rel`
// (ldaddal, or ldaxr/stlxr), `__aarch64_ldadd4_relax` (ldadd, or ldxr/stxr)
// and `__aarch64_swp4_rel` (swpl, or ldxr/stlxr); the acquire loads are
// ldar, the release store stlr. A relaxed form orders nothing around it. An
// acquire form keeps every later load and store of its thread after its
// read, and a release form keeps every earlier load and store before its
// write. Each pair needs exactly that: what the releasing thread did before
// its release, and what the acquiring thread does after its acquire, stay
// on their sides.
//
// Non-recursive. Constant-initialised and trivially destructible, so it can
// be a `constinit` static that is never destroyed. After fork() the child's
// word may still count parent threads that do not exist there: the thread
// that held the lock across fork() calls release_in_forked_child() in the
// child instead of unlock().
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#define NUVGEN_PARK_LOCK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUVGEN_PARK_LOCK_TSAN 1
#endif
#endif
// Under ThreadSanitizer the lock tells the tool that it is a mutex, which
// the tool then trusts without looking at the atomics inside. A build that
// defines NUVGEN_PARK_LOCK_NO_TSAN_ANNOTATIONS leaves that out, so that the
// tool checks the memory orders themselves: every critical section must
// happen before the next one through the release/acquire pairs below.
#if defined(NUVGEN_PARK_LOCK_TSAN) && !defined(NUVGEN_PARK_LOCK_NO_TSAN_ANNOTATIONS)
#define NUVGEN_PARK_LOCK_TSAN_ANNOTATIONS 1
#include <sanitizer/tsan_interface.h>
#endif

namespace nuvgen {

// Monotonic nanoseconds, read only by waiters that have parked. Its time
// passes as a futex timeout's does, so a parked waiter can sleep with one.
struct MonotonicWaitClock {
  static constexpr bool kTimedParks = true;
  static std::int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
};

// `WaitClock::now_ns()` measures how long a waiter has waited; tests put a
// clock of their own there, without `kTimedParks`. The lock has a cache line
// of its own, so that the reference count and the worker state beside it in
// the library's instance do not share its line with waiters that spin on it.
template <typename WaitClock>
class alignas(64) BasicParkLock {
 public:
  // A waiter that has waited this long gets the lock handed to it: short,
  // since spinners look at the lock seldom (see kPausesPerRound) and a holder
  // may take it back many times in a row; this bounds what others wait.
  static constexpr std::int64_t kStarvationNs = 100000;

  constexpr BasicParkLock() noexcept {
#if defined(NUVGEN_PARK_LOCK_TSAN_ANNOTATIONS)
    if (!std::is_constant_evaluated()) __tsan_mutex_create(this, __tsan_mutex_linker_init);
#endif
  }
  BasicParkLock(const BasicParkLock&) = delete;
  BasicParkLock& operator=(const BasicParkLock&) = delete;

  void lock() noexcept {
    tsan_pre_lock();
    std::uint32_t expected = 0;
    // Acquire: pairs with the release of the unlock that cleared LOCKED.
    if (!word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      lock_slow(expected);
    }
    tsan_post_lock();
  }

  void unlock() noexcept {
    tsan_pre_unlock();
    // Release: the critical section before it, for the next taker's acquire.
    const std::uint32_t after = word_.fetch_sub(kLocked, std::memory_order_release) - kLocked;
    if (after != 0) unlock_slow(after);
    tsan_post_unlock();
  }

  // In the child of fork(), by the thread that held the lock while fork()
  // ran: frees the lock and forgets the parent's waiters, which the child
  // does not have. Any other use is wrong.
  void release_in_forked_child() noexcept {
    tsan_pre_unlock();
    // The child has one thread: these stores race with nobody. The release
    // store of the word orders the other two, and the critical section,
    // before any thread the child starts later and that takes the lock.
    tokens_.store(0, std::memory_order_relaxed);
    handoff_.store(kPending, std::memory_order_relaxed);
    word_.store(0, std::memory_order_release);
    tsan_post_unlock();
  }

  // What the word says at this moment; it may have changed by the time the
  // caller looks. For tests.
  struct Snapshot {
    bool locked;
    bool woken;
    bool starving;
    std::uint32_t parked;
  };
  Snapshot snapshot() const noexcept {
    const std::uint32_t word = word_.load(std::memory_order_relaxed);  // a reading only
    return {(word & kLocked) != 0, (word & kWoken) != 0, (word & kStarving) != 0,
            word / kParkedOne};
  }

 private:
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kWoken = 2;
  static constexpr std::uint32_t kStarving = 4;
  static constexpr std::uint32_t kParkedOne = 8;
  // Rounds of spinning before a waiter parks, and pauses per round: some
  // 4 us a round and 22 us in all on a current x86 processor (a pause takes
  // about 30 ns), long enough that under heavy contention few waiters park,
  // short enough that waiters beyond the processors' number mostly sleep
  // rather than take processor time from the holder and from each other.
  // A spinner reads the word once per round: seldom enough that a holder
  // which frees the lock and calls again after a little work of its own
  // mostly takes it back before a spinner looks, so the lock and the state
  // it guards stay in one processor's cache for many calls in a row instead
  // of moving at every call; and spinners do not keep the word's cache line
  // from the holder.
  static constexpr int kSpinRounds = 6;
  static constexpr int kPausesPerRound = 128;
  // A starving waiter that another one's claim keeps out checks back at
  // least this often.
  static constexpr std::int64_t kLongestNap = 2 * kStarvationNs;
  // States of `handoff_`.
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kHandedOver = 1;
  static constexpr std::uint32_t kAsleep = 2;  // pending, and the waiter sleeps on it

  [[gnu::noinline]] void lock_slow(std::uint32_t word) noexcept {
    bool awake = false;     // this thread owns WOKEN
    bool starving = false;  // this thread has waited past the threshold
    int spins = 0;
    std::int64_t wait_start = -1;
    std::int64_t now = 0;
    std::int64_t nap = kStarvationNs / 2;  // a starving waiter's park timeout, doubled
    for (;;) {
      const std::uint32_t not_woken = awake ? word & ~kWoken : word;
      if ((word & (kLocked | kStarving)) == 0) {
        // Acquire: pairs with the release of the unlock that cleared LOCKED.
        if (cas(word, not_woken | kLocked, std::memory_order_acquire)) return;
        continue;
      }
      if (!starving && (word & kStarving) == 0 && spins < kSpinRounds) {
        // While this thread spins, an unlock need not wake a sleeper.
        if (!awake && (word & kWoken) == 0 && word >= kParkedOne) {
          // Relaxed: WOKEN only tells unlocks not to wake; it publishes nothing.
          awake = cas(word, word | kWoken, std::memory_order_relaxed);
          if (!awake) continue;
        }
        pause(kPausesPerRound);
        ++spins;
        // Relaxed: a guess for the next compare-and-swap, which checks it.
        word = word_.load(std::memory_order_relaxed);
        continue;
      }
      if (starving && (word & kStarving) == 0) {
        // LOCKED is set here: its holder's unlock hands the lock over.
        // Acquire: pairs with the release of the previous hand-off's taker
        // (its addition below, or a later change of the word in its release
        // sequence), so that this thread's reads of `handoff_` see that
        // taker's reset to kPending and never its kHandedOver.
        if (cas(word, not_woken | kStarving, std::memory_order_acquire)) {
          await_hand_off();
          return;
        }
        continue;
      }
      // Relaxed: the count is read only by unlocks, in the same word.
      if (!cas(word, not_woken + kParkedOne, std::memory_order_relaxed)) continue;
      if (wait_start < 0) now = wait_start = WaitClock::now_ns();
      // Sleep no longer than until the threshold, so that a waiter that no
      // unlock wakes in time wakes itself and claims the hand-off; past it,
      // while another waiter holds the claim, check back now and then.
      if (starving) nap = std::min(2 * nap, kLongestNap);
      awake = await_token(starving ? now + nap : wait_start + kStarvationNs);
      spins = 0;
      now = WaitClock::now_ns();
      starving = starving || now - wait_start >= kStarvationNs;
      // Relaxed: a guess for the next compare-and-swap, which checks it.
      word = word_.load(std::memory_order_relaxed);
    }
  }

  [[gnu::noinline]] void unlock_slow(std::uint32_t word) noexcept {
    if ((word & kStarving) != 0) {
      // Release: this critical section, for the starving waiter's acquire.
      // It follows the last hand-off's reset of `handoff_`, since this holder
      // took the lock after that taker did (or is that taker).
      if (handoff_.exchange(kHandedOver, std::memory_order_release) == kAsleep) {
        futex_wake(handoff_);
      }
      return;
    }
    while (word >= kParkedOne && (word & (kLocked | kWoken | kStarving)) == 0) {
      // Relaxed: moves a waiter from the count to WOKEN; publishes nothing.
      if (cas(word, (word - kParkedOne) | kWoken, std::memory_order_relaxed)) {
        // Release: not needed for correctness (see Memory order); it lets
        // the woken waiter's first read of the word show this WOKEN.
        tokens_.fetch_add(1, std::memory_order_release);
        futex_wake(tokens_);
        return;
      }
    }
  }

  // Sleeps until a wake token arrives (true: the unlock that posted it set
  // WOKEN for this thread) or the wait clock has reached `deadline_ns` and
  // this thread has taken itself off the parked count (false). A waiter that
  // times out when the count is already 0 has a token on its way and waits
  // for it. The futex may return early (a signal, a spurious wake); each time
  // the wait goes on for what is left until the deadline, not afresh.
  bool await_token(std::int64_t deadline_ns) noexcept {
    bool timed = WaitClock::kTimedParks;
    // Relaxed: a guess for the compare-and-swap, which checks it.
    std::uint32_t tokens = tokens_.load(std::memory_order_relaxed);
    for (;;) {
      if (tokens != 0) {
        // Acquire: pairs with the posting unlock's release (see there); the
        // lock itself is taken later, by an acquire of its own.
        if (tokens_.compare_exchange_weak(tokens, tokens - 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
          return true;
        }
        continue;
      }
      std::int64_t timeout_ns = -1;
      if (timed) {
        timeout_ns = deadline_ns - WaitClock::now_ns();
        if (timeout_ns <= 0) {
          if (leave_parked()) return false;
          timed = false;
          continue;
        }
      }
      futex_wait(tokens_, 0, timeout_ns);
      // Relaxed: as above.
      tokens = tokens_.load(std::memory_order_relaxed);
    }
  }

  bool leave_parked() noexcept {
    // Relaxed, both: only the count changes; the lock is taken later, by an
    // acquire of its own.
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    while (word >= kParkedOne) {
      if (cas(word, word - kParkedOne, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  // The lock is ours once the holder has posted the hand-off: LOCKED goes on
  // and STARVING off in one addition (STARVING is set and LOCKED clear).
  void await_hand_off() noexcept {
    // The holder is usually about to unlock: wait on the processor first, so
    // that the lock does not stand idle until this thread is scheduled again.
    for (int i = 0; i < kSpinRounds * kPausesPerRound; ++i) {
      // Acquire: pairs with the holder's release exchange to kHandedOver.
      if (handoff_.load(std::memory_order_acquire) == kHandedOver) break;
      pause(1);
    }
    std::uint32_t expected = kPending;
    // Acquire on failure: it read kHandedOver, as the load above. On success
    // it only announces the sleep; the loads below acquire.
    if (handoff_.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
      do {
        futex_wait(handoff_, kAsleep);
        // Acquire: as the load above.
      } while (handoff_.load(std::memory_order_acquire) != kHandedOver);
    }
    // Relaxed: the release of the addition below orders it before the next
    // starving waiter's acquire of STARVING, and so before its reads.
    handoff_.store(kPending, std::memory_order_relaxed);
    // Release: the reset above, for the next starving waiter. Its acquire
    // half orders nothing new (the hand-off's acquire did).
    word_.fetch_add(kLocked - kStarving, std::memory_order_acq_rel);
  }

  // On failure `expected` becomes the current word; a failure is relaxed, as
  // nothing is taken on it.
  bool cas(std::uint32_t& expected, std::uint32_t desired, std::memory_order success) noexcept {
    return word_.compare_exchange_weak(expected, desired, success, std::memory_order_relaxed);
  }

  static void pause(int times) noexcept {
    for (int i = 0; i < times; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield" ::: "memory");
#else
      std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }
  }

  // Sleeps while `futex` holds `expected`, at most `timeout_ns` unless that
  // is negative; may return early for any reason (a wake, a signal, the
  // timeout), which the caller tells apart by what it reads afterwards.
  static void futex_wait(std::atomic<std::uint32_t>& futex, std::uint32_t expected,
                         std::int64_t timeout_ns = -1) noexcept {
    timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                     static_cast<long>(timeout_ns % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&futex), FUTEX_WAIT_PRIVATE, expected,
            timeout_ns < 0 ? nullptr : &timeout, nullptr, 0);
  }

  static void futex_wake(std::atomic<std::uint32_t>& futex) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&futex), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }

#if defined(NUVGEN_PARK_LOCK_TSAN_ANNOTATIONS)
  // ThreadSanitizer sees lock() and unlock() as a mutex's and ignores the
  // atomics inside them.
  void tsan_pre_lock() noexcept { __tsan_mutex_pre_lock(this, __tsan_mutex_linker_init); }
  void tsan_post_lock() noexcept { __tsan_mutex_post_lock(this, __tsan_mutex_linker_init, 0); }
  void tsan_pre_unlock() noexcept { __tsan_mutex_pre_unlock(this, 0); }
  void tsan_post_unlock() noexcept { __tsan_mutex_post_unlock(this, 0); }
#else
  void tsan_pre_lock() noexcept {}
  void tsan_post_lock() noexcept {}
  void tsan_pre_unlock() noexcept {}
  void tsan_post_unlock() noexcept {}
#endif

  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> tokens_{0};          // wake tokens for parked waiters
  std::atomic<std::uint32_t> handoff_{kPending};  // the starving waiter's hand-off
};

using ParkLock = BasicParkLock<MonotonicWaitClock>;

static_assert(std::is_trivially_destructible_v<ParkLock>);

}  // namespace nuvgen
