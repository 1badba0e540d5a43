// The `tickmint` command: one job per subcommand.
#include <cstdio>
#include <cstring>

#include "lease_command.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

constexpr Subcommand kSubcommands[] = {
    {"lease", run_lease, "run a command under a worker id claimed in etcd"},
};

int usage(std::FILE* out, int status) {
  std::fputs("Usage: tickmint SUBCOMMAND [ARGS...]\n\n", out);
  for (const Subcommand& sub : kSubcommands)
    std::fprintf(out, "  %-8s %s\n", sub.name, sub.summary);
  std::fputs("\n`tickmint SUBCOMMAND --help` describes one.\n", out);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr, 2);
  if (std::strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
  for (const Subcommand& sub : kSubcommands) {
    if (std::strcmp(argv[1], sub.name) == 0) return sub.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "tickmint: unknown subcommand %s\n", argv[1]);
  return 2;
}
