// Black-box tests of the built libtickmint.so. The library keeps one generator
// per process, so every scenario runs in a fresh child process: the probe
// (tickmint_probe.c) loads the library, makes the calls and prints what it saw;
// these tests check the printed values.
#include "tickmint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "child_process.h"

namespace {

using tickmint_test::child_environment;
using tickmint_test::ChildProcess;
using tickmint_test::Clock;
using tickmint_test::Environment;
using tickmint_test::exit_code;

// The header compiles as C++ and declares what the probe resolves by name.
static_assert(std::is_same_v<decltype(&NextId), std::int64_t (*)() noexcept>);
static_assert(std::is_same_v<decltype(&SetWorkerId), void (*)(std::uint32_t) noexcept>);
static_assert(std::is_same_v<decltype(&SetOptions),
                             void (*)(std::uint32_t, std::uint8_t, std::uint8_t) noexcept>);

constexpr const char* kLibraryPath = TICKMINT_LIBRARY_PATH;
constexpr const char* kProbePath = TICKMINT_PROBE_PATH;
constexpr const char* kLeaseRecordRunPath = TICKMINT_LEASE_RECORD_RUN_PATH;
constexpr const char* kLibfaketimePath = TICKMINT_LIBFAKETIME_PATH;  // empty: not found

constexpr std::int64_t kBaseTime = 1582136402000;  // 2020-02-19 18:20:02 UTC
constexpr std::int64_t kPauseNs = 500'000'000;
// Half a pause: a call that returns sooner cannot have taken one.
constexpr std::int64_t kNoPauseBelowNs = kPauseNs / 2;
constexpr const char* kUnusable =
    "the generator is unusable because an earlier call failed while holding its lock";

// ---------------------------------------------------------------------------
// Running the probe as a child process.

struct ProbeRun {
  bool timed_out = false;
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// The zone every probe runs in. Its offset is far from 0 (UTC+05:30 all
// year), so an id whose tick came from a local clock instead of UTC lies
// hours away from the probe's UTC readings around the call.
constexpr const char* kProbeZone = "Asia/Kolkata";

// Runs the probe on the library with `args`; a child still running at
// `timeout` is killed. The child gets the driver's environment without
// preloads, fake-clock settings or a zone of its own, plus TZ=kProbeZone and
// `extra`.
// With `lease`, the probe runs under lease_record_run with those arguments
// (a record of the test's own, handed over as `tickmint lease` does).
ProbeRun run_probe(const std::vector<std::string>& args, const Environment& extra = {},
                   std::chrono::seconds timeout = std::chrono::seconds(30),
                   const std::vector<std::string>& lease = {}) {
  std::vector<std::string> argv;
  if (!lease.empty()) {
    std::vector<std::string> runner = {kLeaseRecordRunPath};
    runner.insert(runner.end(), lease.begin(), lease.end());
    runner.push_back("--");
    argv = tickmint_test::target_command(runner);
  }
  const std::vector<std::string> probe = tickmint_test::target_command({kProbePath, kLibraryPath});
  argv.insert(argv.end(), probe.begin(), probe.end());
  argv.insert(argv.end(), args.begin(), args.end());
  // Without its zone file the C library would silently take UTC.
  if (::access((std::string("/usr/share/zoneinfo/") + kProbeZone).c_str(), R_OK) != 0) {
    throw std::runtime_error(std::string("no zone file for ") + kProbeZone + "; install tzdata");
  }
  Environment environment = {{"TZ", kProbeZone}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  ChildProcess child(argv, child_environment(environment, {"LD_PRELOAD", "FAKETIME*", "TZ"}));
  if (!child.started()) throw std::runtime_error(child.spawn_error());
  ProbeRun run;
  if (!child.read_until_eof(Clock::now() + timeout)) {
    run.timed_out = true;
    child.kill();
  }
  run.exit_code = exit_code(child.wait());
  run.out = child.unread_output();
  run.err = child.error_output();
  return run;
}

std::string describe(const ProbeRun& run) {
  constexpr std::size_t kShown = 4000;
  std::string text = "probe stderr:\n" + run.err + "\nprobe stdout:\n" + run.out.substr(0, kShown);
  if (run.out.size() > kShown) text += "\n[...]";
  return text;
}

// The probe ran to its end, and nothing but the library's calls, which it
// captures, could have written to its standard error (a sanitizer would).
void ExpectRanCleanly(const ProbeRun& run) {
  ASSERT_FALSE(run.timed_out) << describe(run);
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "") << describe(run);
}

// ---------------------------------------------------------------------------
// Reading what the probe printed.

class ProbeOutput {
 public:
  explicit ProbeOutput(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }

  bool has(const std::string& key) const { return values_.count(key) != 0; }

  const std::string& text(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) throw std::runtime_error("the probe printed no " + key);
    return found->second;
  }

  std::int64_t number(const std::string& key) const { return std::stoll(text(key)); }

 private:
  std::map<std::string, std::string> values_;
};

// Undoes the probe's escaping of captured standard error.
std::string unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
    } else if (text.compare(i, 2, "\\n") == 0) {
      bytes += '\n';
      i += 1;
    } else if (text.compare(i, 2, "\\\\") == 0) {
      bytes += '\\';
      i += 1;
    } else {
      bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    }
  }
  return bytes;
}

std::vector<std::int64_t> parse_ids(const std::string& list) {
  std::vector<std::int64_t> ids;
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) ids.push_back(std::stoll(item));
  return ids;
}

struct Call {
  std::string step;
  std::optional<std::int64_t> id;  // for NextId
  std::vector<std::int64_t> ids;   // for a burst of NextId calls
  std::string stderr_text;         // what the call wrote to standard error
  std::int64_t elapsed_ns = 0;
  std::int64_t utc_before_ms = 0;  // real-time clock right before the call
  std::int64_t utc_after_ms = 0;   // and right after it
};

