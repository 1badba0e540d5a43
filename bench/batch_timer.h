// One round of idgen_bench's loop: a timed batch of identifiers, its line and
// the pause after it. The clock, the generator, where the line goes and how
// the pause is taken are parameters, so tests run a round on a scripted
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "nuvgen/core/line_writer.h"

namespace nuvgen::bench {

inline constexpr std::uint64_t kBatchSize = 50000;
inline constexpr std::chrono::seconds kPauseAfterBatch{1};
// "漂移，总共：": drift, in total.
inline constexpr std::string_view kBatchLabel =
    "\xE6\xBC\x82\xE7\xA7\xBB\xEF\xBC\x8C\xE6\x80\xBB\xE5\x85\xB1\xEF\xBC\x9A";
// The full-width comma before the elapsed time.
inline constexpr std::string_view kElapsedSeparator = "\xEF\xBC\x8C";

using BatchLine = LineBuffer<128>;

// Elapsed milliseconds of one batch; only the calls lie between the two
// readings. A clock that went back wraps, since the difference is taken as
// unsigned.
template <typename Generator, typename Clock>
std::uint64_t time_batch(Generator& generator, Clock& clock) {
  const std::int64_t start = clock.now_ms();
  for (std::uint64_t i = 0; i < kBatchSize; ++i) generator.new_long();
  const std::int64_t end = clock.now_ms();
  return static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
}

inline BatchLine batch_line(std::uint64_t elapsed_ms) {
  BatchLine line;
  line << kBatchLabel << kBatchSize << kElapsedSeparator << elapsed_ms << " ms\n";
  return line;
}

// Times one batch, hands its line to `print` and then pauses with `sleep`,
// both outside the timed section.
template <typename Generator, typename Clock, typename Print, typename Sleep>
void run_batch(Generator& generator, Clock& clock, Print&& print, Sleep&& sleep) {
  print(batch_line(time_batch(generator, clock)).view());
  sleep(std::chrono::nanoseconds(kPauseAfterBatch));
}

}  // namespace nuvgen::bench
