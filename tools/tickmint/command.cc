/*
 * Builds the messages and handles the output that the subcommands share. Messages are escaped in
 * two stages: quoted() makes user text printable and short, then report_line() escapes the control
 * bytes left in the whole line. The usage helpers go through report() and hand back an exit status
 * for the caller to return. Normal output goes through print_output(), and finish_output() must
 * come last because buffered text may fail only when flushed.
 */
#include "command.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "stream_errors.h"

namespace tickmint_cli {

namespace {

void append_hex(std::string& text, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  text += "\\x";
  text += kHex[byte >> 4];
  text += kHex[byte & 0xf];
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string result = "'";
  for (const char c : text.substr(0, kQuotedBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash is escaped too, as \x5c, so a \xNN in the result cannot be mistaken for text the
    // user typed.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      result += c;
    } else {
      append_hex(result, byte);
    }
  }
  return result + (text.size() > kQuotedBytes ? "'..." : "'");
}

std::string report_line(std::string_view command, std::string_view message) {
  std::string line = "tickmint";
  if (!command.empty()) line.append(" ").append(command);
  line.append(": ");
  // Whatever a message holds (a server's text, say), it stays one line.
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Backslashes pass unchanged, or the escapes that quoted() made would be escaped again; so do
    // bytes from 0x80 up.
    if (byte < 0x20 || byte == 0x7f) {
      append_hex(line, byte);
    } else {
      line += c;
    }
  }
  line.append("\n");
  return line;
}

void report(std::string_view command, std::string_view message) {
  const std::string line = report_line(command, message);
  // Output printed earlier comes out ahead of the message when both streams share a terminal.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

int usage_error(std::string_view command, std::string_view message) {
  report(command, message);
  return kExitUsage;
}

int bad_option(std::string_view command, int result, char** argv) {
  // A long option is named by its argument, which getopt_long has stepped
  // past; a short one by optopt, since it may sit in a cluster such as -xn.
  const std::string_view last = argv[optind - 1];
  // An unknown long option leaves optopt at 0, but --layout without its value sets it to 'l',
  // hence the check for "--" below.
  const bool has_short_name = optopt > ' ' && optopt < 0x7f;
  const bool long_option = !has_short_name || (result == ':' && last.starts_with("--"));
  const std::string option =
      long_option ? std::string(last) : std::string{'-', static_cast<char>(optopt)};
  if (result == ':') return usage_error(command, "option " + quoted(option) + " needs a value");
  return usage_error(command, "unknown option " + quoted(option));
}

std::string typed_option(const option* options, int long_index, int short_name) {
  if (long_index >= 0) return std::string("--") + options[long_index].name;
  return std::string{'-', static_cast<char>(short_name)};
}

namespace {

std::string standard_output_error() {
  return std::string("standard output: ") + std::strerror(output_errno(errno));
}

}  // namespace

bool print_output(std::string_view command, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  report(command, standard_output_error());
  return false;
}

int finish_output(std::string_view command) {
  // ferror also catches an earlier failed write whose result nobody checked.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report(command, standard_output_error());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace tickmint_cli
