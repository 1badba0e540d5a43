// tickmint: draws ids from the tickmint library, decodes them, and runs
// services under worker ids leased from etcd.
//
//   tickmint COMMAND [ARGS...]
//
// Each command is one row of the table below and its own source file.
#include <cstdio>
#include <string_view>

#include "command.h"
#include "nuvgen/core/standard_streams.h"
#include "tickmint.h"

namespace {

using tickmint_cli::Command;

// Both the help text and the command lookup walk this table, so a new row is enough to list and
// dispatch a command. Help prints the rows in this order.
constexpr Command kCommands[] = {
    {"next", "draw ids from the library and print them", tickmint_cli::run_next},
    {"decode", "print the tick, time, worker id, sequence and kind of ids",
     tickmint_cli::run_decode},
    {"lease", "run a command under a worker id claimed in etcd", tickmint_cli::run_lease},
    {"fleet", "show the worker ids held in etcd, or ask a holder to give one back",
     tickmint_cli::run_fleet},
};

void print_help() {
  std::fputs(
      "Usage: tickmint COMMAND [OPTION]... [ARGUMENT]...\n"
      "Draws unique, time-ordered 64-bit ids from the tickmint library,\n"
      "decodes them, and runs services under worker ids leased from etcd.\n"
      "\n"
      "Commands:\n",
      stdout);
  // Names are padded to eight columns; a longer one would push its summary out of line.
  for (const Command& command : kCommands)
    std::printf("  %-8s %s\n", command.name, command.summary);
  std::fputs(
      "\n"
      "  -h, --help     print this help and exit\n"
      "  -V, --version  print the version and exit\n"
      "\n"
      "'tickmint COMMAND --help' describes a command.\n",
      stdout);
}

void print_version() {
  std::printf("tickmint %d.%d.%d\n", TICKMINT_VERSION_MAJOR, TICKMINT_VERSION_MINOR,
              TICKMINT_VERSION_PATCH);
}

// Matches the whole name, so "dec" does not find "decode". The pointer leads into the static table
// and stays valid for the whole run; null means no such command.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tickmint_cli;
  // Ids and messages are bytes: no "\r\n" for "\n" on Windows.
  nuvgen::use_binary_standard_streams();
  if (argc < 2) {
    return usage_error("", "no command given; 'tickmint --help' lists the commands");
  }
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") {
    print_help();
    return finish_output("");
  }
  if (first == "-V" || first == "--version") {
    print_version();
    return finish_output("");
  }
  const Command* command = find_command(first);
  if (command == nullptr) {
    const char* what = first.starts_with("-") ? "unknown option " : "unknown command ";
    return usage_error("", what + quoted(first) + "; 'tickmint --help' lists the commands");
  }
  return command->run(argc - 1, argv + 1);
}