Call parse_call(const ProbeOutput& output, int index) {
  const std::string prefix = "call." + std::to_string(index) + ".";
  Call call;
  call.step = output.text(prefix + "step");
  if (call.step.rfind("clock:", 0) == 0 || call.step == "reload") return call;  // no call
  if (output.has(prefix + "id")) call.id = output.number(prefix + "id");
  if (output.has(prefix + "ids")) call.ids = parse_ids(output.text(prefix + "ids"));
  call.stderr_text = unescape(output.text(prefix + "stderr"));
  call.elapsed_ns = output.number(prefix + "elapsed_ns");
  call.utc_before_ms = output.number(prefix + "utc_before_ms");
  call.utc_after_ms = output.number(prefix + "utc_after_ms");
  return call;
}

// Runs `steps` in one fresh process and parses one Call per step; with
// `lease`, under a lease record (run_probe).
void RunCalls(const std::vector<std::string>& steps, std::vector<Call>& calls,
              const Environment& extra = {}, const std::vector<std::string>& lease = {}) {
  std::vector<std::string> args = {"calls"};
  args.insert(args.end(), steps.begin(), steps.end());
  const ProbeRun run = run_probe(args, extra, std::chrono::seconds(30), lease);
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const ProbeOutput output(run.out);
  ASSERT_EQ(output.number("calls"), static_cast<std::int64_t>(steps.size())) << describe(run);
  calls.clear();
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) calls.push_back(parse_call(output, i));
}

// The probe's steps.
std::string Next() { return "next"; }
std::string Burst(int count) { return "burst:" + std::to_string(count); }
std::string Options(std::uint32_t reserved, int worker_bits, int seq_bits) {
  return "options:" + std::to_string(reserved) + "," + std::to_string(worker_bits) + "," +
         std::to_string(seq_bits);
}
std::string Worker(std::uint32_t worker_id) { return "worker:" + std::to_string(worker_id); }
std::string SetFakeClock(const std::string& timestamp) { return "clock:" + timestamp; }

// ---------------------------------------------------------------------------
// Checking calls and ids.

struct Layout {
  int worker_bits;
  int seq_bits;
};
constexpr Layout kDefaultLayout = {6, 6};

std::int64_t low_bits(std::int64_t value, int count) {
  return value & ((std::int64_t{1} << count) - 1);
}

// An ordinary id of `layout` from worker `worker_id`, drawn in the
// millisecond the call ran in: its tick lies between the clock readings
// around the call, and its sequence value is none of the rollback values 1..4.
void ExpectOrdinaryId(std::int64_t id, std::int64_t utc_before_ms, std::int64_t utc_after_ms,
                      Layout layout, std::int64_t worker_id) {
  const std::int64_t seq = low_bits(id, layout.seq_bits);
  const std::int64_t worker = low_bits(id >> layout.seq_bits, layout.worker_bits);
  const std::int64_t utc_of_tick = (id >> (layout.worker_bits + layout.seq_bits)) + kBaseTime;
  EXPECT_EQ(worker, worker_id) << "id " << id;
  EXPECT_GE(seq, 5) << "id " << id;
  EXPECT_GE(utc_of_tick, utc_before_ms) << "id " << id;
  EXPECT_LE(utc_of_tick, utc_after_ms) << "id " << id;
}

void ExpectOrdinaryId(const Call& call, Layout layout, std::int64_t worker_id) {
  ASSERT_TRUE(call.id.has_value()) << call.step;
  EXPECT_EQ(call.stderr_text, "") << call.step;
  ExpectOrdinaryId(*call.id, call.utc_before_ms, call.utc_after_ms, layout, worker_id);
}

// An accepted call: nothing reported, and at least `pauses` pauses taken.
void ExpectAccepted(const Call& call, int pauses) {
  EXPECT_EQ(call.stderr_text, "") << call.step;
  EXPECT_GE(call.elapsed_ns, pauses * kPauseNs) << call.step;
  if (call.id) {
    EXPECT_NE(*call.id, 0) << call.step;
  }
}

// A failed call: exactly one report line with `message`, no pause, and for
// NextId the result 0.
void ExpectFailed(const Call& call, const std::string& message) {
  EXPECT_EQ(call.stderr_text, "tickmint: " + message + "\n") << call.step;
  EXPECT_LT(call.elapsed_ns, kNoPauseBelowNs) << call.step;
  if (call.id) {
    EXPECT_EQ(*call.id, 0) << call.step;
  }
}

void ExpectEveryCallUnusableFrom(const std::vector<Call>& calls, std::size_t first) {
  for (std::size_t i = first; i < calls.size(); ++i) ExpectFailed(calls[i], kUnusable);
}

// ---------------------------------------------------------------------------
// Creation and the default layout.

TEST(TickmintLibrary, FirstNextIdCreatesTheDefaultGeneratorAfterAPause) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Next()}, calls));
  ExpectAccepted(calls[0], 1);
  ASSERT_TRUE(calls[0].id.has_value());
  // Worker id 1 in bits 6..11, sequence value 5 in bits 0..5.
  EXPECT_EQ(*calls[0].id & 0xFFF, 69);
  ExpectOrdinaryId(calls[0], kDefaultLayout, 1);
}

struct FirstReconfiguration {
  const char* name;
  std::string step;
  Layout layout;
  std::int64_t worker_id;
};

class FirstCallIsReconfiguration : public ::testing::TestWithParam<FirstReconfiguration> {};

TEST_P(FirstCallIsReconfiguration, PausesForCreationAndForTheReconfiguration) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({GetParam().step, Next()}, calls));
  ExpectAccepted(calls[0], 2);
  ExpectOrdinaryId(calls[1], GetParam().layout, GetParam().worker_id);
}

