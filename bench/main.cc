// idgen_bench: builds a generator from fixed options, prints its first
// identifier, then times batches of 50000 identifiers, one line per batch and
// a pause of one second after each, until it is stopped.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "batch_timer.h"
#include "idgen_bench_options.h"
#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/clock.h"
#include "nuvgen/core/line_writer.h"
#include "nuvgen/core/standard_streams.h"
#include "nuvgen/gen/default_id_generator.h"
#include "nuvgen/gen/fatal_error.h"

// Not in an anonymous namespace: the fatal error's backtrace names only
// functions in the program's dynamic symbol table, and a function of
// internal linkage has no entry there. Kept out of line, so that the
// backtrace shows the step that failed.
namespace nuvgen::bench {

// Standard output is what the program is for: a line that cannot be
// written there (a full device, a pipe nobody reads) is a fatal error.
[[gnu::noinline]] void print_line(std::string_view line) {
  if (nuvgen::write_all(STDOUT_FILENO, line)) return;
  nuvgen::LineBuffer<256> message;
  message << "cannot write to standard output: " << std::strerror(errno);
  nuvgen::fatal_error(message.view());
}

void print_unsigned(std::uint64_t value) {
  nuvgen::LineBuffer<32> line;
  line << value << "\n";
  print_line(line.view());
}

}  // namespace nuvgen::bench

int main() {
  nuvgen::use_binary_standard_streams();
  nuvgen::make_allocation_failure_fatal();
  nuvgen::DefaultIdGenerator generator(nuvgen::idgen_bench_options());
  // The drift-tolerant worker refuses a clock past the last tick that the
  // layout can hold (in the year 73376 for 6+6): no id fits any more.
  try {
    nuvgen::bench::print_unsigned(static_cast<std::uint64_t>(generator.new_long()));
    nuvgen::LocalAsUtcClock clock;
    for (;;) {
      nuvgen::bench::run_batch(generator, clock, nuvgen::bench::print_line, nuvgen::sleep_resuming);
    }
  } catch (const nuvgen::CallFailure& failure) {
    nuvgen::fatal_error(failure.what());
  }
}
