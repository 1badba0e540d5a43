// The process-wide generator under a lease, on a scripted UTC clock and a
// scripted boot clock, with a record that the test writes itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nuvgen/core/lease_fence.h"
#include "nuvgen/gen/nuv_id_helper.h"
#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::failure_of;
using testing::ScriptedClock;

constexpr std::int64_t kTick = 40000;
constexpr std::int64_t kNow = kDefaultBaseTime + kTick;
constexpr std::int64_t kBoot = 7'000'000;  // CLOCK_BOOTTIME, ms
constexpr std::chrono::nanoseconds kPause = std::chrono::milliseconds(500);

// A lease whose record and boot clock belong to the test.
struct ScriptedLease {
  struct BootClock {
    std::shared_ptr<std::int64_t> now;
    std::int64_t now_ms() const { return *now; }
  };
  LeaseRecord* record = nullptr;
  std::shared_ptr<std::int64_t> boot = std::make_shared<std::int64_t>(kBoot);
  const LeaseRecord* open() const { return record; }
  BootClock boot_clock() const { return {boot}; }
};

using LeasedPolicy = BasicLibraryPolicy<ScriptedClock, ScriptedLease>;
using Slot = GeneratorSlot<LeasedPolicy>;

std::uint32_t worker_of(std::int64_t id, unsigned workerid_bits, unsigned seq_bits) {
  return static_cast<std::uint32_t>((id >> seq_bits) & ((1u << workerid_bits) - 1));
}

class LeasedGeneratorTest : public ::testing::Test {
 protected:
  LeasedGeneratorTest() {
    std::memcpy(record_.magic, kLeaseRecordMagic, sizeof record_.magic);
    record_.version = kLeaseRecordVersion;
    hold(9, 6, 6);
    clock_.hold_at(kNow);
  }
  void hold(std::uint32_t worker_id, std::uint8_t workerid_bits, std::uint8_t seq_bits) {
    record_.worker_id = worker_id;
    record_.workerid_bitlength = workerid_bits;
    record_.seq_bitlength = seq_bits;
    record_.deadline_ms = kBoot + 1000;
  }
  Slot& slot() { return slot_ ? *slot_ : *(slot_ = std::make_unique<Slot>(clock_, lease_)); }
  void boot_at(std::int64_t ms) { *lease_.boot = ms; }
  std::int64_t lease_worker_of_last_state() { return slot().peek()->worker.state().worker_id; }

  LeaseRecord record_{};
  ScriptedClock clock_;
  ScriptedLease lease_{&record_};
  std::unique_ptr<Slot> slot_;
};

// Slip caught: a leased process that never calls SetWorkerId drawing as the
// default worker 1 (or in the default layout).
TEST_F(LeasedGeneratorTest, CreationTakesTheLeasedWorkerIdAndLayoutWithOnePause) {
  hold(700, 10, 12);
  const std::int64_t id = slot().next_id();
  EXPECT_EQ(worker_of(id, 10, 12), 700u);
  EXPECT_EQ(id >> 22, kTick);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>{kPause});
}

struct PastDeadlineCase {
  const char* name;
  std::int64_t boot;  // the boot clock at the call
  LeaseState ended;   // held: the deadline stays where it is
  const char* message;
};

class LeasedGeneratorDeadlineTest : public LeasedGeneratorTest,
                                    public ::testing::WithParamInterface<PastDeadlineCase> {};

