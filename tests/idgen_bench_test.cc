// Black-box tests of the idgen_bench program: it runs as a child process with
// its output on pipes, for a bounded time, and is always killed and reaped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tickmint_test::ChildProcess;
using tickmint_test::Clock;
using tickmint_test::Environment;

constexpr std::int64_t kBaseTime = 1582136402000;
// "漂移，总共：" then the batch size and a full-width comma.
constexpr std::string_view kBatchPrefix =
    "\xE6\xBC\x82\xE7\xA7\xBB\xEF\xBC\x8C\xE6\x80\xBB\xE5\x85\xB1\xEF\xBC\x9A"
    "50000"
    "\xEF\xBC\x8C";
static_assert(kBatchPrefix.size() == 18 + 5 + 3);

// The real-time clock in this process, converted to local time under the
// current TZ and read back as UTC, in milliseconds.
std::int64_t local_as_utc_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return std::int64_t{timegm(&local)} * 1000 + ts.tv_nsec / 1000 / 1000;
}

long offset_now() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

// Sets TZ for this process for the lifetime of the guard.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A running idgen_bench. Its environment is this process's without anything
// that would change the clock or the zone, plus `extra`.
class BenchProcess : public ChildProcess {
 public:
  explicit BenchProcess(const Environment& extra)
      : ChildProcess(tickmint_test::target_command({IDGEN_BENCH_PATH}),
                     tickmint_test::child_environment(extra, {"TZ", "LD_PRELOAD", "FAKETIME*"})) {
    if (!started()) ADD_FAILURE() << spawn_error();
  }
};

::testing::AssertionResult is_plain_decimal(std::string_view digits) {
  if (digits.empty()) return ::testing::AssertionFailure() << "no digits";
  for (char c : digits) {
    if (c < '0' || c > '9') return ::testing::AssertionFailure() << "not a digit in " << digits;
  }
  if (digits.size() > 1 && digits[0] == '0') {
    return ::testing::AssertionFailure() << "leading zero in " << digits;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_batch_line(const std::string& line) {
  constexpr std::string_view kSuffix = " ms\n";
  const std::string_view view(line);
  if (view.size() < kBatchPrefix.size() + kSuffix.size() ||
      view.substr(0, kBatchPrefix.size()) != kBatchPrefix ||
      view.substr(view.size() - kSuffix.size()) != kSuffix) {
    return ::testing::AssertionFailure() << "not a batch line: \"" << line << "\"";
  }
  return is_plain_decimal(
      view.substr(kBatchPrefix.size(), view.size() - kBatchPrefix.size() - kSuffix.size()));
}

const nanoseconds kStartTimeout = std::chrono::seconds(20);

// Waits for the program to end as a fatal error does, with exit status 1
// and nothing on standard output, and returns its standard error.
std::string fatal_error_report(BenchProcess& bench) {
  const std::optional<int> status = bench.wait_for_exit(Clock::now() + kStartTimeout);
  EXPECT_TRUE(status.has_value()) << "the program did not stop; stdout \"" << bench.unread_output()
                                  << "\" stderr \"" << bench.error_output() << "\"";
  if (!status.has_value()) return "";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(bench.unread_output(), "");
  return bench.error_output();
}

// The first identifier carries the local tick: a clock that read UTC, or a
// zone other than the one in TZ, would be hours away from the window.
TEST(IdgenBench, FirstLineIsTheLocalTickWithWorkerOneAndSequenceZero) {
  const char* zones[] = {"Asia/Kolkata", "America/New_York", "Australia/Lord_Howe"};
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    ZoneGuard zone(tz);
    ASSERT_NE(offset_now(), 0) << "no zone data for " << tz;
    const std::int64_t before = local_as_utc_now_ms();
    BenchProcess bench(Environment{{"TZ", tz}});
    ASSERT_TRUE(bench.started());
    const auto first = bench.next_line(Clock::now() + kStartTimeout);
    const std::int64_t after = local_as_utc_now_ms();
    ASSERT_TRUE(first.has_value()) << "no first line; stderr: " << bench.error_output();
    const std::string& line = first->first;
    ASSERT_TRUE(is_plain_decimal(std::string_view(line).substr(0, line.size() - 1)));
    const std::uint64_t id = std::stoull(line);
    EXPECT_EQ(id % 4096, 64u) << line;
    const std::int64_t tick = static_cast<std::int64_t>(id / 4096);
    EXPECT_GE(tick, before - kBaseTime) << line;
    EXPECT_LE(tick, after - kBaseTime) << line;
    EXPECT_TRUE(bench.running());
    EXPECT_EQ(bench.error_output(), "");
  }
}

// A TZ that names no zone the C library can read leaves the local time at
// UTC: the program runs on, with the UTC tick in its first line, and goes on
// printing batch lines.
TEST(IdgenBench, ZoneThatCannotBeReadRunsOnAsUtc) {
  const char* zones[] = {"No/Such_Zone", "/nonexistent/zoneinfo/file", "%%garbage%%", "::::"};
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    ZoneGuard zone("UTC");
    const std::int64_t before = local_as_utc_now_ms();
    BenchProcess bench(Environment{{"TZ", tz}});
    ASSERT_TRUE(bench.started());
    const Clock::time_point deadline = Clock::now() + kStartTimeout;
    const auto first = bench.next_line(deadline);
    const std::int64_t after = local_as_utc_now_ms();
    ASSERT_TRUE(first.has_value()) << "no first line; stderr: " << bench.error_output();
    const std::uint64_t id = std::stoull(first->first);
    EXPECT_EQ(id % 4096, 64u) << first->first;
    const std::int64_t tick = static_cast<std::int64_t>(id / 4096);
    EXPECT_GE(tick, before - kBaseTime) << first->first;
    EXPECT_LE(tick, after - kBaseTime) << first->first;
    const auto batch = bench.next_line(deadline);
    ASSERT_TRUE(batch.has_value()) << "no batch line; stderr: " << bench.error_output();
    EXPECT_TRUE(is_batch_line(batch->first));
    EXPECT_TRUE(bench.running());
    EXPECT_EQ(bench.error_output(), "");
  }
}

