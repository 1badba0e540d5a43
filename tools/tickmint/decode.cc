// tickmint decode: prints the fields of ids given as arguments or on
// standard input.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "id_text.h"
#include "tickmint.h"

namespace tickmint_cli {

namespace {

constexpr const char* kName = "decode";

constexpr const char* kHelp =
    "Usage: tickmint decode [-l W+S] [--json] [ID...]\n"
    "Prints one line per id: the id, its tick (milliseconds since\n"
    "2020-02-19T18:20:02.000Z), its UTC time, worker id, sequence value and\n"
    "kind (ordinary, or rollback for sequence values 1 to 4). Without an ID it\n"
    "reads ids from standard input, one per line.\n"
    "\n"
    "  -l, --layout=W+S       the layout the ids were drawn under: W bits of\n"
    "                         worker id, S bits of sequence (default 6+6)\n"
    "      --json             print one JSON object per id with the keys id (a\n"
    "                         string), tick, unix_ms, time, worker_id, sequence\n"
    "                         and kind\n"
    "  -h, --help             print this help and exit\n"
    "\n"
    "An id is 1 to 9223372036854775807 in decimal digits. Ids given as\n"
    "arguments are all checked before anything is printed; on standard input\n"
    "each line is printed as it is read, up to the first bad one.\n"
    "\n"
    "Exit status: 0 when every id was printed, 1 when the output could not be\n"
    "written, 2 for bad usage or an id that is not one.\n";

constexpr int kJsonOption = 256;
constexpr std::uint64_t kLargestId = std::numeric_limits<std::int64_t>::max();

struct DecodeRequest {
  Layout layout{TICKMINT_DEFAULT_WORKERID_BITLENGTH, TICKMINT_DEFAULT_SEQ_BITLENGTH};
  bool json = false;
  std::vector<std::string_view> ids;
};

std::optional<int> parse_request(int argc, char** argv, DecodeRequest& request) {
  static const option kOptions[] = {{"layout", required_argument, nullptr, 'l'},
                                    {"json", no_argument, nullptr, kJsonOption},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  optind = 0;  // a full reset of getopt's state, as glibc defines it
  opterr = 0;
  int long_index = -1;
  for (int c; (c = getopt_long(argc, argv, ":l:h", kOptions, &long_index)) != -1; long_index = -1) {
    if (c == 'l') {
      const Parsed<Layout> parsed = parse_layout(optarg);
      if (!parsed.value) {
        return usage_error(kName, typed_option(kOptions, long_index, c) + ": " + parsed.error);
      }
      request.layout = *parsed.value;
    } else if (c == kJsonOption) {
      request.json = true;
    } else if (c == 'h') {
      std::fputs(kHelp, stdout);
      return finish_output(kName);
    } else {
      return bad_option(kName, c, argv);
    }
  }
  request.ids.assign(argv + optind, argv + argc);
  return std::nullopt;
}

Parsed<std::uint64_t> parse_id(std::string_view text) {
  return parse_decimal(text, 1, kLargestId, "id");
}

std::string line_for(std::int64_t id, const DecodeRequest& request) {
  const DecodedId decoded = decode(id, request.layout);
  return request.json ? json_line(decoded) : text_line(decoded);
}

// Every argument is checked first, so a bad one leaves standard output empty.
int decode_arguments(const DecodeRequest& request) {
  std::vector<std::int64_t> ids;
  for (const std::string_view text : request.ids) {
    const auto parsed = parse_id(text);
    if (!parsed.value) return usage_error(kName, parsed.error);
    ids.push_back(static_cast<std::int64_t>(*parsed.value));
  }
  for (const std::int64_t id : ids) std::fputs(line_for(id, request).c_str(), stdout);
  return finish_output(kName);
}

// Drops the blanks after an id, the carriage return of a CRLF line included.
// Blanks before it are refused, as a sign is: the line is not plain digits.
std::string_view without_trailing_blanks(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r");
  return last == text.npos ? std::string_view{} : text.substr(0, last + 1);
}

// Lines are decoded as they come, so that decode can sit at the end of a
// pipe.
int decode_standard_input(const DecodeRequest& request) {
  std::string line;
  for (std::uint64_t number = 1; std::getline(std::cin, line); ++number) {
    const auto parsed = parse_id(without_trailing_blanks(line));
    if (!parsed.value) {
      return usage_error(kName,
                         "standard input line " + std::to_string(number) + ": " + parsed.error);
    }
    std::fputs(line_for(static_cast<std::int64_t>(*parsed.value), request).c_str(), stdout);
  }
  return finish_output(kName);
}

}  // namespace

int run_decode(int argc, char** argv) {
  DecodeRequest request;
  if (const auto status = parse_request(argc, argv, request)) return *status;
  return request.ids.empty() ? decode_standard_input(request) : decode_arguments(request);
}

}  // namespace tickmint_cli
