/*
 * Tests the rules for a LibraryOptions record at two levels. A table of edited records goes
 * straight through library_rules::check, each row giving the expected message, empty for a pass,
 * and the expected number of clock readings. The later tests hand records to a SnowWorkerM1,
 * through its constructor or set_options, and look at the state it then holds. Time comes from a
 * ScriptedClock held at kNow, which also records the sleeps, so a pause shows up as an entry in
 * sleeps().
 */
#include "nuvgen/core/library_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/gen/nuv_id_helper.h"
#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::ScriptedClock;
using testing::ScriptedLibraryPolicy;

// The base-time rows are set relative to this instant: a base time equal to it passes and one a
// millisecond later fails.
constexpr std::int64_t kNow = 1700000000000;

// The record the library creates its generator with.
LibraryOptions valid_record() { return first_use_record(); }

using RuleCase = testing::RuleCase<LibraryOptions>;

// Messages are written here as a user sees them, the full-width colon included.
const RuleCase kRuleCases[] = {
    {"default record passes", [](LibraryOptions&) {}, "", 1},
    {"base time 0 passes without reading the clock", [](LibraryOptions& o) { o.base_time = 0; }, "",
     0},
    {"base time below the earliest fails before the clock is read",
     [](LibraryOptions& o) { o.base_time = 631123199999; }, "BaseTime error.", 0},
    {"earliest base time passes", [](LibraryOptions& o) { o.base_time = 631123200000; }, "", 1},
    {"base time equal to now passes", [](LibraryOptions& o) { o.base_time = kNow; }, "", 1},
    {"base time a millisecond ahead fails", [](LibraryOptions& o) { o.base_time = kNow + 1; },
     "BaseTime error.", 1},
    {"base time is reported before every later rule",
     [](LibraryOptions& o) {
       // Three rules are broken at once here, and only the base-time message may come back.
       o.base_time = kNow + 1;
       o.workerid_bitlength = 0;
       o.seq_bitlength = 0;
     },
     "BaseTime error.", 1},
    {"worker id bit length 0 fails whatever follows",
     [](LibraryOptions& o) {
       // The fields after this one break further rules: 0 + 40 is over the budget of 22, 1000 is
       // too large a worker id, and 0 is below the least min sequence of 5.
       o.workerid_bitlength = 0;
       o.seq_bitlength = 40;
       o.worker_id = 1000;
       o.min_seq_number = 0;
     },
     "WorkerIdBitLength error.(range:[1, 21])", 1},
    {"bit budget uses the full sum, not 8-bit arithmetic",
     [](LibraryOptions& o) {
       // 250 + 10 is 260, which would wrap to 4 in eight bits and slip under the limit of 22. The
       // budget message is also the one expected for a worker length far above 21.
       o.workerid_bitlength = 250;
       o.seq_bitlength = 10;
     },
     "error：WorkerIdBitLength + SeqBitLength <= 22", 1},
    {"bit budget of 23 fails",
     [](LibraryOptions& o) {
       o.workerid_bitlength = 12;
       o.seq_bitlength = 11;
     },
     "error：WorkerIdBitLength + SeqBitLength <= 22", 1},
    {"bit budget of 22 passes",
     [](LibraryOptions& o) {
       // 16 + 6 is exactly 22, so the limit is inclusive.
       o.workerid_bitlength = 16;
       o.seq_bitlength = 6;
     },
     "", 1},
    {"sum of 22 with one sequence bit fails on the sequence bits",
     [](LibraryOptions& o) {
       // 21 + 1 is 22, which meets the budget, and 5 fits in 21 bits, so the check gets as far as
       // the sequence bits.
       o.workerid_bitlength = 21;
       o.seq_bitlength = 1;
       o.worker_id = 5;
     },
     "SeqBitLength error. (range:[2, 21])", 1},
    {"largest worker id passes", [](LibraryOptions& o) { o.worker_id = 63; }, "", 1},
    {"worker id above the limit fails with the limit", [](LibraryOptions& o) { o.worker_id = 64; },
     "WorkerId error. (range:[0, 63 ]", 1},
    {"worker id is checked before the sequence bits",
     [](LibraryOptions& o) {
       o.worker_id = 100;
       o.seq_bitlength = 0;
     },
     "WorkerId error. (range:[0, 63 ]", 1},
    {"worker id limit follows the bit length",
     [](LibraryOptions& o) {
       // Ten bits hold ids up to 2^10 - 1 = 1023, so 1024 is the first one refused, and the
       // message carries the new limit.
       o.workerid_bitlength = 10;
       o.worker_id = 1024;
     },
     "WorkerId error. (range:[0, 1023 ]", 1},
    {"sequence bits 0 fail", [](LibraryOptions& o) { o.seq_bitlength = 0; },
     "SeqBitLength error. (range:[2, 21])", 1},
    {"sequence bits 21 pass",
     [](LibraryOptions& o) {
       // One worker bit leaves 1 as the largest id, and 1 + 21 just meets the budget of 22.
       o.workerid_bitlength = 1;
       o.worker_id = 1;
       o.seq_bitlength = 21;
     },
     "", 1},
    {"largest max sequence passes", [](LibraryOptions& o) { o.max_seq_number = 63; }, "", 1},
    {"max sequence above the limit fails", [](LibraryOptions& o) { o.max_seq_number = 64; },
     "MaxSeqNumber error. (range:[1, 63]", 1},
    {"min sequence 4 fails", [](LibraryOptions& o) { o.min_seq_number = 4; },
     "MinSeqNumber error. (range:[5, 63]", 1},
    {"min sequence 63 passes", [](LibraryOptions& o) { o.min_seq_number = 63; }, "", 1},
    {"min sequence above the limit fails", [](LibraryOptions& o) { o.min_seq_number = 64; },
     "MinSeqNumber error. (range:[5, 63]", 1},
    {"min sequence above a set max sequence passes",
     [](LibraryOptions& o) {
       // Each value is inside its own range; the two are not compared with each other.
       o.min_seq_number = 20;
       o.max_seq_number = 10;
     },
     "", 1},
    {"two sequence bits always fail on the min sequence",
     [](LibraryOptions& o) { o.seq_bitlength = 2; }, "MinSeqNumber error. (range:[5, 3]", 1},
    {"max drift 0 and any method pass",
     [](LibraryOptions& o) {
       o.max_drift_ticks = 0;
       o.method = 255;
     },
     "", 1},
};

