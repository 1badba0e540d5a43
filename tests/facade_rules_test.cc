// The facade's rule set for idgen_bench's options record, and what a broken
// record does to the program: a fatal error before any worker exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "idgen_bench_options.h"
#include "nuvgen/gen/default_id_generator.h"
#include "scripted_clock.h"
#include "worker_test_support.h"

namespace nuvgen {
namespace {

using testing::ScriptedBenchPolicy;
using testing::ScriptedClock;

// The clock as the facade sees it: the local wall clock read as UTC.
constexpr std::int64_t kNow = 1700000000000;

// idgen_bench's own record.
BenchOptions program_record() { return idgen_bench_options(); }

using RuleCase = testing::RuleCase<BenchOptions>;

// Messages are written here as a user sees them, the full-width colon included.
const RuleCase kRuleCases[] = {
    {"program record passes", [](BenchOptions&) {}, "", 1},
    // Base time: no default for 0, and the clock is read only once the lower
    // bound has passed.
    {"base time 0 fails without reading the clock", [](BenchOptions& o) { o.base_time = 0; },
     "base_time error.", 0},
    {"negative base time fails", [](BenchOptions& o) { o.base_time = -1; }, "base_time error.", 0},
    {"base time below the earliest fails without reading the clock",
     [](BenchOptions& o) { o.base_time = 631123199999; }, "base_time error.", 0},
    {"earliest base time passes", [](BenchOptions& o) { o.base_time = 631123200000; }, "", 1},
    {"base time equal to now passes", [](BenchOptions& o) { o.base_time = kNow; }, "", 1},
    {"base time a millisecond ahead fails", [](BenchOptions& o) { o.base_time = kNow + 1; },
     "base_time error.", 1},
    {"base time is reported before every later rule",
     [](BenchOptions& o) {
       o.base_time = kNow + 1;
       o.workerid_bitlength = 30;
       o.worker_id = 9999;
       o.seq_bitlength = 0;
       o.max_seq_number = -1;
       o.min_seq_number = -1;
     },
     "base_time error.", 1},
    {"base time 0 is reported before every later rule",
     [](BenchOptions& o) {
       o.base_time = 0;
       o.workerid_bitlength = 30;
       o.seq_bitlength = 0;
     },
     "base_time error.", 0},
    // Bit budget.
    {"bit budget of 23 fails",
     [](BenchOptions& o) {
       o.workerid_bitlength = 12;
       o.seq_bitlength = 11;
     },
     "error：workerid_bitlength + seq_bitlength <= 22", 1},
    {"bit budget of 22 passes",
     [](BenchOptions& o) {
       o.workerid_bitlength = 16;
       o.seq_bitlength = 6;
     },
     "", 1},
    {"bit budget uses the full sum, not 8-bit arithmetic",
     [](BenchOptions& o) {
       o.workerid_bitlength = 250;
       o.seq_bitlength = 10;  // 260 wraps to 4 in 8 bits
     },
     "error：workerid_bitlength + seq_bitlength <= 22", 1},
    {"bit budget is checked before the worker id and the sequence bits",
     [](BenchOptions& o) {
       o.workerid_bitlength = 22;
       o.seq_bitlength = 1;
       o.worker_id = 65535;
     },
     "error：workerid_bitlength + seq_bitlength <= 22", 1},
    // Worker id: no lower bound, whatever the message shows.
    {"worker id 0 passes", [](BenchOptions& o) { o.worker_id = 0; }, "", 1},
    {"largest worker id passes", [](BenchOptions& o) { o.worker_id = 63; }, "", 1},
    {"worker id above the limit fails with the limit", [](BenchOptions& o) { o.worker_id = 64; },
     "WorkerId error. (range:[1, 63]", 1},
    {"worker id limit follows the bit length",
     [](BenchOptions& o) {
       o.workerid_bitlength = 10;
       o.worker_id = 1024;
     },
     "WorkerId error. (range:[1, 1023]", 1},
    {"sixteen worker id bits take every worker id",
     [](BenchOptions& o) {
       o.workerid_bitlength = 16;
       o.worker_id = 65535;
     },
     "", 1},
    {"worker id bit length 0 passes with worker id 0",
     [](BenchOptions& o) {
       o.workerid_bitlength = 0;
       o.worker_id = 0;
     },
     "", 1},
    {"worker id bit length 0 fails with worker id 1",
     [](BenchOptions& o) {
       o.workerid_bitlength = 0;
       o.worker_id = 1;
     },
     "WorkerId error. (range:[1, 0]", 1},
    {"worker id is checked before the sequence bits",
     [](BenchOptions& o) {
       o.worker_id = 100;
       o.seq_bitlength = 0;
     },
     "WorkerId error. (range:[1, 63]", 1},
    // Sequence bits.
    {"sequence bits 0 fail", [](BenchOptions& o) { o.seq_bitlength = 0; },
     "seq_bitlength error. (range:[2, 21])", 1},
    {"sequence bits 1 fail", [](BenchOptions& o) { o.seq_bitlength = 1; },
     "seq_bitlength error. (range:[2, 21])", 1},
    {"sequence bits 2 pass with a limit of 3",
     [](BenchOptions& o) {
       o.seq_bitlength = 2;
       o.max_seq_number = 3;
       o.min_seq_number = 3;
     },
     "", 1},
    {"sequence bits 21 pass",
     [](BenchOptions& o) {
       o.workerid_bitlength = 1;
       o.seq_bitlength = 21;
     },
     "", 1},
    {"sequence bits 22 fail within the bit budget",
     [](BenchOptions& o) {
       o.workerid_bitlength = 0;
       o.worker_id = 0;
       o.seq_bitlength = 22;
     },
     "seq_bitlength error. (range:[2, 21])", 1},
    {"sequence bits are checked before the sequence bounds",
     [](BenchOptions& o) {
       o.seq_bitlength = 1;
       o.max_seq_number = -1;
       o.min_seq_number = -1;
     },
     "seq_bitlength error. (range:[2, 21])", 1},
    // Largest sequence value.
    {"max sequence 63 passes", [](BenchOptions& o) { o.max_seq_number = 63; }, "", 1},
    {"max sequence 64 fails", [](BenchOptions& o) { o.max_seq_number = 64; },
     "MaxSeqNumber error. (range:[1, 63]", 1},
    {"max sequence -1 fails", [](BenchOptions& o) { o.max_seq_number = -1; },
     "MaxSeqNumber error. (range:[1, 63]", 1},
    {"most negative max sequence fails",
     [](BenchOptions& o) { o.max_seq_number = std::numeric_limits<std::int32_t>::min(); },
     "MaxSeqNumber error. (range:[1, 63]", 1},
    {"max sequence limit follows the sequence bits",
     [](BenchOptions& o) {
       o.seq_bitlength = 2;
       o.max_seq_number = 4;
     },
     "MaxSeqNumber error. (range:[1, 3]", 1},
    {"max sequence is checked before min sequence",
     [](BenchOptions& o) {
       o.max_seq_number = 64;
       o.min_seq_number = -1;
     },
     "MaxSeqNumber error. (range:[1, 63]", 1},
    // Smallest sequence value.
    {"min sequence 63 passes", [](BenchOptions& o) { o.min_seq_number = 63; }, "", 1},
    {"min sequence 64 fails", [](BenchOptions& o) { o.min_seq_number = 64; },
     "MinSeqNumber error. (range:[1, 63]", 1},
    {"min sequence -1 fails", [](BenchOptions& o) { o.min_seq_number = -1; },
     "MinSeqNumber error. (range:[1, 63]", 1},
    {"most negative min sequence fails",
     [](BenchOptions& o) { o.min_seq_number = std::numeric_limits<std::int32_t>::min(); },
     "MinSeqNumber error. (range:[1, 63]", 1},
    {"min sequence limit follows the sequence bits",
     [](BenchOptions& o) {
       o.workerid_bitlength = 1;
       o.seq_bitlength = 21;
       o.min_seq_number = 2097152;
     },
     "MinSeqNumber error. (range:[1, 2097151]", 1},
    {"min sequence above a set max sequence passes",
     [](BenchOptions& o) {
       o.max_seq_number = 10;
       o.min_seq_number = 20;
     },
     "", 1},
    // No rule looks at the method or the drift budget.
    {"any method and drift budget pass",
     [](BenchOptions& o) {
       o.method = 65535;
       o.max_drift_ticks = -1;
     },
     "", 1},
};

TEST(FacadeRules, FirstBrokenRuleWins) {
  testing::ExpectRuleTable<BenchOptions>(kRuleCases, program_record(), kNow,
                                         [](const BenchOptions& options, ScriptedClock& clock) {
                                           return facade_rules::check(options, clock);
                                         });
}

// What the program's standard error holds after a fatal error: exactly the
// line "fatal error: <message>", then the backtrace, and nothing else.
MATCHER_P(IsFatalReport, message,
          "is the fatal-error line for \"" + std::string(message) + "\" and a backtrace") {
  const std::string line = "fatal error: " + std::string(message) + "\n";
  if (arg.compare(0, line.size(), line) != 0) return false;
  const std::string rest = arg.substr(line.size());
  const std::string header = "backtrace:\n";
  if (rest.compare(0, header.size(), header) != 0) return false;
  const std::string frames = rest.substr(header.size());
  if (frames.rfind("  #0 ", 0) != 0 || frames.back() != '\n') return false;
  // No second report, and nothing but frame lines after the header.
  std::size_t start = 0;
  while (start < frames.size()) {
    const std::size_t end = frames.find('\n', start);
    if (frames.compare(start, 3, "  #") != 0) return false;
    start = end + 1;
  }
  return true;
}

// Everything a death-test child writes on standard output lands in this file,
// so the parent can tell afterwards what was written.
class FatalErrorTest : public ::testing::Test {
 protected:
  FatalErrorTest() : capture_(std::tmpfile()) {}
  ~FatalErrorTest() override {
    if (capture_ != nullptr) std::fclose(capture_);
  }