INSTANTIATE_TEST_SUITE_P(
    TickmintLibrary, FirstCallIsReconfiguration,
    ::testing::Values(FirstReconfiguration{"SetOptions", Options(3, 8, 8), {8, 8}, 1},
                      FirstReconfiguration{"SetWorkerId", Worker(0), kDefaultLayout, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reconfiguration.

TEST(TickmintLibrary, SetOptionsGivesWorkerIdOneWhateverItsFirstArgument) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Options(7, 10, 10), Next(), Next()}, calls));
  ExpectAccepted(calls[0], 2);
  for (const Call& call : {calls[1], calls[2]}) {
    ASSERT_TRUE(call.id.has_value());
    // Bit 10 set, bits 11..19 clear: worker id 1 in 10 bits above 10 bits of sequence.
    EXPECT_EQ((*call.id >> 10) & 0x3FF, 1) << *call.id;
    ExpectOrdinaryId(call, {10, 10}, 1);
  }
  EXPECT_GT(*calls[2].id, *calls[1].id);
}

struct RecordsInTurn {
  const char* name;
  std::string first;
  std::string second;
  Layout layout;  // of the ids after both
  std::int64_t worker_id;
};

class RecordsDoNotCombine : public ::testing::TestWithParam<RecordsInTurn> {};

// Each record is whole: SetOptions puts the worker id back to 1, and
// SetWorkerId puts both bit lengths back to 6.
TEST_P(RecordsDoNotCombine, TheLastRecordAloneDecides) {
  const RecordsInTurn& c = GetParam();
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({c.first, c.second, Next()}, calls));
  ExpectAccepted(calls[0], 2);
  ExpectAccepted(calls[1], 1);
  ExpectOrdinaryId(calls[2], c.layout, c.worker_id);
}

INSTANTIATE_TEST_SUITE_P(
    TickmintLibrary, RecordsDoNotCombine,
    ::testing::Values(
        RecordsInTurn{"SetOptionsAfterSetWorkerId", Worker(7), Options(0, 10, 10), {10, 10}, 1},
        RecordsInTurn{"SetWorkerIdAfterSetOptions", Options(0, 10, 10), Worker(7), kDefaultLayout,
                      7}),
    [](const auto& info) { return std::string(info.param.name); });

struct BitSumChange {
  const char* name;
  int worker_bits;
  int seq_bits;
  bool ids_grow;  // whether ids after the change are larger than before
};

class ChangedBitSum : public ::testing::TestWithParam<BitSumChange> {};

// The tick is shifted by the bit sum, so ids move with it, not with time.
TEST_P(ChangedBitSum, MovesIdsWithTheShiftOfTheTick) {
  const BitSumChange& change = GetParam();
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(
      RunCalls({Next(), Options(0, change.worker_bits, change.seq_bits), Next()}, calls));
  ExpectAccepted(calls[1], 1);
  ExpectOrdinaryId(calls[2], {change.worker_bits, change.seq_bits}, 1);
  ASSERT_TRUE(calls[0].id && calls[2].id);
  if (change.ids_grow) {
    EXPECT_GT(*calls[2].id, *calls[0].id);
  } else {
    EXPECT_LT(*calls[2].id, *calls[0].id);
  }
}

INSTANTIATE_TEST_SUITE_P(TickmintLibrary, ChangedBitSum,
                         ::testing::Values(BitSumChange{"Smaller_3_3", 3, 3, false},
                                           BitSumChange{"Smallest_1_3", 1, 3, false},
                                           BitSumChange{"Larger_10_10", 10, 10, true},
                                           BitSumChange{"Largest_1_21", 1, 21, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every id of `calls` (single and burst) in the order drawn.
std::vector<std::int64_t> ids_of(const std::vector<Call>& calls) {
  std::vector<std::int64_t> ids;
  for (const Call& call : calls) {
    if (call.id) ids.push_back(*call.id);
    ids.insert(ids.end(), call.ids.begin(), call.ids.end());
  }
  return ids;
}

// The ids that occur more than once in `ids`.
std::vector<std::int64_t> repeated(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::int64_t> result;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1] && (result.empty() || result.back() != ids[i])) {
      result.push_back(ids[i]);
    }
  }
  return result;
}

class ReconfigurationAheadOfTheClock : public ::testing::TestWithParam<const char*> {};

// A burst runs the generator far more than the 500 ms pause ahead of the
// clock. A reconfiguration that keeps the layout then must not issue the
// ticks it already used again: every later id lies above every earlier one.
TEST_P(ReconfigurationAheadOfTheClock, NeverRepeatsAnId) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Next(), Burst(100000), GetParam(), Burst(3000)}, calls));
  ExpectAccepted(calls[2], 1);
  ASSERT_EQ(calls[1].ids.size(), 100000u);
  ASSERT_EQ(calls[3].ids.size(), 3000u);
  const std::int64_t ahead_ms = (calls[1].ids.back() >> 12) - (calls[2].utc_after_ms - kBaseTime);
  ASSERT_GT(ahead_ms, 0) << "the burst did not run ahead of the clock past the pause";
  EXPECT_GT(*std::min_element(calls[3].ids.begin(), calls[3].ids.end()), calls[1].ids.back());
  EXPECT_EQ(repeated(ids_of(calls)), std::vector<std::int64_t>{});
}

INSTANTIATE_TEST_SUITE_P(TickmintLibrary, ReconfigurationAheadOfTheClock,
                         ::testing::Values("worker:1", "options:0,6,6"), [](const auto& info) {
                           return info.index == 0 ? "SetWorkerId" : "SetOptions";
                         });

// The generator lives as long as the process: unloading and loading the
// library again keeps its worker id and its last tick, takes no second
// creation pause and repeats no id.
TEST(TickmintLibrary, ReloadingTheLibraryKeepsTheGenerator) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Worker(5), Burst(100000), "reload", Burst(3000)}, calls));
  ASSERT_EQ(calls[3].ids.size(), 3000u);
  EXPECT_LT(calls[3].elapsed_ns, kNoPauseBelowNs) << "the reload created a new generator";
  for (std::int64_t id : calls[3].ids) ASSERT_EQ(low_bits(id >> 6, 6), 5) << "id " << id;
  EXPECT_GT(calls[3].ids.front(), calls[1].ids.back());
  EXPECT_EQ(repeated(ids_of(calls)), std::vector<std::int64_t>{});
}

// ---------------------------------------------------------------------------
// Rejected reconfigurations.

