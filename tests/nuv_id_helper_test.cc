#include "nuvgen/gen/nuv_id_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::failure_of;
using testing::kClockFailure;
using testing::ScriptedClock;
using testing::ScriptedLibraryPolicy;
using Slot = GeneratorSlot<ScriptedLibraryPolicy>;

constexpr std::int64_t kTick = 40000;
constexpr std::int64_t kNow = kDefaultBaseTime + kTick;
constexpr std::chrono::nanoseconds kPause = std::chrono::milliseconds(500);

class GeneratorSlotTest : public ::testing::Test {
 protected:
  ScriptedClock clock_;
  Slot slot_{clock_};
};

TEST_F(GeneratorSlotTest, FirstCallCreatesTheDefaultGeneratorWithOnePause) {
  EXPECT_EQ(slot_.peek(), nullptr);
  clock_.then({kNow, kNow});  // the base-time rule, then the identifier
  EXPECT_EQ(slot_.next_id(), kTick * 4096 + 69);
  ASSERT_NE(slot_.peek(), nullptr);
  const auto& s = slot_.peek()->worker.state();
  EXPECT_EQ(s.base_time, kDefaultBaseTime);
  EXPECT_EQ(s.worker_id, 1u);
  EXPECT_EQ(s.max_seq_number, 63u);
  EXPECT_EQ(s.min_seq_number, 5u);
  EXPECT_EQ(s.max_drift_ticks, 2000u);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>{kPause});
  EXPECT_EQ(slot_.peek()->references.load(), 1u);
}

TEST_F(GeneratorSlotTest, FirstCallThatReconfiguresPausesTwice) {
  clock_.hold_at(kNow);
  slot_.set_worker_id(9);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{kPause, kPause}));
  EXPECT_EQ(slot_.peek()->worker.state().worker_id, 9u);
}

TEST_F(GeneratorSlotTest, FailedCreationLeavesTheSlotEmptyAndIsTriedAgain) {
  clock_.then({kDefaultBaseTime - 1, kDefaultBaseTime - 1});
  EXPECT_EQ(failure_of([&] { slot_.next_id(); }), "BaseTime error.");
  EXPECT_EQ(failure_of([&] { slot_.set_worker_id(3); }), "BaseTime error.");
  EXPECT_EQ(slot_.peek(), nullptr);
  EXPECT_TRUE(clock_.sleeps().empty());
  // The clock has passed the base time: the next call creates the generator,
  // and nothing of the failed attempts poisoned it.
  clock_.then({kNow, kNow});
  EXPECT_EQ(slot_.next_id(), kTick * 4096 + 69);
  EXPECT_FALSE(slot_.peek()->poisoned);
}

TEST_F(GeneratorSlotTest, RejectedRecordPoisonsTheGeneratorForGood) {
  clock_.hold_at(kNow);
  slot_.set_worker_id(63);
  const auto accepted = slot_.peek()->worker.state();
  EXPECT_EQ(failure_of([&] { slot_.set_worker_id(64); }), "WorkerId error. (range:[0, 63 ]");
  EXPECT_TRUE(slot_.peek()->poisoned);
  EXPECT_EQ(slot_.peek()->worker.state(), accepted);
  EXPECT_EQ(clock_.sleeps().size(), 2u);  // creation and the accepted record only
  const int reads = clock_.reads();
  EXPECT_EQ(failure_of([&] { slot_.next_id(); }), kUnusableMessage);
  EXPECT_EQ(failure_of([&] { slot_.set_options(6, 6); }), kUnusableMessage);
  EXPECT_EQ(failure_of([&] { slot_.set_worker_id(1); }), kUnusableMessage);
  EXPECT_EQ(clock_.reads(), reads);  // the worker was not touched
  EXPECT_EQ(slot_.peek()->references.load(), 1u);
}

TEST_F(GeneratorSlotTest, ClockFailureWhileDrawingPoisonsTheGenerator) {
  clock_.then({kNow, kNow, kClockFailure});
  slot_.next_id();
  EXPECT_EQ(failure_of([&] { slot_.next_id(); }), kClockBeforeEpochMessage);
  EXPECT_EQ(failure_of([&] { slot_.next_id(); }), kUnusableMessage);
}

// The base-time rule of a reconfiguration reads the clock; a clock before
// 1970 there fails the call under the lock, with the clock's report, and
// leaves the generator unusable.
TEST_F(GeneratorSlotTest, ClockFailureWhileReconfiguringPoisonsTheGenerator) {
  clock_.then({kNow, kNow});
  slot_.next_id();
  const auto before = slot_.peek()->worker.state();
  clock_.then({kClockFailure});
  EXPECT_EQ(failure_of([&] { slot_.set_worker_id(3); }), kClockBeforeEpochMessage);
  EXPECT_TRUE(slot_.peek()->poisoned);
  EXPECT_EQ(slot_.peek()->worker.state(), before);
  EXPECT_EQ(clock_.sleeps().size(), 1u);  // the creation's pause only
  EXPECT_EQ(failure_of([&] { slot_.next_id(); }), kUnusableMessage);
  EXPECT_EQ(failure_of([&] { slot_.set_worker_id(3); }), kUnusableMessage);
}

