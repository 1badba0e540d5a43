// The shared library's process-wide generator: one drift-tolerant worker
// behind one lock, created by the first call that needs it, and the three
// operations behind the library's exported functions.
//
// Creation happens once: the first caller builds and configures the worker
// (with the 500 ms pause) under a creation mutex, before the instance is
// reachable, and publishes it with one release store; concurrent first
// callers wait on that mutex and then share the instance. A failed creation
// publishes nothing, so the next call tries again. After creation every call
// is an acquire load of the slot, a counted reference, the instance's lock and
// the worker's operation.
//
// Under a lease (lease_fence.h) the generator is created with the lease's
// worker id and layout instead of the defaults, no reconfiguration may move
// it off them, and no id goes out at or past the lease's deadline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/lease_fence.h"
#include "nuvgen/core/rule_message.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/gen/instance_lock.h"

namespace nuvgen {

inline constexpr const char* kUnusableMessage =
    "the generator is unusable because an earlier call failed while holding its lock";

// The records that the library configures its worker with. None carries
// anything over from an earlier one.
constexpr LibraryOptions library_record(std::uint32_t worker_id, std::uint8_t workerid_bitlength,
                                        std::uint8_t seq_bitlength) {
  LibraryOptions options;
  options.method = 1;
  options.base_time = kDefaultBaseTime;
  options.worker_id = worker_id;
  options.workerid_bitlength = workerid_bitlength;
  options.seq_bitlength = seq_bitlength;
  options.max_seq_number = 0;
  options.min_seq_number = kLibraryMinSeqNumber;
  options.max_drift_ticks = kDefaultMaxDriftTicks;
  return options;
}
constexpr LibraryOptions first_use_record() { return library_record(1, 6, 6); }
constexpr LibraryOptions set_options_record(std::uint8_t workerid_bitlength,
                                            std::uint8_t seq_bitlength) {
  return library_record(1, workerid_bitlength, seq_bitlength);
}
constexpr LibraryOptions set_worker_id_record(std::uint32_t worker_id) {
  return library_record(worker_id, 6, 6);
}
// The first record under a lease: its worker id in its layout. The library's
// rules check it as any other, so a record that breaks them fails creation.
constexpr LibraryOptions leased_record(const LeaseRecord& lease) {
  return library_record(lease.worker_id, lease.workerid_bitlength, lease.seq_bitlength);
}

template <typename Policy>
using LeaseFenceOf = BasicLeaseFence<typename Policy::Lease::BootClock>;

template <typename Policy>
struct GeneratorInstance {
  GeneratorInstance(SnowWorkerM1<Policy> configured, LeaseFenceOf<Policy> lease_fence)
      : worker(std::move(configured)), fence(std::move(lease_fence)) {}

  // Holders of the instance: one for the slot, one for each call in progress.
  std::atomic<std::uint64_t> references{1};
  InstanceLock lock;
  bool poisoned = false;        // guarded by lock; set when a call failed under it
  SnowWorkerM1<Policy> worker;  // guarded by lock
  // Read by every call after it lets go of the lock: kept off the cache
  // lines that the reference count and the lock holder write.
  alignas(64) const LeaseFenceOf<Policy> fence;
};

// Holds a value that is never destroyed, so that threads still calling in
// while the process exits never meet a destroyed lock.
template <typename T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

// The slot and the operations behind the exports. Every operation is
// thread-safe. A failure throws CallFailure with the message to report; one
// that happens while the instance's lock is held also leaves the instance
// unusable for good, unless it is a PassingFailure, which the worker raises
// before it changes anything.
template <typename Policy>
class GeneratorSlot {
 public:
  using Clock = typename Policy::Clock;
  using Lease = typename Policy::Lease;
  using Instance = GeneratorInstance<Policy>;

