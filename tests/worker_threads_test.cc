// idgen_bench's workers take a lock of their own over every next_id: callers
// on several threads are served one at a time and never share an identifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "nuvgen/contract/i_snow_worker.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/core/snow_worker_m2.h"
#include "scripted_clock.h"

namespace nuvgen {
namespace {

using testing::ScriptedBenchPolicy;
using testing::ScriptedClock;

constexpr std::int64_t kTick = 5000;
constexpr int kThreads = 4;
constexpr int kPerThread = 20000;

// Worker id 1 in one bit above 21 sequence bits: one tick holds every
// identifier the threads draw, so the clock never has to move.
WorkerState<std::uint16_t> one_tick_state() {
  BenchOptions options;
  options.base_time = kDefaultBaseTime;
  options.worker_id = 1;
  options.workerid_bitlength = 1;
  options.seq_bitlength = 21;
  options.max_drift_ticks = 2000;
  return make_sf_m1_state(options);
}

template <typename Worker>
std::unique_ptr<ISnowWorker> make_worker(ScriptedClock clock) {
  return std::make_unique<SnowWorkerOf<Worker>>(one_tick_state(), std::move(clock));
}

TEST(BenchWorkerThreads, ConcurrentCallersGetEverySequenceValueOnce) {
  const struct {
    const char* name;
    std::unique_ptr<ISnowWorker> (*make)(ScriptedClock);
  } cases[] = {
      {"drift-tolerant worker", make_worker<SnowWorkerM1<ScriptedBenchPolicy>>},
      {"classic worker", make_worker<SnowWorkerM2<ScriptedBenchPolicy>>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    clock.hold_at(kDefaultBaseTime + kTick);
    const std::unique_ptr<ISnowWorker> worker = c.make(clock);
    std::vector<std::vector<std::int64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&worker, &drawn, t] {
        for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(worker->next_id());
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::int64_t> all;
    for (const auto& ids : drawn) {
      EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<std::int64_t>()) ==
                  ids.end())
          << "a thread's identifiers do not strictly increase";
      all.insert(all.end(), ids.begin(), ids.end());
    }
    // Sequence values 0 .. N-1 on the one tick, each exactly once.
    std::sort(all.begin(), all.end());
    std::vector<std::int64_t> expected;
    for (std::int64_t seq = 0; seq < kThreads * kPerThread; ++seq) {
      expected.push_back((kTick << 22) | (1 << 21) | seq);
    }
    EXPECT_TRUE(all == expected) << "identifiers were repeated or skipped";
  }
}

}  // namespace
}  // namespace nuvgen