TEST(IdgenBench, PrintsABatchLineAboutEverySecondWhileRunning) {
  BenchProcess bench(Environment{{"TZ", "Asia/Kolkata"}});
  ASSERT_TRUE(bench.started());
  const Clock::time_point deadline = Clock::now() + kStartTimeout;
  const auto first = bench.next_line(deadline);
  ASSERT_TRUE(first.has_value()) << "stderr: " << bench.error_output();
  std::vector<std::pair<std::string, Clock::time_point>> batches;
  for (int i = 0; i < 3; ++i) {
    auto line = bench.next_line(deadline);
    ASSERT_TRUE(line.has_value()) << "batch line " << i << " did not come; so far \""
                                  << bench.unread_output() << "\"";
    batches.push_back(std::move(*line));
  }
  // The lines came through the pipe while the program ran: it writes each
  // line at once, without waiting for a buffer to fill or for its end.
  EXPECT_TRUE(bench.running());
  for (const auto& [line, arrival] : batches) EXPECT_TRUE(is_batch_line(line));
  // A pause of one second follows every batch.
  EXPECT_GE(batches[1].second - batches[0].second, milliseconds(900));
  EXPECT_GE(batches[2].second - batches[1].second, milliseconds(900));
  EXPECT_EQ(bench.error_output(), "");
}

// The environment that starts the program's clock at `epoch_seconds` under
// libfaketime and lets it run; monotonic time stays real.
Environment faked_clock_from(const char* epoch_seconds, const char* tz) {
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asan_options += std::string(":") + inherited;
  }
  return {{"LD_PRELOAD", FAKETIME_LIBRARY},
          {"FAKETIME_FMT", "%s"},
          {"FAKETIME", std::string("@") + epoch_seconds},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"TZ", tz},
          {"ASAN_OPTIONS", asan_options}};
}

// Two seconds before daylight saving ends in New York, the local clock steps
// back an hour. The program must go on printing a batch line about every
// second across the change.
TEST(IdgenBench, KeepsPrintingWhenDaylightSavingEnds) {
  ASSERT_EQ(access(FAKETIME_LIBRARY, R_OK), 0) << "libfaketime is needed for this test";
  // 2026-11-01 05:59:58 UTC, 01:59:58 EDT.
  BenchProcess bench(faked_clock_from("1793512798", "America/New_York"));
  ASSERT_TRUE(bench.started());
  ASSERT_TRUE(bench.next_line(Clock::now() + kStartTimeout).has_value())
      << "stderr: " << bench.error_output();
  constexpr int kBatches = 5;  // the change comes before the third
  Clock::time_point previous = Clock::now();
  for (int i = 0; i < kBatches; ++i) {
    const auto line = bench.next_line(previous + std::chrono::seconds(3));
    ASSERT_TRUE(line.has_value()) << "batch line " << i << " did not come within 3 s";
    EXPECT_TRUE(is_batch_line(line->first));
    previous = line->second;
  }
  EXPECT_EQ(bench.error_output(), "");
}