// A clock past the last tick of the layout (2^41 - 1 ms after the base time
// for bits that sum to 22) fails the call but poisons nothing: the generator
// goes on once the clock reads within range again.
TEST_F(GeneratorSlotTest, ClockPastTheLastTickFailsOnlyThatCall) {
  constexpr std::int64_t kLastTick = (std::int64_t{1} << 41) - 1;
  clock_.then({kNow, kNow});  // the base-time rules of creation and SetOptions
  slot_.set_options(1, 21);
  clock_.then({kDefaultBaseTime + kLastTick + 1});
  EXPECT_NE(failure_of([&] { slot_.next_id(); }), "");
  EXPECT_FALSE(slot_.peek()->poisoned);
  clock_.then({kDefaultBaseTime + kLastTick});
  EXPECT_EQ(slot_.next_id(), (kLastTick << 22) + (1 << 21) + 5);
}

TEST_F(GeneratorSlotTest, RecordsDoNotCombine) {
  clock_.hold_at(kNow);
  slot_.set_worker_id(7);
  slot_.set_options(10, 10);
  EXPECT_EQ(slot_.peek()->worker.state().worker_id, 1u);
  EXPECT_EQ(slot_.peek()->worker.state().tick_shift, 20);
  slot_.set_worker_id(7);
  EXPECT_EQ(slot_.peek()->worker.state().worker_id, 7u);
  EXPECT_EQ(slot_.peek()->worker.state().workerid_bitlength, 6);
  EXPECT_EQ(slot_.peek()->worker.state().seq_bitlength, 6);
}

TEST_F(GeneratorSlotTest, ReconfigurationGoesOnAfterTheLastTick) {
  clock_.then({kNow, kNow, kNow});
  slot_.next_id();
  slot_.next_id();  // next_seq 7 on kTick
  clock_.then({kNow});
  slot_.set_options(10, 10);
  // Same millisecond: the last tick counts as used up, so the id goes onto
  // the next tick at the new minimum, under the new layout.
  clock_.then({kNow});
  EXPECT_EQ(slot_.next_id(), ((kTick + 1) << 20) + (1 << 10) + 5);
}

// Tests that run several threads; the suite name marks them for the
// concurrency runs.
class GeneratorSlotThreads : public GeneratorSlotTest {};

TEST_F(GeneratorSlotThreads, ConcurrentFirstCallersShareOneCreation) {
  clock_.hold_at(kNow);
  // Hold the creation's pause open long enough for every thread to arrive
  // while it is under way.
  clock_.on_sleep([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  constexpr int kThreads = 8;
  std::vector<std::int64_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { ids[i] = slot_.next_id(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clock_.sleeps().size(), 1u);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(slot_.peek()->references.load(), 1u);
}

// A NextId that arrives while SetWorkerId pauses waits for the pause to end,
// and then draws with the new worker id.
TEST_F(GeneratorSlotThreads, NextIdWaitsOutTheReconfigurationPause) {
  clock_.hold_at(kNow);
  slot_.next_id();  // creation, with its pause, before the pause is held open
  std::promise<void> paused;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  clock_.on_sleep([&paused, released] {
    paused.set_value();
    released.wait();
  });
  std::thread reconfigure([this] { slot_.set_worker_id(9); });
  const bool pausing =
      paused.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::future<std::int64_t> drawn;
  if (pausing) drawn = std::async(std::launch::async, [this] { return slot_.next_id(); });
  const bool returned_early =
      pausing && drawn.wait_for(std::chrono::milliseconds(200)) != std::future_status::timeout;
  release.set_value();
  reconfigure.join();
  ASSERT_TRUE(pausing) << "SetWorkerId took no pause";
  EXPECT_FALSE(returned_early) << "NextId returned during the pause";
  const std::int64_t id = drawn.get();
  EXPECT_EQ((id >> 6) & 63, 9) << id;
  // A reconfiguration leaves the last tick used up: the id is on the next.
  EXPECT_EQ(id >> 12, kTick + 1);
}

// A slot destroyed while a call is under way (here a reconfiguration that
// pauses) waits for the call to give back its reference before it destroys
// the worker and the lock: the count holds one reference for the slot and
// one for each call in progress.
TEST(GeneratorSlotDestructionThreads, WaitsForTheCallUnderWay) {
  ScriptedClock clock;
  clock.hold_at(kNow);
  std::optional<Slot> slot(std::in_place, clock);
  slot->next_id();  // creation, with its pause, before the pause is held open
  std::promise<void> paused;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  clock.on_sleep([&paused, released] {
    paused.set_value();
    released.wait();
  });
  std::thread call([&slot] { slot->set_worker_id(9); });
  const bool pausing =
      paused.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const std::uint64_t references = slot->peek()->references.load();
  std::atomic<bool> destroyed{false};
  std::thread destroyer;
  if (pausing) {
    destroyer = std::thread([&slot, &destroyed] {
      slot.reset();
      destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const bool destroyed_during_the_call = destroyed.load();
  release.set_value();
  call.join();
  if (destroyer.joinable()) destroyer.join();
  ASSERT_TRUE(pausing) << "SetWorkerId took no pause";
  EXPECT_EQ(references, 2u);
  EXPECT_FALSE(destroyed_during_the_call) << "the slot was destroyed under a call";
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace nuvgen
