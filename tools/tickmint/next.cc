// tickmint next: draws ids through the library and prints them.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "arguments.h"
#include "command.h"
#include "id_text.h"
#include "tickmint.h"

namespace tickmint_cli {

namespace {

constexpr const char* kName = "next";

constexpr const char* kHelp =
    "Usage: tickmint next [-n COUNT] [-w N] [--json]\n"
    "Draws COUNT ids from the tickmint library and prints one per line.\n"
    "\n"
    "  -n, --count=COUNT      how many ids to draw (default 1)\n"
    "  -w, --worker-id=N      draw them as worker N (0 to 63, layout 6+6);\n"
    "                         without it the library's first-use worker id 1\n"
    "      --json             print each id as a JSON object, as decode --json\n"
    "  -h, --help             print this help and exit\n"
    "\n"
    "The ids come from the library itself, so the command pauses as the library\n"
    "does: 0.5 s to create the generator and 0.5 s more for --worker-id. A\n"
    "millisecond holds 59 ids; faster draws borrow up to 2000 ms ahead of the\n"
    "clock, and once that is spent the next id waits about 2 s for the clock.\n"
    "Two processes with the same worker id can draw the same ids.\n"
    "\n"
    "Exit status: 0 when every id was printed, 1 when the library failed (an\n"
    "id of another worker than -w asked for included) or the output could not\n"
    "be written, 2 for bad usage.\n";

constexpr int kJsonOption = 256;

struct NextRequest {
  std::uint64_t count = 1;
  std::optional<std::uint32_t> worker_id;
  bool json = false;
};

// Fills `request` from the arguments; a status to exit with when the command
// should not go on.
std::optional<int> parse_request(int argc, char** argv, NextRequest& request) {
  static const option kOptions[] = {{"count", required_argument, nullptr, 'n'},
                                    {"worker-id", required_argument, nullptr, 'w'},
                                    {"json", no_argument, nullptr, kJsonOption},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  optind = 0;  // a full reset of getopt's state, as glibc defines it
  opterr = 0;
  int long_index = -1;
  for (int c; (c = getopt_long(argc, argv, ":n:w:h", kOptions, &long_index)) != -1;
       long_index = -1) {
    if (c == 'n' || c == 'w') {
      const bool count = c == 'n';
      const auto parsed = count
                              ? parse_decimal(optarg, 1, std::numeric_limits<std::uint64_t>::max())
                              : parse_decimal(optarg, 0, 63);
      if (!parsed.value) {
        return usage_error(kName, typed_option(kOptions, long_index, c) + ": " + parsed.error);
      }
      if (count) {
        request.count = *parsed.value;
      } else {
        request.worker_id = static_cast<std::uint32_t>(*parsed.value);
      }
    } else if (c == kJsonOption) {
      request.json = true;
    } else if (c == 'h') {
      std::fputs(kHelp, stdout);
      return finish_output(kName);
    } else {
      return bad_option(kName, c, argv);
    }
  }
  if (optind < argc) return usage_error(kName, "unexpected argument " + quoted(argv[optind]));
  return std::nullopt;
}

// SetWorkerId returns nothing, and one that fails while the generator is
// being created (a clock before the base time) leaves no generator: the
// next NextId then creates the default one and draws as worker 1. Every id
// is therefore checked for the worker id asked for before it is printed.
std::optional<std::string> wrong_worker(std::int64_t id, const NextRequest& request) {
  if (!request.worker_id) return std::nullopt;
  const std::uint32_t drawn_as = tickmint_id_worker_id(id, TICKMINT_DEFAULT_WORKERID_BITLENGTH,
                                                       TICKMINT_DEFAULT_SEQ_BITLENGTH);
  if (drawn_as == *request.worker_id) return std::nullopt;
  return "the library drew id " + std::to_string(id) + " as worker " + std::to_string(drawn_as) +
         ", not as worker " + std::to_string(*request.worker_id) + "; the worker id was not set";
}

}  // namespace

int run_next(int argc, char** argv) {
  NextRequest request;
  if (const auto status = parse_request(argc, argv, request)) return *status;
  if (request.worker_id) SetWorkerId(*request.worker_id);
  const Layout layout{TICKMINT_DEFAULT_WORKERID_BITLENGTH, TICKMINT_DEFAULT_SEQ_BITLENGTH};
  for (std::uint64_t i = 0; i < request.count; ++i) {
    const std::int64_t id = NextId();
    if (id == 0) {
      // The library has reported why on standard error.
      finish_output(kName);
      return kExitFailure;
    }
    if (const auto mismatch = wrong_worker(id, request)) {
      finish_output(kName);
      report(kName, *mismatch);
      return kExitFailure;
    }
    const std::string line =
        request.json ? json_line(decode(id, layout)) : std::to_string(id) + "\n";
    if (!print_output(kName, line)) return kExitFailure;
  }
  return finish_output(kName);
}

}  // namespace tickmint_cli