// Slips caught: a check with > for >= (an id at the deadline itself), an
// ended lease that still draws, a refusal that poisons the generator (so a
// renewal would not bring ids back), and a check on the UTC clock instead of
// the boot clock (the UTC clock here never moves).
TEST_P(LeasedGeneratorDeadlineTest, RefusesWithoutPoisoningUntilARenewalMovesTheDeadline) {
  const PastDeadlineCase& c = GetParam();
  const std::int64_t first = slot().next_id();
  ASSERT_NE(first, 0);
  boot_at(c.boot);
  if (c.ended != LeaseState::held) {
    record_.state = static_cast<std::uint32_t>(c.ended);
    record_.deadline_ms = 0;
  }
  EXPECT_EQ(failure_of([&] { slot().next_id(); }), c.message);
  EXPECT_EQ(failure_of([&] { slot().next_id(); }), c.message);
  EXPECT_FALSE(slot().peek()->poisoned);

  record_.state = static_cast<std::uint32_t>(LeaseState::held);
  record_.deadline_ms = c.boot + 1;  // a renewal
  const std::int64_t after = slot().next_id();
  EXPECT_GT(after, first);
  EXPECT_EQ(worker_of(after, 6, 6), 9u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeasedGeneratorDeadlineTest,
    ::testing::Values(
        PastDeadlineCase{"AtTheDeadline", kBoot + 1000, LeaseState::held,
                         "Lease error: worker id 9 is held only until its lease's deadline, "
                         "7001000 ms of CLOCK_BOOTTIME, which now reads 7001000: no id until "
                         "tickmint lease renews it."},
        PastDeadlineCase{"PastTheDeadline", kBoot + 60000, LeaseState::held,
                         "Lease error: worker id 9 is held only until its lease's deadline, "
                         "7001000 ms of CLOCK_BOOTTIME, which now reads 7060000: no id until "
                         "tickmint lease renews it."},
        PastDeadlineCase{"Fenced", kBoot, LeaseState::fenced,
                         "Lease error: the lease on worker id 9 has ended (fenced): no id is "
                         "issued under it."},
        PastDeadlineCase{"Released", kBoot, LeaseState::released,
                         "Lease error: the lease on worker id 9 has ended (released): no id is "
                         "issued under it."}),
    [](const ::testing::TestParamInfo<PastDeadlineCase>& info) { return info.param.name; });

// The deadline is read at every call, not once at creation.
TEST_F(LeasedGeneratorTest, TheLastMillisecondBeforeTheDeadlineStillDraws) {
  slot().next_id();
  boot_at(kBoot + 999);
  EXPECT_NE(slot().next_id(), 0);
}

// Slip caught: SetWorkerId or SetOptions under a lease moving the generator
// off the leased id (today's "accepted"), or a refusal that poisons it.
TEST_F(LeasedGeneratorTest, ReconfigurationOffTheLeaseIsRefusedAndChangesNothing) {
  slot().next_id();
  const std::vector<std::chrono::nanoseconds> pauses = clock_.sleeps();
  EXPECT_EQ(failure_of([&] { slot().set_worker_id(8); }),
            "Lease error: this process draws under the lease on worker id 9 (TICKMINT_LEASE_FD); "
            "SetWorkerId(8) would draw under a worker id that another process may hold.");
  EXPECT_EQ(failure_of([&] { slot().set_options(6, 6); }),
            "Lease error: this process draws under the lease on worker id 9 with layout 6+6 "
            "(TICKMINT_LEASE_FD); SetOptions with layout 6+6 would draw as worker id 1 in it, "
            "which another process may hold.");
  EXPECT_FALSE(slot().peek()->poisoned);
  EXPECT_EQ(lease_worker_of_last_state(), 9);
  EXPECT_EQ(clock_.sleeps(), pauses);
  EXPECT_EQ(worker_of(slot().next_id(), 6, 6), 9u);
}

// Asking for what the lease already gives is no reconfiguration: no pause,
// and the tick in use is not given up.
TEST_F(LeasedGeneratorTest, AskingForTheLeasedIdChangesNothing) {
  hold(1, 6, 6);
  const std::int64_t first = slot().next_id();
  slot().set_worker_id(1);
  slot().set_options(6, 6);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>{kPause});
  EXPECT_EQ(slot().next_id(), first + 1);
}

// A record that the library's rules refuse fails creation with the rule's
// line, as a bad SetWorkerId would; nothing is created.
TEST_F(LeasedGeneratorTest, ARecordThatBreaksTheLibrarysRulesFailsCreation) {
  hold(64, 6, 6);
  EXPECT_EQ(failure_of([&] { slot().next_id(); }), "WorkerId error. (range:[0, 63 ]");
  EXPECT_EQ(slot().peek(), nullptr);
}

}  // namespace
}  // namespace nuvgen