struct RejectedWorkerId {
  const char* name;
  std::uint32_t worker_id;
};

class RejectedSetWorkerId : public ::testing::TestWithParam<RejectedWorkerId> {};

// 63 is the largest worker id of 6 bits; every one above fails, also one
// that a narrower field would wrap into range (65536 to 0), since the worker
// id is a 32-bit value all the way to the rule. Every call after it fails.
TEST_P(RejectedSetWorkerId, FailsWithoutPauseAndLeavesTheGeneratorUnusable) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Worker(63), Next(), Worker(GetParam().worker_id), Next(),
                                    Options(0, 6, 6), Worker(1), Next()},
                                   calls));
  ExpectAccepted(calls[0], 2);
  ExpectOrdinaryId(calls[1], kDefaultLayout, 63);
  ExpectFailed(calls[2], "WorkerId error. (range:[0, 63 ]");
  ExpectEveryCallUnusableFrom(calls, 3);
}

INSTANTIATE_TEST_SUITE_P(TickmintLibrary, RejectedSetWorkerId,
                         ::testing::Values(RejectedWorkerId{"JustPastTheRange", 64},
                                           RejectedWorkerId{"Above16Bits", 65536},
                                           RejectedWorkerId{"Largest32Bit", 4294967295u}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectedOptions {
  const char* name;
  std::uint32_t reserved;
  int worker_bits;
  int seq_bits;
  const char* message;
};

class RejectedSetOptions : public ::testing::TestWithParam<RejectedOptions> {};

TEST_P(RejectedSetOptions, FailsWithoutPauseAndLeavesTheGeneratorUnusable) {
  const RejectedOptions& rejected = GetParam();
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(
      RunCalls({Next(), Options(rejected.reserved, rejected.worker_bits, rejected.seq_bits), Next(),
                Options(0, 6, 6), Worker(1), Next()},
               calls));
  ExpectAccepted(calls[0], 1);
  ExpectFailed(calls[1], rejected.message);
  ExpectEveryCallUnusableFrom(calls, 2);
}

// The messages as a user sees them, the full-width colon included.
INSTANTIATE_TEST_SUITE_P(
    TickmintLibrary, RejectedSetOptions,
    ::testing::Values(
        RejectedOptions{"NoWorkerBits", 0, 0, 6, "WorkerIdBitLength error.(range:[1, 21])"},
        RejectedOptions{"NoWorkerBitsReportedBeforeTheBitSum", 4294967295u, 0, 40,
                        "WorkerIdBitLength error.(range:[1, 21])"},
        RejectedOptions{"BitSum23", 0, 12, 11, "error：WorkerIdBitLength + SeqBitLength <= 22"},
        RejectedOptions{"BitSumBeyondEightBits", 0, 250, 10,
                        "error：WorkerIdBitLength + SeqBitLength <= 22"},
        RejectedOptions{"OneSeqBitAtBitSum22", 0, 21, 1, "SeqBitLength error. (range:[2, 21])"},
        RejectedOptions{"NoSeqBits", 0, 6, 0, "SeqBitLength error. (range:[2, 21])"},
        RejectedOptions{"TwoSeqBitsLeaveNoRoomAboveFive", 7, 6, 2,
                        "MinSeqNumber error. (range:[5, 3]"},
        RejectedOptions{"TwoSeqBitsAtBitSum22", 0, 20, 2, "MinSeqNumber error. (range:[5, 3]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed call's report to a standard error nobody reads is dropped: the
// host goes on, with no SIGPIPE left pending or blocked, and the next call
// reports as usual.
TEST(TickmintLibrary, ReportToABrokenPipeNeverEndsTheHost) {
  const ProbeRun run =
      run_probe({"calls", "broken-stderr:" + Worker(64), "broken-stderr:" + Next(), Next()});
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const ProbeOutput output(run.out);
  for (int i = 0; i < 2; ++i) {
    const std::string prefix = "call." + std::to_string(i) + ".";
    EXPECT_EQ(output.number(prefix + "sigpipe_pending"), 0) << prefix;
    EXPECT_EQ(output.number(prefix + "sigpipe_blocked"), 0) << prefix;
  }
  EXPECT_EQ(output.number("call.1.id"), 0);
  ExpectFailed(parse_call(output, 2), kUnusable);
}

// ---------------------------------------------------------------------------
// Threads.

struct FirstCall {
  std::int64_t id;
  std::int64_t start_ns;  // monotonic, right before the call
  std::int64_t end_ns;    // and right after it
  std::int64_t utc_before_ms;
  std::int64_t utc_after_ms;
};

std::vector<FirstCall> parse_first_calls(const ProbeOutput& output, int threads) {
  std::vector<FirstCall> calls;
  for (int k = 0; k < threads; ++k) {
    const std::string prefix = "thread." + std::to_string(k) + ".";
    calls.push_back({output.number(prefix + "id"), output.number(prefix + "start_ns"),
                     output.number(prefix + "end_ns"), output.number(prefix + "utc_before_ms"),
                     output.number(prefix + "utc_after_ms")});
  }
  return calls;
}

// The threads are released together. The first to call creates the
// generator and pauses; the others arrive during that pause and share the
// generator once it is over. So no call returns sooner than a pause after the
// earliest call started, and none waits for a second pause, which a second
// creation would add.
TEST(TickmintLibraryThreads, ConcurrentFirstCallersAllWaitForOneCreation) {
  constexpr int kThreads = 8;
  const ProbeRun run = run_probe({"concurrent-first", std::to_string(kThreads)});
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const std::vector<FirstCall> calls = parse_first_calls(ProbeOutput(run.out), kThreads);
  const std::int64_t first_start =
      std::min_element(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
        return a.start_ns < b.start_ns;
      })->start_ns;
  std::set<std::int64_t> distinct;
  for (int k = 0; k < kThreads; ++k) {
    const FirstCall& call = calls[static_cast<std::size_t>(k)];
    EXPECT_LT(call.start_ns - first_start, kPauseNs) << "thread " << k << " came after the pause";
    EXPECT_GE(call.end_ns - first_start, kPauseNs) << "thread " << k;
    EXPECT_LT(call.end_ns - first_start, 2 * kPauseNs) << "thread " << k;
    ExpectOrdinaryId(call.id, call.utc_before_ms, call.utc_after_ms, kDefaultLayout, 1);
    distinct.insert(call.id);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads)) << describe(run);
}

TEST(TickmintLibraryThreads, IdsFromManyThreadsAreDistinctAndIncreasePerThread) {
  constexpr int kThreads = 8;
  constexpr std::size_t kIdsEach = 20000;
  const ProbeRun run = run_probe({"threads", std::to_string(kThreads), std::to_string(kIdsEach)},
                                 {}, std::chrono::seconds(60));
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const ProbeOutput output(run.out);
  std::vector<std::int64_t> all;
  for (int k = 0; k < kThreads; ++k) {
    const std::vector<std::int64_t> ids =
        parse_ids(output.text("thread." + std::to_string(k) + ".ids"));
    ASSERT_EQ(ids.size(), kIdsEach) << "thread " << k;
    EXPECT_GT(ids.front(), 0) << "thread " << k;
    const auto not_increasing =
        std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<std::int64_t>());
    EXPECT_TRUE(not_increasing == ids.end())
        << "thread " << k << ": " << *not_increasing << " followed by " << *(not_increasing + 1);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  const auto duplicate = std::adjacent_find(all.begin(), all.end());
  EXPECT_TRUE(duplicate == all.end()) << "id " << *duplicate << " was issued twice";
}

// ---------------------------------------------------------------------------
// fork() while another thread is inside a call.

struct ForkDuringCall {
  const char* name;
  std::string step;  // the process's first call, made by another thread
  int delay_ms;      // when the main thread forks
  std::int64_t child_worker_id;
};

class ForkDuringACall : public ::testing::TestWithParam<ForkDuringCall> {};

// The child must not inherit a lock held by a thread that does not exist
// there. The fork waits for the call under way, so the child continues the
// parent's generator as that call left it.
TEST_P(ForkDuringACall, LeavesTheChildAWorkingGenerator) {
  const ForkDuringCall& c = GetParam();
  const ProbeRun run = run_probe({"fork-during", c.step, std::to_string(c.delay_ms)});
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const ProbeOutput output(run.out);
  ASSERT_FALSE(output.has("fork.child")) << "the child's first call hung";
  const std::int64_t child_id = output.number("fork.child_id");
  EXPECT_EQ(low_bits(child_id >> 6, 6), c.child_worker_id) << child_id;
  EXPECT_GE(low_bits(child_id, 6), 5) << child_id;
  EXPECT_EQ(low_bits(output.number("parent.after_id") >> 6, 6), c.child_worker_id);
}

INSTANTIATE_TEST_SUITE_P(TickmintLibraryThreads, ForkDuringACall,
                         ::testing::Values(ForkDuringCall{"WhileCreating", Next(), 100, 1},
                                           ForkDuringCall{"WhileReconfiguring", Worker(3), 700, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TickmintLibraryThreads, ForkWhileAnotherThreadDrawsLeavesEveryChildAWorkingGenerator) {
  constexpr int kForks = 20;
  const ProbeRun run = run_probe({"fork-while-drawing", std::to_string(kForks)});
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const ProbeOutput output(run.out);
  EXPECT_EQ(output.number("forks.hung"), 0) << describe(run);
  for (int k = 0; k < kForks; ++k) {
    const std::string key = "fork." + std::to_string(k) + ".child_id";
    if (output.has(key)) {
      EXPECT_EQ(low_bits(output.number(key) >> 21, 1), 1) << key;
    }
  }
}

// ---------------------------------------------------------------------------
// pthread_cancel() of a thread inside a call.

struct CancelDuringCall {
  const char* name;
  const char* standard_error;             // "plain", or "full": a report blocks in write()
  std::vector<std::string> steps;         // the last is made by the thread that is cancelled
  std::optional<std::int64_t> worker_id;  // of the ids drawn; none when every call fails
  std::string report;                     // what the cancelled call reports
  std::string probe_stderr;               // what the main thread's steps report
};

void PrintTo(const CancelDuringCall& c, std::ostream* out) { *out << c.name; }

class CancelDuringACall : public ::testing::TestWithParam<CancelDuringCall> {};

// No call is a cancellation point: a cancel that arrives during a pause, or
// while a report waits for room on standard error, lets the call finish and
// ends the thread at its next cancellation point, and the host goes on.
TEST_P(CancelDuringACall, EndsTheThreadAfterTheCallAndKeepsTheHost) {
  const CancelDuringCall& c = GetParam();
  std::vector<std::string> args = {"cancel-during", c.standard_error, "200"};
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  const ProbeRun run = run_probe(args);
  ASSERT_FALSE(run.timed_out) << describe(run);
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, c.probe_stderr) << describe(run);
  const ProbeOutput output(run.out);
  EXPECT_EQ(output.number("cancel.returned"), 1);
  EXPECT_EQ(output.number("cancel.passed"), 0);
  EXPECT_EQ(output.text("cancel.ended"), "cancelled");
  EXPECT_EQ(unescape(output.text("cancel.stderr")), c.report);
  const std::int64_t after = output.number("after.id");
  if (c.worker_id) {
    if (output.has("cancel.id")) {
      EXPECT_EQ(low_bits(output.number("cancel.id") >> 6, 6), *c.worker_id);
    }
    EXPECT_EQ(low_bits(after >> 6, 6), *c.worker_id) << after;
    EXPECT_GE(low_bits(after, 6), 5) << after;
    EXPECT_EQ(unescape(output.text("after.stderr")), "");
  } else {
    EXPECT_EQ(output.number("cancel.id"), 0);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(unescape(output.text("after.stderr")), std::string("tickmint: ") + kUnusable + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    TickmintLibraryThreads, CancelDuringACall,
    ::testing::Values(
        CancelDuringCall{"WhileCreating", "plain", {Next()}, 1, "", ""},
        CancelDuringCall{"DuringSetWorkerIdsPause", "plain", {Next(), Worker(3)}, 3, "", ""},
        CancelDuringCall{"DuringSetOptionsPause", "plain", {Next(), Options(0, 6, 6)}, 1, "", ""},
        // NextId waits for the lock that the reconfiguration holds.
        CancelDuringCall{
            "WhileWaitingForTheLock", "plain", {Next(), "bg:" + Worker(3), Next()}, 3, "", ""},
        CancelDuringCall{"WhileAReportWaitsForRoom",
                         "full",
                         {Worker(64), Next()},
                         std::nullopt,
                         std::string("tickmint: ") + kUnusable + "\n",
                         "tickmint: WorkerId error. (range:[0, 63 ]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CancelStateCase {
  const char* name;
  const char* state;  // the thread's own: "disabled" or "enabled"
};

void PrintTo(const CancelStateCase& c, std::ostream* out) { *out << c.name; }

class CancelStateAcrossCalls : public ::testing::TestWithParam<CancelStateCase> {};

// A call holds cancellation off while it runs and then gives the thread the
// state it had back: one that had disabled cancellation itself still has it
// disabled, one that had enabled it has it enabled. The calls are the
// creating NextId, a reconfiguration, a NextId after creation and a failed
// reconfiguration, whose report holds cancellation off once more.
TEST_P(CancelStateAcrossCalls, IsTheThreadsOwnAfterEveryCall) {
  const std::string mode = std::string("cancel-") + GetParam().state + ":";
  const std::vector<std::string> steps = {Next(), Worker(3), Next(), Worker(64)};
  std::vector<std::string> args = {"calls"};
  for (const std::string& step : steps) args.push_back(mode + step);
  const ProbeRun run = run_probe(args);
  ASSERT_NO_FATAL_FAILURE(ExpectRanCleanly(run));
  const ProbeOutput output(run.out);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(output.text("call." + std::to_string(i) + ".cancel_state"), GetParam().state)
        << "after " << steps[i];
  }
  ExpectAccepted(parse_call(output, 0), 1);
  ExpectAccepted(parse_call(output, 1), 1);
  ExpectOrdinaryId(parse_call(output, 2), kDefaultLayout, 3);
  ExpectFailed(parse_call(output, 3), "WorkerId error. (range:[0, 63 ]");
}

INSTANTIATE_TEST_SUITE_P(TickmintLibrary, CancelStateAcrossCalls,
                         ::testing::Values(CancelStateCase{"Disabled", "disabled"},
                                           CancelStateCase{"Enabled", "enabled"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A clock before the base time, moved by libfaketime.

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A file that holds the fake time; removed at the end of the test.
class TimestampFile {
 public:
  explicit TimestampFile(const std::string& content) {
    std::string pattern = ::testing::TempDir() + "tickmint_faketime_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw_errno("mkstemp");
    path_ = pattern;
    const std::string line = content + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) throw_errno("write");
  }
  ~TimestampFile() { ::unlink(path_.c_str()); }
  TimestampFile(const TimestampFile&) = delete;
  TimestampFile& operator=(const TimestampFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every clock read in the child re-reads the file, so the probe moves the
// clock by rewriting it. Monotonic time stays real, so pauses are measured.
Environment fake_clock_environment(const TimestampFile& file) {
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  // AddressSanitizer insists on being loaded first unless told otherwise.
  const std::string asan =
      std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0";
  // Absolute times in the file are epoch seconds: libfaketime would read a
  // calendar date in the probe's zone.
  return {{"LD_PRELOAD", kLibfaketimePath},
          {"FAKETIME_FMT", "%s"},
          {"FAKETIME_NO_CACHE", "1"},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"FAKETIME_TIMESTAMP_FILE", file.path()},
          {"ASAN_OPTIONS", asan}};
}

TEST(TickmintLibrary, ClockBeforeTheBaseTimeFailsCreationUntilTheClockHasPassedIt) {
  ASSERT_STRNE(kLibfaketimePath, "")
      << "libfaketime.so.1 was not found when the build was configured; install Debian's "
         "libfaketime package and configure again";
  ASSERT_EQ(::access(kLibfaketimePath, R_OK), 0) << kLibfaketimePath << " is missing";
  constexpr std::int64_t k2024 = 1704067200000;  // 2024-01-01 00:00:00 UTC
  const TimestampFile clock("@1559347200");      // 2019-06-01 00:00:00 UTC
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Next(), Worker(5), Options(0, 10, 10),
                                    SetFakeClock("@1704067200"), Next(), Worker(9), Next()},
                                   calls, fake_clock_environment(clock)));
  ASSERT_LT(calls[0].utc_after_ms, kBaseTime) << "libfaketime did not move the probe's clock";
  for (int i = 0; i < 3; ++i) ExpectFailed(calls[i], "BaseTime error.");
  // The failed calls created nothing, so this one creates the default generator.
  ExpectAccepted(calls[4], 1);
  ASSERT_TRUE(calls[4].id.has_value());
  EXPECT_EQ(*calls[4].id & 0xFFF, 69);
  ExpectOrdinaryId(calls[4], kDefaultLayout, 1);
  EXPECT_GE(calls[4].utc_before_ms, k2024 - 1000) << "the probe did not move the fake clock";
  EXPECT_LT(calls[4].utc_after_ms, k2024 + 60000) << "the probe did not move the fake clock";
  // Nothing was poisoned.
  ExpectAccepted(calls[5], 1);
  ExpectOrdinaryId(calls[6], kDefaultLayout, 9);
}

// A clock past the last tick of 1+21 (2089-10-26T10:07:37.551Z) fails NextId
// with a report that names the reading, returns 0 and poisons nothing: once
// the clock is back, ids go on.
TEST(TickmintLibrary, ClockPastTheLastTickFailsNextIdUntilTheClockIsBack) {
  ASSERT_STRNE(kLibfaketimePath, "") << "libfaketime.so.1 was not found when configuring";
  constexpr std::int64_t kLastTickMs = kBaseTime + (std::int64_t{1} << 41) - 1;
  const TimestampFile clock("+0");
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Options(0, 1, 21), Next(), SetFakeClock("@3781159658"), Next(),
                                    Next(), SetFakeClock("+0"), Next()},
                                   calls, fake_clock_environment(clock)));
  ExpectOrdinaryId(calls[1], {1, 21}, 1);
  for (std::size_t i : {3u, 4u}) {
    ASSERT_GT(calls[i].utc_before_ms, kLastTickMs) << "the fake clock was not moved";
    ASSERT_TRUE(calls[i].id.has_value());
    EXPECT_EQ(*calls[i].id, 0);
    const std::string prefix = "tickmint: Clock error: no id fits the bit layout: the clock reads ";
    const std::string suffix =
        " ms since 1970-01-01 00:00:00 UTC, and the layout's last tick is at 3781159657551.\n";
    const std::string& report = calls[i].stderr_text;
    ASSERT_EQ(report.rfind(prefix, 0), 0u) << report;
    ASSERT_GT(report.size(), prefix.size() + suffix.size()) << report;
    ASSERT_EQ(report.substr(report.size() - suffix.size()), suffix) << report;
    const std::int64_t reading = std::stoll(report.substr(prefix.size()));
    EXPECT_GE(reading, calls[i].utc_before_ms) << report;
    EXPECT_LE(reading, calls[i].utc_after_ms) << report;
  }
  ExpectOrdinaryId(calls[6], {1, 21}, 1);
  EXPECT_GT(*calls[6].id, *calls[1].id);
}

// A system clock set back makes the generator issue rollback ids on the ticks
// below the last one, marked by sequence value 1, instead of failing or
// repeating ids; once the clock has caught up, ordinary ids go on.
TEST(TickmintLibrary, ClockSetBackGivesRollbackIdsBelowTheLastTick) {
  ASSERT_STRNE(kLibfaketimePath, "") << "libfaketime.so.1 was not found when configuring";
  const TimestampFile clock("+0");
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(
      RunCalls({Next(), Next(), SetFakeClock("-10"), Next(), Next(), SetFakeClock("+0"), Next()},
               calls, fake_clock_environment(clock)));
  ExpectOrdinaryId(calls[0], kDefaultLayout, 1);
  ExpectOrdinaryId(calls[1], kDefaultLayout, 1);
  const std::int64_t last_tick = *calls[1].id >> 12;
  ASSERT_LT(calls[3].utc_after_ms - kBaseTime, last_tick) << "the fake clock was not set back";
  for (std::size_t i : {3u, 4u}) {
    ASSERT_TRUE(calls[i].id.has_value());
    EXPECT_EQ(calls[i].stderr_text, "");
    EXPECT_EQ(low_bits(*calls[i].id, 12), 64 + 1) << "worker 1, rollback slot 1";
  }
  EXPECT_EQ(*calls[3].id >> 12, last_tick - 1);
  EXPECT_EQ(*calls[4].id >> 12, last_tick - 2);
  ExpectOrdinaryId(calls[6], kDefaultLayout, 1);
  EXPECT_GT(*calls[6].id, *calls[1].id);
}

// The rollback runs cycle through four slots, so every fifth step back
// reuses a slot while the last tick has barely moved: its run must go below
// the ticks that the slot's earlier run took instead of issuing them again.
TEST(TickmintLibrary, RepeatedStepsBackNeverRepeatAnId) {
  ASSERT_STRNE(kLibfaketimePath, "") << "libfaketime.so.1 was not found when configuring";
  // Stopped clocks: every ordinary id lands on one tick, and every step back
  // starts its rollback run just below it, so the fifth run takes slot 1
  // again right where the first one ran, however slowly the machine runs.
  const std::int64_t stopped_s = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 2;
  const std::string ahead = std::to_string(stopped_s);
  const std::string behind = std::to_string(stopped_s - 1);
  const TimestampFile clock("+0");
  std::vector<std::string> steps = {Next(), SetFakeClock(ahead), Next()};
  constexpr int kStepsBack = 6;
  constexpr int kRollbackIds = 2000;
  for (int i = 0; i < kStepsBack; ++i) {
    steps.insert(steps.end(),
                 {SetFakeClock(behind), Burst(kRollbackIds), SetFakeClock(ahead), Next()});
  }
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls(steps, calls, fake_clock_environment(clock)));
  for (int run = 0; run < kStepsBack; ++run) {
    const Call& burst = calls[4 + 4 * static_cast<std::size_t>(run)];
    ASSERT_EQ(burst.ids.size(), static_cast<std::size_t>(kRollbackIds));
    const std::int64_t slot = run % 4 + 1;
    for (const std::int64_t id : burst.ids) {
      ASSERT_EQ(low_bits(id, 6), slot)
          << "run " << run << ": not a rollback id of its slot: " << id;
    }
  }
  EXPECT_EQ(repeated(ids_of(calls)), std::vector<std::int64_t>{});
}

// After a burst the generator drifts ahead of the clock. A clock set back
// by far more than drift can explain is a step back: the calls go on at
// once with rollback ids below the last tick instead of waiting out the
// step with the lock held.
TEST(TickmintLibrary, ClockSetBackWhileDriftingGivesRollbackIdsWithoutWaiting) {
  ASSERT_STRNE(kLibfaketimePath, "") << "libfaketime.so.1 was not found when configuring";
  constexpr std::int64_t kStepNs = 10'000'000'000;
  // The burst runs on a stopped clock two seconds ahead, so it drifts however
  // slowly the machine runs it; then the stopped clock steps back 10 s.
  const std::int64_t stopped_s = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 2;
  const TimestampFile clock("+0");
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Next(), SetFakeClock(std::to_string(stopped_s)), Burst(100000),
                                    SetFakeClock(std::to_string(stopped_s - 10)), Burst(30000)},
                                   calls, fake_clock_environment(clock)));
  const std::int64_t last_tick = calls[2].ids.back() >> 12;
  ASSERT_GT(last_tick, calls[2].utc_after_ms - kBaseTime) << "the burst did not drift ahead";
  EXPECT_LT(calls[4].elapsed_ns, kStepNs / 2) << "the calls waited out the step back";
  ASSERT_EQ(calls[4].ids.size(), 30000u);
  for (std::size_t i = 0; i < calls[4].ids.size(); ++i) {
    const std::int64_t id = calls[4].ids[i];
    ASSERT_EQ(low_bits(id, 12), 64 + 1) << "id " << i << " is no rollback id of slot 1: " << id;
    ASSERT_EQ(id >> 12, last_tick - 1 - static_cast<std::int64_t>(i)) << "id " << i;
  }
  EXPECT_EQ(repeated(ids_of(calls)), std::vector<std::int64_t>{});
}

