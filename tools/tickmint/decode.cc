// tickmint decode: prints the fields of ids given as arguments or on
// standard input.
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "id_text.h"
#include "stream_errors.h"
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
    "An id is 1 to 9223372036854775807 in decimal digits; blanks before and\n"
    "after it are ignored, in arguments and on standard input alike, and\n"
    "blank lines of standard input are skipped. An argument or line of more\n"
    "than 64 bytes is refused. Ids given as arguments are all checked before\n"
    "anything is printed; on standard input each line is printed as it is\n"
    "read, up to the first bad one.\n"
    "\n"
    "An id whose time lies more than a day ahead of the clock gets one note on\n"
    "standard error, since an id drawn under another layout decodes so; the\n"
    "output and the exit status stay the same.\n"
    "\n"
    "Exit status: 0 when every id was printed, 1 when standard input could not\n"
    "be read or the output could not be written, 2 for bad usage or an id that\n"
    "is not one.\n";

constexpr int kJsonOption = 256;
constexpr std::uint64_t kLargestId = std::numeric_limits<std::int64_t>::max();
// The longest text an id is read from, blanks included: the 19 digits of
// the largest id leave room for leading zeros and blanks. Longer input is
// refused before more of it is read.
constexpr std::size_t kLongestIdText = 64;
constexpr const char* kBlanks = " \t\r";

// An id read under another layout than its own decodes without complaint,
// but mostly to a time far from the clock: a 10+10 id read as 6+6 lies in
// the 38th century. Ids are drawn on the clock, so one that lies more than
// this far ahead of it gets a note.
constexpr std::int64_t kFarAheadMs = 24 * 60 * 60 * 1000;

struct DecodeRequest {
  Layout layout{TICKMINT_DEFAULT_WORKERID_BITLENGTH, TICKMINT_DEFAULT_SEQ_BITLENGTH};
  bool json = false;
  std::vector<std::string_view> ids;
};

// Whether a run has printed the note on a time far ahead of the clock.
struct FarAheadNote {
  bool given = false;
};

std::int64_t utc_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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

// Drops the blanks around an id, the carriage return of a CRLF line
// included.
std::string_view without_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// An id as an argument or a line of standard input gives it. Text longer
// than kLongestIdText may be only the start of what was given.
Parsed<std::uint64_t> parse_id(std::string_view text) {
  if (text.size() > kLongestIdText) {
    return {{},
            quoted(text) + " is too long for an id (more than " + std::to_string(kLongestIdText) +
                " bytes)"};
  }
  return parse_decimal(without_blanks(text), 1, kLargestId, "id");
}

std::string layout_text(Layout layout) {
  return std::to_string(layout.workerid_bitlength) + "+" + std::to_string(layout.seq_bitlength);
}

// Prints the id's line, and the note the first time an id lies far ahead of
// the clock; false when the line could not be written.
bool print_decoded(std::int64_t id, const DecodeRequest& request, FarAheadNote& note) {
  const DecodedId decoded = decode(id, request.layout);
  if (!print_output(kName, request.json ? json_line(decoded) : text_line(decoded))) return false;
  // The clock is read for each id, so that a decode that runs for days at
  // the end of a pipe holds each id against the time it arrives.
  if (!note.given && decoded.unix_ms - utc_now_ms() > kFarAheadMs) {
    note.given = true;
    report(kName, "note: id " + std::to_string(id) + " lies more than a day ahead of the clock " +
                      "under the layout " + layout_text(request.layout) +
                      "; if it was drawn under another layout, give that with --layout W+S");
  }
  return true;
}

// Every argument is checked first, so a bad one leaves standard output empty.
int decode_arguments(const DecodeRequest& request, FarAheadNote& note) {
  std::vector<std::int64_t> ids;
  for (const std::string_view text : request.ids) {
    const auto parsed = parse_id(text);
    if (!parsed.value) return usage_error(kName, parsed.error);
    ids.push_back(static_cast<std::int64_t>(*parsed.value));
  }
  for (const std::int64_t id : ids) {
    if (!print_decoded(id, request, note)) return kExitFailure;
  }
  return finish_output(kName);
}

// What reading a line gave: a line, the end of the input, or a read error
// (with the errno that the read left).
struct LineRead {
  enum { kLine, kEnd, kError } outcome;
  int error = 0;
};

// The next line of `input` without its newline. Of a line longer than
// kLongestIdText only the first kLongestIdText + 1 bytes are read, enough to
// refuse it: a huge line is never held in memory. A read error ends the
// reading even after part of a line, which is then not decoded: its end is
// unknown.
LineRead read_line(std::FILE* input, std::string& line) {
  line.clear();
  for (;;) {
    errno = 0;
    const int c = std::getc(input);
    if (c == EOF) {
      if (std::ferror(input)) return {LineRead::kError, errno};
      return {line.empty() ? LineRead::kEnd : LineRead::kLine};
    }
    if (c == '\n') return {LineRead::kLine};
    line += static_cast<char>(c);
    if (line.size() > kLongestIdText) return {LineRead::kLine};
  }
}

int input_error(int error) {
  report(kName, std::string("standard input: ") + std::strerror(input_errno(error)));
  return kExitFailure;
}

// Lines are decoded as they come, so that decode can sit at the end of a
// pipe. Decoding stops at the first bad line, whose rest is left unread.
int decode_standard_input(const DecodeRequest& request, FarAheadNote& note) {
  std::string line;
  line.reserve(kLongestIdText + 1);
  for (std::uint64_t number = 1;; ++number) {
    const LineRead read = read_line(stdin, line);
    if (read.outcome == LineRead::kEnd) break;
    if (read.outcome == LineRead::kError) return input_error(read.error);
    if (line.size() <= kLongestIdText && without_blanks(line).empty()) continue;
    const auto parsed = parse_id(line);
    if (!parsed.value) {
      return usage_error(kName,
                         "standard input line " + std::to_string(number) + ": " + parsed.error);
    }
    if (!print_decoded(static_cast<std::int64_t>(*parsed.value), request, note)) {
      return kExitFailure;
    }
  }
  return finish_output(kName);
}

}  // namespace

int run_decode(int argc, char** argv) {
  DecodeRequest request;
  if (const auto status = parse_request(argc, argv, request)) return *status;
  FarAheadNote note;
  return request.ids.empty() ? decode_standard_input(request, note)
                             : decode_arguments(request, note);
}

}  // namespace tickmint_cli