  // In the child: from now on standard output goes to the capture file.
  void redirect_stdout() {
    std::fflush(stdout);
    ::dup2(fileno(capture_), STDOUT_FILENO);
  }

  std::string captured() {
    std::string out;
    std::rewind(capture_);
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture_)) > 0) out.append(buffer, n);
    return out;
  }

  std::FILE* capture_;
};

// Every broken record of the rule table, the rows that test the order of
// the rules included.
TEST_F(FatalErrorTest, BrokenRecordEndsTheProgramWithTheRulesMessage) {
  for (const RuleCase& c : kRuleCases) {
    if (c.expected.empty()) continue;
    SCOPED_TRACE(c.name);
    BenchOptions options = program_record();
    c.change(options);
    EXPECT_EXIT(
        {
          redirect_stdout();
          ScriptedClock clock;
          clock.hold_at(kNow);
          BasicIdGenerator<ScriptedBenchPolicy> generator(options, clock);
          generator.new_long();
        },
        ::testing::ExitedWithCode(1), IsFatalReport(c.expected));
  }
  EXPECT_EQ(captured(), "");
}

// Output that was still buffered when the record was rejected is not lost.
TEST_F(FatalErrorTest, PendingStandardOutputIsFlushedFirst) {
  BenchOptions options = program_record();
  options.seq_bitlength = 0;
  EXPECT_EXIT(
      {
        redirect_stdout();
        std::fputs("pending", stdout);
        ScriptedClock clock;
        clock.hold_at(kNow);
        BasicIdGenerator<ScriptedBenchPolicy> generator(options, clock);
      },
      ::testing::ExitedWithCode(1), IsFatalReport("seq_bitlength error. (range:[2, 21])"));
  EXPECT_EQ(captured(), "pending");
}

}  // namespace
}  // namespace nuvgen
