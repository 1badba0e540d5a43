// The fence inside the generator: a process that `tickmint lease` started
// draws under the worker id that the lease holds, and only until the lease's
// deadline (lease_record.h). The wrapper and its keeper stop such a process
// from outside; this stops its generator from inside, so that nothing that
// holds them up (the whole tree frozen, a suspend of the machine, wrapper
// and keeper stopped together) lets an id out after another process may
// have been handed the same worker id.
//
// Without a record the fence is empty and every check passes at the cost
// of one comparison.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/lease_record.h"

namespace nuvgen {

// The refusals, as the library reports them (each after "tickmint: ").
inline std::string lease_deadline_message(std::uint32_t worker_id, std::int64_t deadline_ms,
                                          std::int64_t now_ms) {
  return "Lease error: worker id " + std::to_string(worker_id) +
         " is held only until its lease's deadline, " + std::to_string(deadline_ms) +
         " ms of CLOCK_BOOTTIME, which now reads " + std::to_string(now_ms) +
         ": no id until tickmint lease renews it.";
}

inline std::string lease_ended_message(std::uint32_t worker_id, LeaseState state) {
  const char* why = state == LeaseState::released ? "released" : "fenced";
  return "Lease error: the lease on worker id " + std::to_string(worker_id) + " has ended (" + why +
         "): no id is issued under it.";
}

inline std::string lease_layout_text(const LeaseRecord& record) {
  return std::to_string(record.workerid_bitlength) + "+" + std::to_string(record.seq_bitlength);
}

inline std::string lease_worker_id_message(const LeaseRecord& record, std::uint32_t asked) {
  return "Lease error: this process draws under the lease on worker id " +
         std::to_string(record.worker_id) + " (" + kLeaseFdVariable + "); SetWorkerId(" +
         std::to_string(asked) + ") would draw under a worker id that another process may hold.";
}

inline std::string lease_options_message(const LeaseRecord& record, unsigned workerid_bitlength,
                                         unsigned seq_bitlength) {
  return "Lease error: this process draws under the lease on worker id " +
         std::to_string(record.worker_id) + " with layout " + lease_layout_text(record) + " (" +
         kLeaseFdVariable + "); SetOptions with layout " + std::to_string(workerid_bitlength) +
         "+" + std::to_string(seq_bitlength) +
         " would draw as worker id 1 in it, which another process may hold.";
}

// `BootClock` has `now_ms()`, milliseconds on CLOCK_BOOTTIME (tests script
// it). The record, when there is one, outlives the fence: it is mapped for
// the life of the process.
template <typename BootClock>
class BasicLeaseFence {
 public:
  BasicLeaseFence() = default;
  BasicLeaseFence(const LeaseRecord* record, BootClock clock)
      : record_(record), clock_(std::move(clock)) {}

  // The record, or nullptr when the process runs under no lease.
  const LeaseRecord* record() const { return record_; }

  // Throws PassingFailure when no id may go out now: the deadline has come,
  // or the lease has ended (its deadline is then 0). A renewal that moves the
  // deadline on lets the next call through.
  void check_deadline() const {
    if (record_ == nullptr) return;
    // Relaxed: the deadline is one value on its own; nothing else is read
    // through it. A renewal seen a little late only delays ids.
    const std::int64_t deadline = record_->deadline_ms.load(std::memory_order_relaxed);
    const std::int64_t now = clock_.now_ms();
    if (now >= deadline) [[unlikely]] {
      refuse_past(deadline, now);
    }
  }

  // Whether SetWorkerId(`worker_id`) may go ahead; throws PassingFailure when
  // it would draw under another worker id than the lease's. True when the
  // call must change nothing: the generator already draws under that id.
  bool allows_worker_id(std::uint32_t worker_id) const {
    if (record_ == nullptr) return false;
    if (worker_id != record_->worker_id) {
      throw PassingFailure(lease_worker_id_message(*record_, worker_id));
    }
    return true;
  }

  // The same for SetOptions, which sets worker id 1: only a lease on worker
  // id 1 in that very layout lets it through, and then it changes nothing.
  bool allows_options(unsigned workerid_bitlength, unsigned seq_bitlength) const {
    if (record_ == nullptr) return false;
    if (record_->worker_id != 1 || workerid_bitlength != record_->workerid_bitlength ||
        seq_bitlength != record_->seq_bitlength) {
      throw PassingFailure(lease_options_message(*record_, workerid_bitlength, seq_bitlength));
    }
    return true;
  }

 private:
  [[noreturn, gnu::noinline]] void refuse_past(std::int64_t deadline, std::int64_t now) const {
    if (deadline == 0) {
      throw PassingFailure(lease_ended_message(
          record_->worker_id,
          static_cast<LeaseState>(record_->state.load(std::memory_order_relaxed))));
    }
    throw PassingFailure(lease_deadline_message(record_->worker_id, deadline, now));
  }

  const LeaseRecord* record_ = nullptr;
  [[no_unique_address]] BootClock clock_{};
};

// A process that never runs under a lease.
struct NoLease {
  struct BootClock {
    std::int64_t now_ms() const { return 0; }
  };
  const LeaseRecord* open() const { return nullptr; }
  BootClock boot_clock() const { return {}; }
};

}  // namespace nuvgen
