// What the subcommands of the tickmint command share: their entry points,
// the exit statuses and the one-line messages for bad usage.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tickmint_cli {

inline constexpr int kExitOk = 0;
// The library reported a failure, or standard output could not be written.
inline constexpr int kExitFailure = 1;
// Bad usage or bad input: an unknown option, a value out of range, an id
// that is not one.
inline constexpr int kExitUsage = 2;

// A subcommand: `tickmint NAME ARGS...` runs `run(argc, argv)` with argv[0]
// the subcommand's name. Each row of the table in main.cc is one of these.
struct Command {
  const char* name;
  const char* summary;  // one line for `tickmint --help`
  int (*run)(int argc, char** argv);
};

int run_next(int argc, char** argv);
int run_decode(int argc, char** argv);
int run_lease(int argc, char** argv);
int run_fleet(int argc, char** argv);

// The most bytes of a text that quoted() shows.
inline constexpr std::size_t kQuotedBytes = 40;

// `text` in single quotes, with every byte that is not printable ASCII as
// \xNN, so that a message stays one line whatever the input held. Of a text
// longer than kQuotedBytes only the first kQuotedBytes are shown, followed by
// "..." after the closing quote, so that a message stays short too.
std::string quoted(std::string_view text);

// Writes "tickmint COMMAND: MESSAGE" and a newline to standard error, with
// every control character of MESSAGE as \xNN, so that it is one line.
void report(std::string_view command, std::string_view message);
// The line that report() writes, newline included.
std::string report_line(std::string_view command, std::string_view message);

// Reports a usage error of `command` and gives the status for it.
int usage_error(std::string_view command, std::string_view message);

// Reports the option that getopt_long has just refused (`result` is '?' for
// an unknown option, ':' for a missing value) and gives the status for it.
int bad_option(std::string_view command, int result, char** argv);

// How the user named the option that getopt_long has just returned:
// "--NAME" when it matched `options[long_index]` (long_index is -1 before
// the call and stays so for a short option), otherwise "-C".
std::string typed_option(const option* options, int long_index, int short_name);

// Writes `text` to standard output. False when it could not be written, after
// one report of why: the command then stops at once and exits with
// kExitFailure, rather than go on producing what nobody can receive.
bool print_output(std::string_view command, std::string_view text);

// Flushes standard output at the end of a command: kExitOk, or kExitFailure
// after a report when what was printed could not be written.
int finish_output(std::string_view command);

}  // namespace tickmint_cli
