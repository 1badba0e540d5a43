// Black-box tests of the tickmint command: each case runs the built program
// as a child process and compares its standard output, its standard error
// and its exit status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

// libfaketime (0.9.10) keeps the count of an "i" clock's readings in POSIX
// shared memory named after the process id (/dev/shm/faketime_shm_PID and
// sem.faketime_sem_PID), which each process creates exclusively at its
// start and removes at its exit. A process killed before its exit leaves
// them behind, and a later one that gets the same pid cannot create its
// own: it then reads the real clock, whatever FAKETIME says. Removes those
// of processes that are gone.
void remove_stale_faketime_memory() {
  DIR* shm = opendir("/dev/shm");
  if (shm == nullptr) return;
  for (const dirent* entry; (entry = readdir(shm)) != nullptr;) {
    const std::string name = entry->d_name;
    for (const std::string prefix : {"faketime_shm_", "sem.faketime_sem_"}) {
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string digits = name.substr(prefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(digits));
      if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(("/dev/shm/" + name).c_str());
    }
  }
  closedir(shm);
}

// The environment that runs the command on libfaketime's clock `faketime`,
// given in seconds since the epoch.
Environment fake_clock(const std::string& faketime) {
  remove_stale_faketime_memory();
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  // AddressSanitizer insists on being loaded first unless told otherwise.
  const std::string asan =
      std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0";
  return {{"LD_PRELOAD", kLibfaketime},
          {"FAKETIME_FMT", "%s"},
          {"FAKETIME", faketime},
          {"ASAN_OPTIONS", asan}};
}

// ---------------------------------------------------------------------------
// The command's cases, which tests/run_cli_cases.py runs against the
// packages' commands too (tests/data/cli_cases.json): help and version, fixed
// ids with exact output, bad usage
// (one line on standard error, exit status 2, and nothing or only the whole
// lines before a bad line of standard input on standard output), and
// standard output that cannot be written (the command stops at the first
// failed write or the final flush, within a buffer's worth of lines, with
// one line on standard error and exit status 1; without that, next -n with a
// large count would draw for half an hour), closed or unreadable standard
// streams (one line, exit status 1), and a closed pipe (SIGPIPE, or with it
// ignored one line and exit status 1). The fields of many more ids, in
// every layout, are tested against the table of ids (id_table_test.cc).

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> input;  // standard input
  std::optional<std::string> shell;  // a script that runs the command as "$@"
  std::optional<std::string> clock;  // libfaketime's start, seconds since 1970
  std::optional<std::string> out;    // unchecked when not given
  std::string err;
  int status;
};

template <typename T>
std::optional<T> optional_field(const nlohmann::json& row, const char* key) {
  if (!row.contains(key)) return std::nullopt;
  return row.at(key).get<T>();
}

std::vector<CliCase> load_cli_cases() {
  std::ifstream file(TICKMINT_CLI_CASES);
  const nlohmann::json table = nlohmann::json::parse(file);
  std::vector<CliCase> cases;
  for (const auto& row : table.at("cases")) {
    cases.push_back(
        {row.at("name").get<std::string>(), row.at("args").get<std::vector<std::string>>(),
         optional_field<std::string>(row, "stdin"), optional_field<std::string>(row, "shell"),
         optional_field<std::string>(row, "clock"), optional_field<std::string>(row, "out"),
         row.at("err").get<std::string>(), row.at("status").get<int>()});
  }
  return cases;
}

void PrintTo(const CliCase& c, std::ostream* out) { *out << c.name; }

class Cases : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cases, GiveTheirOutputAndStatus) {
  const CliCase& c = GetParam();
  Environment clock;
  if (c.clock) {
    ASSERT_STRNE(kLibfaketime, "") << "libfaketime.so.1 was not found when configuring";
    clock = fake_clock("@" + *c.clock);
  }
  const CommandRun result =
      c.shell ? run_in_shell(*c.shell, c.args) : run(c.args, c.input ? &*c.input : nullptr, clock);
  if (c.out) {
    EXPECT_EQ(result.out, *c.out);
  }
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(TickmintCommand, Cases, ::testing::ValuesIn(load_cli_cases()),
                         [](const auto& info) { return info.param.name; });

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
  // Ids printed mean that SetWorkerId found the clock past the base time:
  // the scripted clock was not the one read. Say which time the ids carry.
  EXPECT_EQ(result.out, "") << "the first id carries Unix ms "
                            << (result.out.empty()
                                    ? 0
                                    : tickmint_id_unix_ms(std::stoll(result.out), 6, 6))
                            << ", not the scripted clock's";
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("tickmint: BaseTime error\\.\n"
                             "tickmint next: the library drew id [1-9][0-9]* as "
                             "worker 1, not as worker 7; the worker id was not set\n")))
      << result.err;
  EXPECT_EQ(result.status, 1);
}

}  // namespace
