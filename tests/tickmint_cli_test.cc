// Black-box tests of the tickmint command: each case runs the built program
// as a child process and compares its standard output, its standard error
// and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "tickmint.h"

namespace {

using tickmint_test::child_environment;
using tickmint_test::ChildProcess;
using tickmint_test::Clock;
using tickmint_test::Environment;
using tickmint_test::exit_code;

constexpr const char* kCommand = TICKMINT_COMMAND_PATH;
constexpr const char* kLibfaketime = TICKMINT_LIBFAKETIME_PATH;  // empty: not found

// The zone every run is in. Its offset is far from 0 (UTC+05:30 all year),
// so a time or a tick taken from a local clock instead of UTC lies hours
// away from the expected texts and from the test's UTC readings.
constexpr const char* kZone = "Asia/Kolkata";

// The base time less half a millisecond, in seconds for FAKETIME_FMT=%s.
constexpr const char* kJustBeforeBaseTime = "1582136401.9995";

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` in kZone; `extra` adds to the environment or replaces in it.
CommandRun run_argv(const std::vector<std::string>& argv, const Environment& extra) {
  // Without its zone file the C library would silently take UTC.
  if (::access((std::string("/usr/share/zoneinfo/") + kZone).c_str(), R_OK) != 0) {
    throw std::runtime_error(std::string("no zone file for ") + kZone + "; install tzdata");
  }
  Environment environment = {{"TZ", kZone}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  ChildProcess child(argv, child_environment(environment, {"LD_PRELOAD", "FAKETIME*", "TZ"}));
  EXPECT_TRUE(child.started()) << child.spawn_error();
  CommandRun result;
  if (!child.read_until_eof(Clock::now() + std::chrono::seconds(30))) {
    ADD_FAILURE() << "timed out";
    child.kill();
  }
  result.status = exit_code(child.wait());
  result.out = child.unread_output();
  result.err = child.error_output();
  return result;
}

// Runs the command with `args`; with `input`, that text is its standard
// input (through a shell pipe, since the child's own standard input is
// /dev/null).
CommandRun run(const std::vector<std::string>& args, const std::string* input = nullptr,
               const Environment& extra = {}) {
  std::vector<std::string> argv;
  if (input != nullptr) {
    argv = {"/bin/sh", "-c", "input=$1; shift; printf '%s' \"$input\" | \"$@\"", "sh", *input};
  }
  std::vector<std::string> command = tickmint_test::target_command({kCommand});
  argv.insert(argv.end(), command.begin(), command.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, extra);
}

// Runs the shell script `script`, in which "$@" is the command with `args`,
// stopped after 20 s (status 124) should it still run.
CommandRun run_in_shell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = tickmint_test::target_command({kCommand});
  argv.insert(argv.begin(), {"/bin/sh", "-c", script, "sh", "timeout", "20"});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, {});
}

std::int64_t utc_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------
// decode: fixed ids, exact output. The expected times were worked out apart
// from the program (on 400-year Gregorian cycles). The fields of many more
// ids, in every layout, are tested against the table of ids
// (id_table_test.cc).

struct DecodeCase {
  const char* name;
  std::vector<std::string> args;
  const char* input;  // standard input, or nullptr
  const char* out;
};

const DecodeCase kDecodeCases[] = {
    {"DefaultLayout",
     {"decode", "883403233222981"},
     nullptr,
     "id=883403233222981 tick=215674617486 time=2026-12-20T23:56:59.486Z worker_id=5 sequence=5 "
     "kind=ordinary\n"},
    {"RollbackId",
     {"decode", "883403233226689"},
     nullptr,
     "id=883403233226689 tick=215674617486 time=2026-12-20T23:56:59.486Z worker_id=63 "
     "sequence=1 kind=rollback\n"},
    {"LayoutOption",
     {"decode", "--layout", "10+10", "2097151"},
     nullptr,
     "id=2097151 tick=1 time=2020-02-19T18:20:02.001Z worker_id=1023 sequence=1023 "
     "kind=ordinary\n"},
    {"ShortLayoutOptionAfterTheId",
     {"decode", "2097151", "-l10+10"},
     nullptr,
     "id=2097151 tick=1 time=2020-02-19T18:20:02.001Z worker_id=1023 sequence=1023 "
     "kind=ordinary\n"},
    {"Json",
     {"decode", "--json", "883403233226689"},
     nullptr,
     "{\"id\":\"883403233226689\",\"tick\":215674617486,\"unix_ms\":1797811019486,"
     "\"time\":\"2026-12-20T23:56:59.486Z\",\"worker_id\":63,\"sequence\":1,"
     "\"kind\":\"rollback\"}\n"},
    {"StandardInputWithTrailingBlanksAndCrLf",
     {"decode", "--json"},
     "1\n4096005 \t\r\n",
     "{\"id\":\"1\",\"tick\":0,\"unix_ms\":1582136402000,\"time\":\"2020-02-19T18:20:02.000Z\","
     "\"worker_id\":0,\"sequence\":1,\"kind\":\"rollback\"}\n"
     "{\"id\":\"4096005\",\"tick\":1000,\"unix_ms\":1582136403000,"
     "\"time\":\"2020-02-19T18:20:03.000Z\",\"worker_id\":0,\"sequence\":5,\"kind\":"
     "\"ordinary\"}\n"},
    {"StandardInputWithoutFinalNewline",
     {"decode", "-l", "10+10"},
     "2097151",
     "id=2097151 tick=1 time=2020-02-19T18:20:02.001Z worker_id=1023 sequence=1023 "
     "kind=ordinary\n"},
    {"EmptyStandardInput", {"decode"}, "", ""},
    // Blanks around an id are dropped alike in arguments and on standard
    // input, where blank lines are skipped.
    {"BlanksAroundArguments",
     {"decode", " 5", "\t4096005 \r"},
     nullptr,
     "id=5 tick=0 time=2020-02-19T18:20:02.000Z worker_id=0 sequence=5 kind=ordinary\n"
     "id=4096005 tick=1000 time=2020-02-19T18:20:03.000Z worker_id=0 sequence=5 kind=ordinary\n"},
    {"BlanksAroundLinesAndBlankLines",
     {"decode"},
     "\n 5\n \t\r\n\t4096005 \r\n\n",
     "id=5 tick=0 time=2020-02-19T18:20:02.000Z worker_id=0 sequence=5 kind=ordinary\n"
     "id=4096005 tick=1000 time=2020-02-19T18:20:03.000Z worker_id=0 sequence=5 kind=ordinary\n"},
    {"OnlyBlankLines", {"decode"}, "\n\n \n", ""},
    // 64 bytes is the longest text an id is read from.
    {"SixtyFourBytesWithLeadingZeros",
     {"decode", std::string(63, '0') + "5"},
     nullptr,
     "id=5 tick=0 time=2020-02-19T18:20:02.000Z worker_id=0 sequence=5 kind=ordinary\n"},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, PrintsTheFields) {
  const DecodeCase& c = GetParam();
  const std::string input = c.input != nullptr ? c.input : "";
  const CommandRun result = run(c.args, c.input != nullptr ? &input : nullptr);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(TickmintCommand, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Bad usage: one line on standard error, exit status 2, and nothing (or only
// the whole lines before a bad line of standard input) on standard output.

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* input;
  std::string err;
  const char* out = "";
};

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

const std::string kLongBadArgumentMessage =
    "tickmint decode: '" + repeated("\\x01", 40) + "'... is not a decimal id\n";

const UsageCase kUsageCases[] = {
    {"NoCommand",
     {},
     nullptr,
     "tickmint: no command given; 'tickmint --help' lists the commands\n"},
    {"UnknownCommand",
     {"mint"},
     nullptr,
     "tickmint: unknown command 'mint'; 'tickmint --help' lists the commands\n"},
    {"UnknownTopLevelOption",
     {"--json"},
     nullptr,
     "tickmint: unknown option '--json'; 'tickmint --help' lists the commands\n"},
    {"NotANumber", {"decode", "12a"}, nullptr, "tickmint decode: '12a' is not a decimal id\n"},
    {"Negative", {"decode", "--", "-5"}, nullptr, "tickmint decode: '-5' is not a decimal id\n"},
    {"Zero",
     {"decode", "0"},
     nullptr,
     "tickmint decode: '0' is out of range (1 to 9223372036854775807)\n"},
    {"Past63Bits",
     {"decode", "9223372036854775808"},
     nullptr,
     "tickmint decode: '9223372036854775808' is out of range (1 to 9223372036854775807)\n"},
    {"Past64Bits",
     {"decode", "99999999999999999999"},
     nullptr,
     "tickmint decode: '99999999999999999999' is out of range (1 to 9223372036854775807)\n"},
    {"BadIdAfterGoodOnesPrintsNothing",
     {"decode", "1", "2", "x"},
     nullptr,
     "tickmint decode: 'x' is not a decimal id\n"},
    {"BlankInsideAnId",
     {"decode", " 5 6"},
     nullptr,
     "tickmint decode: '5 6' is not a decimal id\n"},
    {"BlankArgument", {"decode", " \t"}, nullptr, "tickmint decode: '' is not a decimal id\n"},
    {"Sign", {"decode", "+5"}, nullptr, "tickmint decode: '+5' is not a decimal id\n"},
    {"StandardInputBlankInsideAnId",
     {"decode"},
     "5\n\t6\t7\n",
     "tickmint decode: standard input line 2: '6\\x097' is not a decimal id\n",
     "id=5 tick=0 time=2020-02-19T18:20:02.000Z worker_id=0 sequence=5 kind=ordinary\n"},
    {"ControlBytesAreEscaped",
     {"decode", "1\n2"},
     nullptr,
     "tickmint decode: '1\\x0a2' is not a decimal id\n"},
    // Bad input is quoted up to its first 40 bytes.
    {"LongBadArgumentIsQuotedInPart",
     {"decode", std::string(41, '\x01')},
     nullptr,
     kLongBadArgumentMessage},
    {"ArgumentOverSixtyFourBytes",
     {"decode", std::string(64, '0') + "5"},
     nullptr,
     "tickmint decode: '0000000000000000000000000000000000000000'... is too long for an id (more "
     "than 64 bytes)\n"},
    {"StandardInputLineOverSixtyFourBytes",
     {"decode"},
     "5\n7777777777777777777777777777777777777777777777777777777777777777\t\n6\n",
     "tickmint decode: standard input line 2: '7777777777777777777777777777777777777777'... is too "
     "long for an id (more than 64 bytes)\n",
     "id=5 tick=0 time=2020-02-19T18:20:02.000Z worker_id=0 sequence=5 kind=ordinary\n"},
    {"UnknownOption",
     {"decode", "--frob", "1"},
     nullptr,
     "tickmint decode: unknown option '--frob'\n"},
    {"UnknownShortOption", {"decode", "-x"}, nullptr, "tickmint decode: unknown option '-x'\n"},
    {"OptionWithoutItsValue",
     {"decode", "--layout"},
     nullptr,
     "tickmint decode: option '--layout' needs a value\n"},
    {"ShortOptionWithoutItsValue",
     {"decode", "-l"},
     nullptr,
     "tickmint decode: option '-l' needs a value\n"},
    {"LayoutNotWPlusS",
     {"decode", "-l", "6x6", "1"},
     nullptr,
     "tickmint decode: -l: '6x6' is not W+S, such as 6+6\n"},
    {"LongLayoutNamedAsTyped",
     {"decode", "--layout", "7+16", "1"},
     nullptr,
     "tickmint decode: --layout: '7+16' is not a layout the library accepts (1 or more worker id "
     "bits, 3 to 21 sequence bits, 22 at most together)\n"},
    {"LayoutWithoutWorkerBits",
     {"decode", "--layout=0+6", "1"},
     nullptr,
     "tickmint decode: --layout: '0+6' is not a layout the library accepts (1 or more worker id "
     "bits, "
     "3 to 21 sequence bits, 22 at most together)\n"},
    {"LayoutWithTwoSequenceBits",
     {"decode", "-l", "6+2", "1"},
     nullptr,
     "tickmint decode: -l: '6+2' is not a layout the library accepts (1 or more worker id bits, "
     "3 to 21 sequence bits, 22 at most together)\n"},
    {"LayoutOver22Bits",
     {"decode", "-l", "12+11", "1"},
     nullptr,
     "tickmint decode: -l: '12+11' is not a layout the library accepts (1 or more worker id "
     "bits, 3 to 21 sequence bits, 22 at most together)\n"},
    {"BadStandardInputLineAfterGoodOnes",
     {"decode"},
     "4096005\n\n7x\n8\n",
     "tickmint decode: standard input line 3: '7x' is not a decimal id\n",
     "id=4096005 tick=1000 time=2020-02-19T18:20:03.000Z worker_id=0 sequence=5 kind=ordinary\n"},
    {"NextCountZero",
     {"next", "-n", "0"},
     nullptr,
     "tickmint next: -n: '0' is out of range (1 to 18446744073709551615)\n"},
    {"NextCountNotANumber",
     {"next", "--count=ten"},
     nullptr,
     "tickmint next: --count: 'ten' is not a decimal number\n"},
    {"NextWorkerId64",
     {"next", "--worker-id", "64"},
     nullptr,
     "tickmint next: --worker-id: '64' is out of range (0 to 63)\n"},
    {"NextShortWorkerId64",
     {"next", "-w64"},
     nullptr,
     "tickmint next: -w: '64' is out of range (0 to 63)\n"},
    {"NextCountWithoutItsValue",
     {"next", "-n"},
     nullptr,
     "tickmint next: option '-n' needs a value\n"},
    {"NextTakesNoOperands", {"next", "5"}, nullptr, "tickmint next: unexpected argument '5'\n"},
    {"NextUnknownOption",
     {"next", "--layout", "6+6"},
     nullptr,
     "tickmint next: unknown option '--layout'\n"},
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, FailsWithOneLineAndStatusTwo) {
  const UsageCase& c = GetParam();
  const std::string input = c.input != nullptr ? c.input : "";
  const CommandRun result = run(c.args, c.input != nullptr ? &input : nullptr);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, 2);
}

INSTANTIATE_TEST_SUITE_P(TickmintCommand, Usage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sanitizers reserve far more address space than a limit on it allows,
// and so does qemu-user for itself (its code buffer alone takes 128 MB), so
// their builds run the command without one. (child_process.h defines the
// emulator's name in every build, as "" where there is none.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TICKMINT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TICKMINT_TEST_SANITIZED 1
#endif
#endif
#if defined(TICKMINT_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string address_space_limit() {
  if (kSanitized || !tickmint_test::target_emulator().empty()) return "";
  return "ulimit -v 100000; ";
}

// A line far longer than any id is refused from its first bytes: decode
// neither holds it in memory (here it may not take 100 MB) nor quotes it
// back whole.
TEST(TickmintCommand, DecodeRefusesAHugeLineWithoutReadingItWhole) {
  const CommandRun result =
      run_in_shell(address_space_limit() +
                       "head -c 300000000 /dev/zero 2>/dev/null | tr '\\0' 7 2>/dev/null | \"$@\"",
                   {"decode"});
  EXPECT_EQ(result.err,
            "tickmint decode: standard input line 1: '7777777777777777777777777777777777777777'... "
            "is too long for an id (more than 64 bytes)\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written: the command stops at the first
// failed write (or the final flush), within a buffer's worth of lines, with
// one line on standard error and exit status 1. Without that, next -n with a
// large count would draw for half an hour. Standard input that cannot be
// read ends decode alike: a read error is not the end of the input.

struct StreamFailureCase {
  const char* name;
  const char* script;  // runs the command as "$@"
  std::vector<std::string> args;
  const char* err;
};

const StreamFailureCase kStreamFailureCases[] = {
    {"NextToAFullDevice",
     "\"$@\" >/dev/full",
     {"next", "-n", "100000000"},
     "tickmint next: standard output: No space left on device\n"},
    {"NextJsonToAFullDevice",
     "\"$@\" >/dev/full",
     {"next", "--json", "-n", "100000000"},
     "tickmint next: standard output: No space left on device\n"},
    {"NextOneIdToAFullDevice",
     "\"$@\" >/dev/full",
     {"next"},
     "tickmint next: standard output: No space left on device\n"},
    {"NextToAClosedPipeWithSigpipeIgnored",
     // The pipeline's own status is that of ':', which has ended before most
     // writes: the command's status comes out through fd 3.
     "trap '' PIPE; status=$({ { \"$@\"; echo $? >&3; } | :; } 3>&1); exit \"$status\"",
     {"next", "-n", "100000000"},
     "tickmint next: standard output: Broken pipe\n"},
    {"DecodeOfEndlessInputToAFullDevice",
     "yes 4096005 2>/dev/null | \"$@\" >/dev/full",
     {"decode"},
     "tickmint decode: standard output: No space left on device\n"},
    {"DecodeArgumentsToAFullDevice",
     "\"$@\" >/dev/full",
     {"decode", "5"},
     "tickmint decode: standard output: No space left on device\n"},
    {"DecodeFromADirectory",
     "\"$@\" </",
     {"decode"},
     "tickmint decode: standard input: Is a directory\n"},
    {"DecodeFromAClosedStandardInput",
     "\"$@\" <&-",
     {"decode"},
     "tickmint decode: standard input: Bad file descriptor\n"},
};

void PrintTo(const StreamFailureCase& c, std::ostream* out) { *out << c.name; }

class StreamFailure : public ::testing::TestWithParam<StreamFailureCase> {};

TEST_P(StreamFailure, StopsWithOneLineAndStatusOne) {
  const StreamFailureCase& c = GetParam();
  const CommandRun result = run_in_shell(c.script, c.args);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(TickmintCommand, StreamFailure, ::testing::ValuesIn(kStreamFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Help and version.

TEST(TickmintCommand, VersionIsTheHeaders) {
  const CommandRun result = run({"--version"});
  EXPECT_EQ(result.out, "tickmint " + std::to_string(TICKMINT_VERSION_MAJOR) + "." +
                            std::to_string(TICKMINT_VERSION_MINOR) + "." +
                            std::to_string(TICKMINT_VERSION_PATCH) + "\n");
  EXPECT_EQ(result.status, 0);
}

TEST(TickmintCommand, HelpGoesToStandardOutput) {
  const struct {
    std::vector<std::string> args;
    const char* first_line;
    const char* mentions;
  } cases[] = {
      {{"--help"}, "Usage: tickmint COMMAND [OPTION]... [ARGUMENT]...", "decode"},
      {{"-h"}, "Usage: tickmint COMMAND [OPTION]... [ARGUMENT]...", "next"},
      {{"next", "--help"}, "Usage: tickmint next [-n COUNT] [-w N] [--json]", "pauses"},
      {{"decode", "-h"}, "Usage: tickmint decode [-l W+S] [--json] [ID...]", "standard input"},
  };
  for (const auto& c : cases) {
    const CommandRun result = run(c.args);
    EXPECT_EQ(lines_of(result.out).at(0), c.first_line);
    EXPECT_NE(result.out.find(c.mentions), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// ---------------------------------------------------------------------------
// next: ids drawn through the library, checked by decoding them.

struct DrawnId {
  std::int64_t id;
  std::int64_t tick;
  std::uint32_t worker_id;
  std::uint32_t sequence;
};

DrawnId decoded(std::int64_t id) {
  return {id, tickmint_id_tick(id, 6, 6), tickmint_id_worker_id(id, 6, 6),
          tickmint_id_sequence(id, 6, 6)};
}

// Ordinary ids of `worker_id`, increasing, drawn between the two readings.
void ExpectDrawnIds(const std::vector<DrawnId>& ids, std::size_t count, std::uint32_t worker_id,
                    std::int64_t before_ms, std::int64_t after_ms) {
  ASSERT_EQ(ids.size(), count);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].worker_id, worker_id) << ids[i].id;
    EXPECT_GE(ids[i].sequence, 5u) << ids[i].id;
    EXPECT_GE(ids[i].tick + TICKMINT_BASE_TIME_MS, before_ms) << ids[i].id;
    EXPECT_LE(ids[i].tick + TICKMINT_BASE_TIME_MS, after_ms) << ids[i].id;
    if (i > 0) {
      EXPECT_GT(ids[i].id, ids[i - 1].id);
    }
  }
}

TEST(TickmintCommand, NextPrintsIdsOfTheFirstUseWorker) {
  const std::int64_t before = utc_ms();
  const CommandRun result = run({"next", "-n", "3"});
  const std::int64_t after = utc_ms();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  std::vector<DrawnId> ids;
  for (const std::string& line : lines_of(result.out)) {
    ASSERT_TRUE(std::regex_match(line, std::regex("[1-9][0-9]*"))) << line;
    ids.push_back(decoded(std::stoll(line)));
  }
  ExpectDrawnIds(ids, 3, 1, before, after);
}

TEST(TickmintCommand, NextJsonGivesTheDecodedFieldsOfItsWorker) {
  const std::int64_t before = utc_ms();
  const CommandRun result = run({"next", "--json", "--count", "2", "-w", "42"});
  const std::int64_t after = utc_ms();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::regex object(
      "\\{\"id\":\"([0-9]+)\",\"tick\":([0-9]+),\"unix_ms\":([0-9]+),\"time\":\"([^\"]+)\","
      "\"worker_id\":([0-9]+),\"sequence\":([0-9]+),\"kind\":\"ordinary\"\\}");
  std::vector<DrawnId> ids;
  for (const std::string& line : lines_of(result.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, object)) << line;
    const DrawnId id = decoded(std::stoll(m[1]));
    EXPECT_EQ(std::stoll(m[2]), id.tick) << line;
    EXPECT_EQ(std::stoll(m[3]), id.tick + TICKMINT_BASE_TIME_MS) << line;
    EXPECT_EQ(std::stoul(m[5]), id.worker_id) << line;
    EXPECT_EQ(std::stoul(m[6]), id.sequence) << line;
    // decode gives the same time for the id.
    const CommandRun again = run({"decode", m[1]});
    EXPECT_NE(again.out.find(" time=" + m[4].str() + " "), std::string::npos) << again.out;
    ids.push_back(id);
  }
  ExpectDrawnIds(ids, 2, 42, before, after);
}

// The environment that runs the command on libfaketime's clock `faketime`,
// given in seconds since the epoch.
Environment fake_clock(const std::string& faketime) {
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  // AddressSanitizer insists on being loaded first unless told otherwise.
  const std::string asan =
      std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0";
  return {{"LD_PRELOAD", kLibfaketime},
          {"FAKETIME_FMT", "%s"},
          {"FAKETIME", faketime},
          {"ASAN_OPTIONS", asan}};
}

// A library that fails (here: a clock before its base time, 2019-06-01
// 00:00:00 UTC) makes next exit 1 after the library's own report, with
// nothing on standard output.
TEST(TickmintCommand, NextExitsOneWhenTheLibraryFails) {
  ASSERT_STRNE(kLibfaketime, "") << "libfaketime.so.1 was not found when configuring";
  const CommandRun result = run({"next", "-n", "2"}, nullptr, fake_clock("@1559347200"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tickmint: BaseTime error.\n");
  EXPECT_EQ(result.status, 1);
}

// A clock that reads just before the base time at the first reading (the
// one SetWorkerId's creation of the generator makes) and a second later at
// every further one: SetWorkerId fails and creates nothing, and NextId
// creates the default generator, worker 1. next must not print its ids.
TEST(TickmintCommand, NextRefusesIdsOfAnotherWorker) {
  ASSERT_STRNE(kLibfaketime, "") << "libfaketime.so.1 was not found when configuring";
  const CommandRun result = run({"next", "-n", "2", "-w", "7"}, nullptr,
                                fake_clock(std::string("@") + kJustBeforeBaseTime + " i1.0"));
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("tickmint: BaseTime error\\.\n"
                             "tickmint next: the library drew id [1-9][0-9]* as "
                             "worker 1, not as worker 7; the worker id was not set\n")))
      << result.err;
  EXPECT_EQ(result.status, 1);
}

}  // namespace