// A write to standard output that fails is a fatal error: with standard
// output on a full device, or on a pipe nobody reads while SIGPIPE is
// ignored, the program stops with status 1 instead of running on unseen.
TEST(IdgenBench, FailedWriteToStandardOutputIsAFatalError) {
  int unread_pipe[2];
  ASSERT_EQ(pipe(unread_pipe), 0);
  close(unread_pipe[0]);
  const std::string to_closed_pipe =
      "trap '' PIPE; exec \"$@\" >&" + std::to_string(unread_pipe[1]);
  const struct {
    const char* name;
    std::string script;  // runs the program, which is "$@"
  } cases[] = {{"full device", "exec \"$@\" >/dev/full"},
               {"closed pipe, SIGPIPE ignored", to_closed_pipe}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = tickmint_test::target_command({IDGEN_BENCH_PATH});
    argv.insert(argv.begin(), {"/bin/sh", "-c", c.script, "sh"});
    ChildProcess bench(argv, tickmint_test::child_environment({}, {"LD_PRELOAD", "FAKETIME*"}));
    ASSERT_TRUE(bench.started()) << bench.spawn_error();
    const std::optional<int> status = bench.wait_for_exit(Clock::now() + kStartTimeout);
    ASSERT_TRUE(status.has_value()) << "the program ran on with its output gone";
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string report = bench.error_output();
    const std::string expected_start = "fatal error: cannot write to standard output: ";
    EXPECT_EQ(report.substr(0, expected_start.size()), expected_start) << report;
    // The first frame names the function whose write failed.
    const std::string first_frame_start = "\nbacktrace:\n  #0 ";
    const std::size_t first_frame = report.find(first_frame_start);
    ASSERT_NE(first_frame, std::string::npos) << report;
    const std::size_t name = first_frame + first_frame_start.size();
    EXPECT_EQ(report.compare(name, 26, "nuvgen::bench::print_line("), 0) << report;
  }
  close(unread_pipe[1]);
}

// Started with a clock before the base time, the program stops at once with
// the base-time rule's fatal error.
TEST(IdgenBench, ClockBeforeTheBaseTimeIsAFatalError) {
  const char* faketime = FAKETIME_LIBRARY;
  ASSERT_EQ(access(faketime, R_OK), 0)
      << "libfaketime is needed for this test and was not found (" << faketime
      << "); install Debian's libfaketime and configure again";
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asan_options += std::string(":") + inherited;
  }
  BenchProcess bench(Environment{{"LD_PRELOAD", faketime},
                                 {"FAKETIME", "@2019-06-01 00:00:00"},
                                 {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                 {"TZ", "UTC"},
                                 {"ASAN_OPTIONS", asan_options}});
  ASSERT_TRUE(bench.started());
  const std::string report = fatal_error_report(bench);
  const std::string expected_start = "fatal error: base_time error.\nbacktrace:\n  #0 ";
  EXPECT_EQ(report.substr(0, expected_start.size()), expected_start) << report;
  // The first frame names the step that found the rule broken. Its return
  // address lies past the end of that function, since the fatal error never
  // returns, so only a lookup of the call itself finds the name.
  const std::string first_frame = report.substr(0, report.find('\n', expected_start.size()));
  EXPECT_NE(first_frame.find("BasicIdGenerator<"), std::string::npos) << report;
  EXPECT_NE(first_frame.find(">::validated("), std::string::npos) << report;
  EXPECT_TRUE(!report.empty() && report.back() == '\n') << report;
  EXPECT_EQ(report.find("fatal error:", 1), std::string::npos) << report;
}

// Started with a clock past the last tick of the 6+6 layout
// (73376-10-30T14:34:47.247Z), the program stops with a fatal error that
// names the clock's reading, instead of printing an id with the sign bit set.
TEST(IdgenBench, ClockPastTheLastTickIsAFatalError) {
  ASSERT_EQ(access(FAKETIME_LIBRARY, R_OK), 0) << "libfaketime is needed for this test";
  BenchProcess bench(faked_clock_from("2253381950088", "UTC"));
  ASSERT_TRUE(bench.started());
  const std::string report = fatal_error_report(bench);
  const std::string expected_start =
      "fatal error: Clock error: no id fits the bit layout: the clock reads 22533819500880";
  EXPECT_EQ(report.substr(0, expected_start.size()), expected_start) << report;
  EXPECT_NE(report.find("and the layout's last tick is at 2253381950087247.\nbacktrace:\n"),
            std::string::npos)
      << report;
}

}  // namespace