TEST(LibraryRules, FirstBrokenRuleWins) {
  testing::ExpectRuleTable<LibraryOptions>(kRuleCases, valid_record(), kNow,
                                           [](const LibraryOptions& options, ScriptedClock& clock) {
                                             return library_rules::check(options, clock);
                                           });
}

// The default record without the pause, to build workers from.
LibraryOptions record_without_pause() {
  // Building a worker from this record adds no entry to the clock's sleeps, so the tests count
  // only the pauses of their own set_options calls.
  LibraryOptions options = valid_record();
  options.method = 0;
  return options;
}

// set_options applies the defaults and pauses only for method 1.
class SetOptionsTest : public ::testing::Test {
 protected:
  static ScriptedClock clock_at_now() {
    ScriptedClock clock;
    clock.hold_at(kNow);
    return clock;
  }

  ScriptedClock clock_ = clock_at_now();  // before the worker reads it
  // Members are initialised in declaration order, so this must stay below clock_, which has to be
  // holding kNow when the constructor checks the record.
  SnowWorkerM1<ScriptedLibraryPolicy> worker_{record_without_pause(), clock_};
};

TEST_F(SetOptionsTest, ResolvesDefaults) {
  LibraryOptions options = valid_record();
  // Zero asks for the default: the base time becomes kDefaultBaseTime and the drift limit, zeroed
  // next, becomes 2000.
  options.base_time = 0;
  options.max_drift_ticks = 0;
  options.worker_id = 9;
  options.min_seq_number = 7;
  worker_.set_options(options);
  const auto& s = worker_.state();
  EXPECT_EQ(s.base_time, kDefaultBaseTime);
  EXPECT_EQ(s.worker_id, 9u);
  EXPECT_EQ(s.workerid_bitlength, 6);
  EXPECT_EQ(s.seq_bitlength, 6);
  EXPECT_EQ(s.max_seq_number, 63u);
  EXPECT_EQ(s.min_seq_number, 7u);
  EXPECT_EQ(s.max_drift_ticks, 2000u);
  // The shift is the sum of the two bit lengths, 6 + 6.
  EXPECT_EQ(s.tick_shift, 12);
  EXPECT_EQ(s.next_seq, 64u);  // above the maximum: the last tick counts as used up
}

