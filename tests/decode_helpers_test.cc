// The header's decoding helpers, on ids that the library's own worker issues
// under several layouts on a scripted clock, ordinary and rollback ids alike,
// and their layout check against the library's rule set.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "nuvgen/core/library_rules.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/gen/nuv_id_helper.h"
#include "scripted_clock.h"
#include "tickmint.h"

namespace nuvgen {
namespace {

using testing::ScriptedClock;
using Worker = SnowWorkerM1<testing::ScriptedLibraryPolicy>;

constexpr std::int64_t kNow = 1797811019486;  // 2026-12-20T23:56:59.486Z

static_assert(TICKMINT_BASE_TIME_MS == kDefaultBaseTime);
static_assert(TICKMINT_MIN_SEQ_NUMBER == kLibraryMinSeqNumber);
static_assert(TICKMINT_DEFAULT_WORKERID_BITLENGTH == first_use_record().workerid_bitlength);
static_assert(TICKMINT_DEFAULT_SEQ_BITLENGTH == first_use_record().seq_bitlength);

TEST(DecodeHelpers, LayoutIsValidExactlyWhenTheLibraryAcceptsTheLayout) {
  ScriptedClock clock;
  clock.hold_at(kNow);
  for (int w = 0; w <= 255; ++w) {
    for (int s = 0; s <= 255; ++s) {
      const auto workerid_bitlength = static_cast<std::uint8_t>(w);
      const auto seq_bitlength = static_cast<std::uint8_t>(s);
      const bool accepted =
          !library_rules::check(set_options_record(workerid_bitlength, seq_bitlength), clock);
      ASSERT_EQ(tickmint_layout_is_valid(workerid_bitlength, seq_bitlength) != 0, accepted)
          << w << "+" << s;
    }
  }
}

struct Issued {
  std::int64_t tick;
  std::uint32_t worker_id;
  std::uint32_t sequence;
  bool rollback;
};

struct LayoutCase {
  const char* name;
  std::uint8_t workerid_bitlength;
  std::uint8_t seq_bitlength;
  std::uint32_t worker_id;
};

class DecodeIssuedIds : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override {
    const LayoutCase& c = GetParam();
    clock_.then({kNow});  // the base-time rule reads the clock
    worker_.emplace(library_record(c.worker_id, c.workerid_bitlength, c.seq_bitlength), clock_);
  }

  // Draws one id with the clock at `tick` and checks every field decoded.
  void expect_issued(std::int64_t tick, const Issued& expected) {
    const LayoutCase& c = GetParam();
    clock_.then({kDefaultBaseTime + tick});
    const std::int64_t id = worker_->next_id();
    const std::uint8_t w = c.workerid_bitlength;
    const std::uint8_t s = c.seq_bitlength;
    EXPECT_EQ(tickmint_id_tick(id, w, s), expected.tick) << id;
    EXPECT_EQ(tickmint_id_unix_ms(id, w, s), kDefaultBaseTime + expected.tick) << id;
    EXPECT_EQ(tickmint_id_worker_id(id, w, s), expected.worker_id) << id;
    EXPECT_EQ(tickmint_id_sequence(id, w, s), expected.sequence) << id;
    EXPECT_EQ(tickmint_id_is_rollback(id, w, s) != 0, expected.rollback) << id;
  }

  ScriptedClock clock_;
  std::optional<Worker> worker_;
};

// A tick's ids up to its last sequence value, the next tick, then a clock
// set back: rollback ids on the ticks below, in slot 1, then in slot 2 after
// the clock has caught up and gone back again.
TEST_P(DecodeIssuedIds, GivesTheFieldsTheWorkerPutIn) {
  const LayoutCase& c = GetParam();
  const std::uint32_t worker = c.worker_id;
  const std::uint32_t max_seq = (1u << c.seq_bitlength) - 1;
  const std::int64_t tick = kNow - kDefaultBaseTime;
  expect_issued(tick, {tick, worker, 5, false});
  expect_issued(tick, {tick, worker, 6, false});
  // Jump to the last sequence value of a later tick by letting a drift-free
  // tick pass; small sequences are filled one by one.
  const std::uint32_t filled = max_seq < 64 ? max_seq : 7;
  for (std::uint32_t seq = 7; seq <= filled; ++seq) expect_issued(tick, {tick, worker, seq, false});
  expect_issued(tick + 1, {tick + 1, worker, 5, false});
  expect_issued(tick - 100, {tick, worker, 1, true});
  expect_issued(tick - 100, {tick - 1, worker, 1, true});
  expect_issued(tick + 2, {tick + 2, worker, 5, false});
  expect_issued(tick, {tick + 1, worker, 2, true});
}

INSTANTIATE_TEST_SUITE_P(Layouts, DecodeIssuedIds,
                         ::testing::Values(LayoutCase{"Default_worker0", 6, 6, 0},
                                           LayoutCase{"Default_worker63", 6, 6, 63},
                                           LayoutCase{"W10_S10_worker1023", 10, 10, 1023},
                                           LayoutCase{"W1_S21_worker1", 1, 21, 1},
                                           LayoutCase{"W19_S3_largestWorker", 19, 3,
                                                      (1u << 19) - 1},
                                           LayoutCase{"W1_S3_smallest", 1, 3, 1},
                                           LayoutCase{"W16_S6_worker40000", 16, 6, 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvgen
