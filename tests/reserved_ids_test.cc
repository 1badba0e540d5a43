#include "nuvgen/core/reserved_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nuvgen/core/worker_state.h"

namespace nuvgen {
namespace {

using State = WorkerState<std::uint32_t>;

std::vector<IdRange> reserved_of(const State& state) {
  return {state.reserved.begin(), state.reserved.begin() + state.reserved_count};
}

// Ranges that meet or touch become one; more ranges than fit merge the two
// closest; either way no value that was reserved stops being reserved.
TEST(ReservedIds, RangesJoinAndTheClosestMergeWhenFull) {
  const struct {
    const char* name;
    std::vector<IdRange> added;
    std::vector<IdRange> expected;
  } cases[] = {
      {"one range", {{10, 19}}, {{10, 19}}},
      {"apart, kept in order", {{30, 39}, {10, 19}}, {{10, 19}, {30, 39}}},
      {"touching ranges join", {{10, 19}, {20, 29}}, {{10, 29}}},
      {"a range over two joins them", {{10, 19}, {30, 39}, {15, 35}}, {{10, 39}}},
      {"inside another changes nothing", {{10, 39}, {20, 25}}, {{10, 39}}},
      {"a ninth range merges the closest two",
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
        {700, 759}}},
      {"the closest pair may be the first",
       {{0, 9},
        {12, 19},
        {200, 209},
        {300, 309},
        {400, 409},
        {500, 509},
        {600, 609},
        {700, 709},
        {800, 809}},
       {{0, 19},
        {200, 209},
        {300, 309},
        {400, 409},
        {500, 509},
        {600, 609},
        {700, 709},
        {800, 809}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    for (const IdRange& range : c.added) reserved_ids::reserve(state, range);
    EXPECT_EQ(reserved_of(state), c.expected);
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

}  // namespace
}  // namespace nuvgen