// Layouts whose bit lengths add up alike share the low bits of an id: after a
// change of layout and a step back of the clock, the rollback ids of the new
// layout (worker part, slot 1..4) would have the values of ordinary ids that
// the old layout issued on the same ticks. No id may come twice. The
// worker's own table (SnowWorkerM1Layouts) runs this and more changes of
// layout on a scripted clock; here one of them runs through the library's
// records on the real clock.
TEST(TickmintLibrary, ChangeOfLayoutThenAStepBackNeverRepeatsAnId) {
  ASSERT_STRNE(kLibfaketimePath, "") << "libfaketime.so.1 was not found when configuring";
  const TimestampFile clock("+0");
  std::vector<Call> calls;
  // 5+7, then worker 3 of 6+6.
  ASSERT_NO_FATAL_FAILURE(
      RunCalls({Options(0, 5, 7), Burst(100000), Worker(3), SetFakeClock("-3"), Burst(100000)},
               calls, fake_clock_environment(clock)));
  ExpectAccepted(calls[0], 1);
  ExpectAccepted(calls[2], 1);
  ASSERT_EQ(calls[4].ids.size(), 100000u);
  const std::int64_t first_slot = low_bits(calls[4].ids.front(), 6);
  ASSERT_TRUE(first_slot >= 1 && first_slot <= 4)
      << "no rollback id after the step back: " << calls[4].ids.front();
  EXPECT_EQ(repeated(ids_of(calls)), std::vector<std::int64_t>{});
}

