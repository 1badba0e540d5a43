#include "nuvgen/core/reserved_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "nuvgen/core/worker_state.h"

namespace nuvgen {
namespace {

using State = WorkerState<std::uint32_t>;

// Ranges that meet or touch become one; ranges apart stay apart, however
// many there are, so no value that was reserved stops being reserved and no
// value that was not becomes reserved.
TEST(ReservedIds, RangesJoinOnlyWhereTheyMeetOrTouch) {
  const struct {
    const char* name;
    std::vector<IdRange> added;
    std::vector<IdRange> expected;
  } cases[] = {
      {"one range", {{10, 19}}, {{10, 19}}},
      {"apart, kept in order", {{30, 39}, {10, 19}}, {{10, 19}, {30, 39}}},
      {"touching ranges join", {{10, 19}, {20, 29}}, {{10, 29}}},
      {"a range ending one below another joins it", {{20, 29}, {10, 19}}, {{10, 29}}},
      // Ranges one value apart stay apart, whichever comes first. Through the
      // worker no such gap arises: every range is made of whole blocks, which
      // start at a multiple of 2^s and end one below one, with s at least 4,
      // so the gaps between ranges are 0 or at least 16 values wide.
      {"one value apart, the higher added last", {{0, 9}, {11, 20}}, {{0, 9}, {11, 20}}},
      {"one value apart, the lower added last", {{11, 20}, {0, 9}}, {{0, 9}, {11, 20}}},
      {"a range over two joins them", {{10, 19}, {30, 39}, {15, 35}}, {{10, 39}}},
      {"inside another changes nothing", {{10, 39}, {20, 25}}, {{10, 39}}},
      {"a ninth range stays apart from the closest",
       {{0, 9},
        {100, 109},
        {200, 209},
        {300, 309},
        {400, 409},
        {500, 509},
        {600, 609},
        {700, 709},
        {750, 759}},
       {{0, 9},
        {100, 109},
        {200, 209},
        {300, 309},
        {400, 409},
        {500, 509},
        {600, 609},
        {700, 709},
        {750, 759}}},
      {"nine ranges, the closest pair first",
       {{0, 9},
        {12, 19},
        {200, 209},
        {300, 309},
        {400, 409},
        {500, 509},
        {600, 609},
        {700, 709},
        {800, 809}},
       {{0, 9},
        {12, 19},
        {200, 209},
        {300, 309},
        {400, 409},
        {500, 509},
        {600, 609},
        {700, 709},
        {800, 809}}},
      {"a range over many joins them all",
       {{0, 9}, {20, 29}, {40, 49}, {60, 69}, {80, 89}, {100, 109}, {15, 85}},
       {{0, 9}, {15, 89}, {100, 109}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    for (const IdRange& range : c.added) reserved_ids::reserve(state, range);
    EXPECT_EQ(state.reserved, c.expected);
  }
}

// A thousand ranges apart, added in a scrambled order, all stay as they were.
TEST(ReservedIds, AThousandRangesApartAllStay) {
  constexpr std::uint64_t kCount = 1000;
  State state;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const std::uint64_t k = (i * 389) % kCount;  // 389 is prime to 1000
    reserved_ids::reserve(state, {k * 100, k * 100 + 9});
  }
  ASSERT_EQ(state.reserved.size(), kCount);
  for (std::uint64_t k = 0; k < kCount; ++k) {
    EXPECT_EQ(state.reserved[k], (IdRange{k * 100, k * 100 + 9}));
  }
}

// With a tick shift of 4 the ticks 10 and 11 hold the values 160..191.
TEST(ReservedIds, TicksMoveUpOrDownPastEveryRangeTheirBlockMeets) {
  State state;
  state.tick_shift = 4;
  reserved_ids::reserve(state, {165, 170});  // inside tick 10
  reserved_ids::reserve(state, {176, 200});  // ticks 11 to 12
  reserved_ids::reserve(state, {400, 400});  // tick 25
  const struct {
    std::int64_t tick;
    std::int64_t up;
    std::int64_t down;
  } cases[] = {
      {9, 9, 9}, {10, 13, 9}, {12, 13, 9}, {13, 13, 13}, {25, 26, 24}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    EXPECT_EQ(reserved_ids::first_clear_tick_from(state, c.tick), c.up);
    EXPECT_EQ(reserved_ids::last_clear_tick_from(state, c.tick), c.down);
  }
}

// Two ranges may lie in one tick's block: with a tick shift of 4, ranges on
// the ticks 6 to 9, within tick 10, and on the ticks 10 to 12. A search
// passes every range whose ticks it meets, in either direction.
TEST(ReservedIds, SearchesPassRangesThatShareATick) {
  State state;
  state.tick_shift = 4;
  reserved_ids::reserve(state, {100, 150});  // ticks 6 to 9
  reserved_ids::reserve(state, {161, 162});  // within tick 10
  reserved_ids::reserve(state, {170, 200});  // ticks 10 to 12
  EXPECT_EQ(reserved_ids::first_clear_tick_from(state, 7), 13);
  EXPECT_EQ(reserved_ids::last_clear_tick_from(state, 11), 5);
  EXPECT_EQ(reserved_ids::last_clear_tick_from(state, 13), 13);
}

// The span of clear ticks around a clear tick reaches up to the ticks of the
// next range, or the layout's last tick, and down to those of the range below.
TEST(ReservedIds, ClearSpanEndsAtTheNeighbouringRangesOrTheLastTick) {
  State state;
  state.tick_shift = 4;
  reserved_ids::reserve(state, {165, 170});  // tick 10
  reserved_ids::reserve(state, {400, 400});  // tick 25
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t tick;
    std::int64_t low;
    std::int64_t high;
  } cases[] = {
      {-5, kLowest, 9},
      {3, kLowest, 9},
      {11, 11, 24},
      {26, 26, reserved_ids::top_tick(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    const reserved_ids::TickSpan span = reserved_ids::clear_span_around(state, c.tick);
    EXPECT_EQ(span.low, c.low);
    EXPECT_EQ(span.high, c.high);
  }
}

// A change of layout reserves the blocks of the ticks of its footprint that
// meet no range reserved before, since the layout issued nothing on the
// others; their blocks would reach values that nobody issued. With a tick
// shift of 4, ranges of an earlier layout lie inside the blocks of the even
// ticks 10 to 20, and the layout's ordinary ticks span 5 to 30: 20 clear
// ticks in seven runs, more runs than a footprint has spans. The room made
// beforehand holds them all, so reserving allocates nothing. Caught: a
// footprint reserved as whole spans (the ticks 5 to 30, 80..495), or room
// for one range per span only.
TEST(ReservedIds, AFootprintReservesOnlyItsClearTicksInTheRoomMadeForThem) {
  State state;
  state.tick_shift = 4;
  for (std::uint64_t tick = 10; tick <= 20; tick += 2) {
    reserved_ids::reserve(state, {tick * 16 + 3, tick * 16 + 5});
  }
  state.layout_first_tick = 5;
  state.last_tick = 30;
  reserved_ids::make_room(state);
  const IdRange* const room = state.reserved.data();
  const std::size_t capacity = state.reserved.capacity();
  reserved_ids::reserve_footprint(state);
  EXPECT_EQ(state.reserved, (std::vector<IdRange>{{80, 159},
                                                  {163, 165},
                                                  {176, 191},
                                                  {195, 197},
                                                  {208, 223},
                                                  {227, 229},
                                                  {240, 255},
                                                  {259, 261},
                                                  {272, 287},
                                                  {291, 293},
                                                  {304, 319},
                                                  {323, 325},
                                                  {336, 495}}));
  EXPECT_EQ(state.reserved.data(), room);
  EXPECT_EQ(state.reserved.capacity(), capacity);
}

}  // namespace
}  // namespace nuvgen