  constexpr GeneratorSlot() = default;
  // `clock` is copied into the worker at creation, when `lease` is asked for
  // the lease record.
  explicit GeneratorSlot(Clock clock, Lease lease = {})
      : clock_(std::move(clock)), lease_(std::move(lease)) {}
  GeneratorSlot(const GeneratorSlot&) = delete;
  GeneratorSlot& operator=(const GeneratorSlot&) = delete;
  // The library's own slot is never destroyed (NeverDestroyed); a slot that
  // is, such as one in a test, takes its instance with it. It drops its own
  // reference and waits until no call holds one, so that a call still under
  // way finishes before the worker and the lock are destroyed. (No call may
  // begin once the destruction has.)
  ~GeneratorSlot() {
    Instance* instance = slot_.load(std::memory_order_acquire);
    if (instance == nullptr) return;
    // Acquire, both: pairs with the release of each call's drop of its
    // reference, so that whatever that call did to the instance happens
    // before the destruction.
    if (instance->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      while (instance->references.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    instance->~Instance();
  }

  // Under a lease, a call that asks for exactly what the lease gives changes
  // nothing, and any other is refused before anything changes.
  void set_options(std::uint8_t workerid_bitlength, std::uint8_t seq_bitlength) {
    with_instance([&](Instance& instance) {
      if (instance.fence.allows_options(workerid_bitlength, seq_bitlength)) return;
      instance.worker.set_options(set_options_record(workerid_bitlength, seq_bitlength));
    });
  }

  void set_worker_id(std::uint32_t worker_id) {
    with_instance([&](Instance& instance) {
      if (instance.fence.allows_worker_id(worker_id)) return;
      instance.worker.set_options(set_worker_id_record(worker_id));
    });
  }

  // The lease's deadline is checked once the id is made, since making it may
  // have waited for the clock, and after the lock is let go, so that threads
  // read the boot clock side by side. An id refused then is skipped, never
  // issued: the worker has gone on past it, which costs a value and repeats
  // nothing.
  std::int64_t next_id() {
    const Reference instance = get_instance();
    const std::int64_t id = locked(
        instance, [](Instance& locked_instance) { return locked_instance.worker.next_id(); });
    instance->fence.check_deadline();
    return id;
  }

  // Around fork(): takes the creation lock, then the instance's lock, so that
  // no other thread is inside a call when the process is copied and the
  // child inherits neither lock held by a thread it does not have. The child
  // goes on with the parent's generator as it stands.
  void lock_for_fork() {
    creation_.lock();
    if (Instance* instance = slot_.load(std::memory_order_acquire)) instance->lock.lock();
  }
  // In the parent after fork(); releases what lock_for_fork() took.
  void unlock_after_fork() {
    if (Instance* instance = slot_.load(std::memory_order_relaxed)) instance->lock.unlock();
    creation_.unlock();
  }
  // In the child after fork(), instead: frees both locks for the child's one
  // thread, forgetting parent threads that waited for them.
  void release_in_child_after_fork() {
    if (Instance* instance = slot_.load(std::memory_order_relaxed)) {
      release_in_forked_child(instance->lock);
    }
    release_in_forked_child(creation_);
  }

  // Whether a creation has succeeded; once true, it stays true.
  bool created() const { return slot_.load(std::memory_order_acquire) != nullptr; }

  // The instance, or nullptr before a creation has succeeded. For tests.
  const Instance* peek() const { return slot_.load(std::memory_order_acquire); }

 private:
  // A counted reference to the instance for the length of one call.
  class Reference {
   public:
    // Relaxed: taken while the slot holds its own reference, so the count
    // cannot reach zero meanwhile; the taking publishes nothing.
    explicit Reference(Instance& instance) : instance_(instance) {
      instance_.references.fetch_add(1, std::memory_order_relaxed);
    }
    // Release: this call's use of the instance, for the acquire of a slot's
    // destruction that waits for the count to reach zero. The call touches
    // the instance no more afterwards.
    ~Reference() { instance_.references.fetch_sub(1, std::memory_order_release); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    Instance* operator->() const { return &instance_; }

   private:
    Instance& instance_;
  };

  Reference get_instance() {
    Instance* instance = slot_.load(std::memory_order_acquire);
    return Reference(instance != nullptr ? *instance : create());
  }

  [[gnu::noinline]] Instance& create() {
    std::lock_guard<InstanceLock> guard(creation_);
    if (Instance* created = slot_.load(std::memory_order_relaxed)) return *created;
    // Configured with the first-use record, or the lease's, pause included;
    // when that throws, nothing is published.
    const LeaseRecord* lease = lease_record();
    SnowWorkerM1<Policy> worker(lease != nullptr ? leased_record(*lease) : first_use_record(),
                                clock_);
    Instance* instance = ::new (static_cast<void*>(storage_))
        Instance(std::move(worker), LeaseFenceOf<Policy>(lease, lease_.boot_clock()));
    slot_.store(instance, std::memory_order_release);
    return *instance;
  }

  // The lease record, mapped once: a creation that fails after the mapping
  // leaves it for the next one. Called under the creation lock.
  const LeaseRecord* lease_record() {
    if (!lease_opened_) {
      mapped_lease_ = lease_.open();
      lease_opened_ = true;
    }
    return mapped_lease_;
  }

  template <typename Operation>
  auto with_instance(Operation operation) {
    return locked(get_instance(), operation);
  }

  template <typename Operation>
  static auto locked(const Reference& instance, Operation operation) {
    std::lock_guard<InstanceLock> guard(instance->lock);
    if (instance->poisoned) throw CallFailure(kUnusableMessage);
    try {
      return operation(*instance.operator->());
    } catch (const PassingFailure&) {
      throw;  // the worker is as it was before the call
    } catch (...) {
      instance->poisoned = true;
      throw;
    }
  }

  std::atomic<Instance*> slot_{nullptr};
  InstanceLock creation_;
  [[no_unique_address]] Clock clock_{};
  [[no_unique_address]] Lease lease_{};
  const LeaseRecord* mapped_lease_ = nullptr;  // guarded by creation_
  bool lease_opened_ = false;                  // guarded by creation_
  // The instance is built here at creation and lives as long as the slot.
  alignas(Instance) std::byte storage_[sizeof(Instance)]{};
};

}  // namespace nuvgen