// ---------------------------------------------------------------------------
// Under a lease: a record handed over in TICKMINT_LEASE_FD, as `tickmint
// lease` hands COMMAND one.

// Slip caught: a leased process that never calls SetWorkerId drawing as
// worker 1, and SetWorkerId moving it off the leased id (or poisoning it).
TEST(TickmintLibraryLease, DrawsAsTheLeasedWorkerAndRefusesAnyOther) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(
      RunCalls({Next(), Worker(8), Next(), Worker(9), Next()}, calls, {}, {"9", "600000"}));
  ExpectOrdinaryId(calls[0], kDefaultLayout, 9);
  ExpectFailed(calls[1],
               "Lease error: this process draws under the lease on worker id 9 "
               "(TICKMINT_LEASE_FD); SetWorkerId(8) would draw under a worker id that another "
               "process may hold.");
  ExpectOrdinaryId(calls[2], kDefaultLayout, 9);
  EXPECT_LT(calls[3].elapsed_ns, kNoPauseBelowNs) << "asking for the leased id changes nothing";
  ExpectOrdinaryId(calls[4], kDefaultLayout, 9);
}

// The lease's layout reaches the generator: worker ids past 63 work.
TEST(TickmintLibraryLease, TakesTheLeasesLayout) {
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Next()}, calls, {}, {"--layout", "10+12", "1000", "600000"}));
  ExpectOrdinaryId(calls[0], {10, 12}, 1000);
}

