// idgen_bench: builds a generator from fixed options, prints its first
// identifier, then times batches of 50000 identifiers, one line per batch and
// a pause of one second after each, until it is stopped.
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "idgen_bench_options.h"
#include "nuvgen/core/clock.h"
#include "nuvgen/core/line_writer.h"
#include "nuvgen/core/standard_streams.h"
#include "nuvgen/gen/default_id_generator.h"
#include "nuvgen/gen/fatal_error.h"

namespace {

constexpr std::uint64_t kBatchSize = 50000;
constexpr std::chrono::seconds kPauseAfterBatch{1};
// "漂移，总共：": drift, in total.
constexpr std::string_view kBatchLabel =
    "\xE6\xBC\x82\xE7\xA7\xBB\xEF\xBC\x8C\xE6\x80\xBB\xE5\x85\xB1\xEF\xBC\x9A";
// The full-width comma before the elapsed time.
constexpr std::string_view kElapsedSeparator = "\xEF\xBC\x8C";

void print_unsigned(std::uint64_t value) {
  nuvgen::LineBuffer<32> line;
  line << value << "\n";
  nuvgen::write_all(STDOUT_FILENO, line.view());
}

// Elapsed milliseconds of one batch; only the calls lie between the readings.
// A clock that went back wraps, since the difference is taken as unsigned.
std::uint64_t time_batch(nuvgen::DefaultIdGenerator& generator, nuvgen::LocalAsUtcClock& clock) {
  const std::int64_t start = clock.now_ms();
  for (std::uint64_t i = 0; i < kBatchSize; ++i) generator.new_long();
  const std::int64_t end = clock.now_ms();
  return static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
}

void print_batch_line(std::uint64_t elapsed_ms) {
  nuvgen::LineBuffer<128> line;
  line << kBatchLabel << kBatchSize << kElapsedSeparator << elapsed_ms << " ms\n";
  nuvgen::write_all(STDOUT_FILENO, line.view());
}

}  // namespace

int main() {
  nuvgen::use_binary_standard_streams();
  nuvgen::make_allocation_failure_fatal();
  nuvgen::DefaultIdGenerator generator(nuvgen::idgen_bench_options());
  print_unsigned(static_cast<std::uint64_t>(generator.new_long()));
  nuvgen::LocalAsUtcClock clock;
  for (;;) {
    print_batch_line(time_batch(generator, clock));
    nuvgen::sleep_resuming(kPauseAfterBatch);
  }
}