TEST_F(SetOptionsTest, KeepsExplicitValues) {
  LibraryOptions options = valid_record();
  options.base_time = 1600000000000;
  options.workerid_bitlength = 10;
  options.seq_bitlength = 10;
  // Ten sequence bits allow up to 1023, so 1000 is valid and must not be replaced by that limit.
  options.max_seq_number = 1000;
  options.max_drift_ticks = 3;
  worker_.set_options(options);
  const auto& s = worker_.state();
  EXPECT_EQ(s.base_time, 1600000000000);
  EXPECT_EQ(s.max_seq_number, 1000u);
  EXPECT_EQ(s.max_drift_ticks, 3u);
  EXPECT_EQ(s.tick_shift, 20);
}

TEST_F(SetOptionsTest, PausesHalfASecondOnlyForMethodOne) {
  const struct {
    std::uint8_t method;
    std::size_t pauses;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {255, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    // A new clock and worker for each case keep one method's pause out of the next one's count.
    ScriptedClock clock;
    clock.hold_at(kNow);
    SnowWorkerM1<ScriptedLibraryPolicy> worker(record_without_pause(), clock);
    LibraryOptions options = valid_record();
    options.method = c.method;
    worker.set_options(options);
    // This has to be an ASSERT, since the index below needs an entry to exist.
    ASSERT_EQ(clock.sleeps().size(), c.pauses);
    if (c.pauses == 1) {
      EXPECT_EQ(clock.sleeps()[0], std::chrono::milliseconds(500));
    }
  }
}

// Construction is configuration: the record is checked and applied as
// set_options does, pause included, and a broken rule leaves no worker.
TEST(SnowWorkerM1Construction, ConfiguresFromTheRecordOrThrows) {
  ScriptedClock clock;
  clock.hold_at(kNow);
  LibraryOptions options = valid_record();
  options.worker_id = 9;
  const SnowWorkerM1<ScriptedLibraryPolicy> worker(options, clock);
  EXPECT_EQ(worker.state().base_time, kDefaultBaseTime);
  EXPECT_EQ(worker.state().worker_id, 9u);
  EXPECT_EQ(worker.state().max_seq_number, 63u);
  EXPECT_EQ(worker.state().last_tick, 0);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500)});
  // One past the six-bit limit of 63. The sleep count stays at 1 afterwards because the rule fails
  // before the pause is taken.
  options.worker_id = 64;
  EXPECT_THROW(SnowWorkerM1<ScriptedLibraryPolicy>(options, clock), CallFailure);
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(SetOptionsTest, RejectedRecordChangesNothingAndTakesNoPause) {
  worker_.set_options(valid_record());
  const auto before = worker_.state();
  LibraryOptions options = valid_record();
  options.worker_id = 5;
  // Four bits allow ids up to 15, so 5 passes and the min sequence is the first rule broken.
  options.workerid_bitlength = 4;
  options.min_seq_number = 4;  // fails after the worker-id and bit-length rules passed
  try {
    worker_.set_options(options);
    FAIL() << "the record was accepted";
  } catch (const CallFailure& error) {
    EXPECT_STREQ(error.what(), "MinSeqNumber error. (range:[5, 63]");
  }
  // Comparing the whole state catches a partial update: fields stored while the rules were still
  // being checked would show up as worker id 5 or bit length 4.
  EXPECT_EQ(worker_.state(), before);
  EXPECT_EQ(clock_.sleeps().size(), 1u);  // only the accepted record paused
}

}  // namespace
}  // namespace nuvgen