struct RefusedLeaseCase {
  const char* name;
  std::vector<std::string> lease;
  Environment extra;
  std::string message_start;
};

class TickmintLibraryRefusedLease : public ::testing::TestWithParam<RefusedLeaseCase> {};

// Slips caught: a deadline that is not checked at every call, an ended
// lease that still draws, and a record that need not be sealed (which
// COMMAND could then rewrite) or need not be a record at all.
TEST_P(TickmintLibraryRefusedLease, NextIdFailsWithOneLine) {
  const RefusedLeaseCase& c = GetParam();
  std::vector<Call> calls;
  ASSERT_NO_FATAL_FAILURE(RunCalls({Next(), Next()}, calls, c.extra, c.lease));
  for (const Call& call : calls) {
    ASSERT_TRUE(call.id.has_value());
    EXPECT_EQ(*call.id, 0);
    EXPECT_EQ(call.stderr_text.rfind("tickmint: " + c.message_start, 0), 0u) << call.stderr_text;
    EXPECT_EQ(std::count(call.stderr_text.begin(), call.stderr_text.end(), '\n'), 1)
        << call.stderr_text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickmintLibraryRefusedLease,
    ::testing::Values(
        RefusedLeaseCase{"PastTheDeadline",
                         {"9", "-5"},
                         {},
                         "Lease error: worker id 9 is held only until its lease's deadline, "},
        RefusedLeaseCase{"Fenced",
                         {"--ended", "fenced", "9", "600000"},
                         {},
                         "Lease error: the lease on worker id 9 has ended (fenced): no id is "
                         "issued under it."},
        RefusedLeaseCase{
            "Unsealed", {"--unsealed", "9", "600000"}, {}, "Lease error: TICKMINT_LEASE_FD="},
        RefusedLeaseCase{"NotARecord",
                         {},
                         {{"TICKMINT_LEASE_FD", "0"}},
                         "Lease error: TICKMINT_LEASE_FD=0 names no lease record: the descriptor "
                         "is no record's memory file."},
        RefusedLeaseCase{"NotANumber",
                         {},
                         {{"TICKMINT_LEASE_FD", "seven"}},
                         "Lease error: TICKMINT_LEASE_FD=seven names no lease record: not a "
                         "descriptor number."}),
    [](const ::testing::TestParamInfo<RefusedLeaseCase>& info) { return info.param.name; });

}  // namespace
