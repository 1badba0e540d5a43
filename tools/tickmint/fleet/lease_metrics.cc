/*
 * Turns a snapshot of the lease's state into Prometheus text and puts such text on disk.
 * metrics_text builds one label set from the prefix, which passes through valid_utf8 and the
 * escaping in label_value, and joins it to each sample it writes. replace_file knows nothing of
 * metrics: it takes a path and a text and swaps the file. Nothing is kept between calls, and a
 * file error comes back as a message instead of an exception.
 */
#include "lease_metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tickmint::lease {
namespace {

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are
// not one (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short).
std::size_t utf8_length(const std::string& text, std::size_t at) {
  // Reads 0 past the end of the text. No continuation byte is 0, so a sequence cut short fails the
  // range checks below without a length test of its own.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80;  // the range of the second byte
  unsigned high = 0xBF;
  // 0xC0 and 0xC1 are left out and end at the return of 0: they could only start overlong forms of
  // ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// A label value with backslash, double quote and newline escaped.
std::string label_value(const std::string& text) {
  std::string escaped;
  for (const char c : valid_utf8(text)) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string seconds(Millis duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1000);
  return text;
}

// Seconds since the epoch with the milliseconds, in integers: a double
// would round the last digits of today's times.
std::string epoch_seconds(std::int64_t utc_ms) {
  // The zero padding matters: 1700000000005 must give 1700000000.005, not 1700000000.5.
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(utc_ms / 1000),
                static_cast<long long>(utc_ms % 1000));
  return text;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text, at);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
      // Steps over one byte only, so that a good character right after a broken sequence survives:
      // E2 82 41 becomes two replacement characters and then A.
      ++at;
    } else {
      valid.append(text, at, length);
      at += length;
    }
  }
  return valid;
}

std::string metrics_text(const LeaseMetrics& metrics) {
  const std::string labels = "{prefix=\"" + label_value(metrics.prefix) + "\"}";
  std::string text;
  const auto add = [&](const char* name, const char* type, const char* help,
                       const std::string& value) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
    text += name + labels + " " + value + "\n";
  };
  add("tickmint_lease_worker_id", "gauge", "The worker id this wrapper claimed.",
      std::to_string(metrics.worker));
  add("tickmint_lease_holding", "gauge", "1 while the wrapper holds its worker id.",
      metrics.holding ? "1" : "0");
  add("tickmint_lease_renewal_latency_seconds", "gauge", "How long the last renewal took.",
      seconds(metrics.renewal_latency));
  add("tickmint_lease_fence_in_seconds", "gauge",
      "Time left before COMMAND is fenced unless a renewal succeeds.", seconds(metrics.fence_in));
  add("tickmint_lease_renewals_failed_total", "counter", "Renewals that failed.",
      std::to_string(metrics.renewals_failed));
  add("tickmint_lease_fenced_total", "counter", "Times COMMAND was fenced.",
      std::to_string(metrics.fenced));
  add("tickmint_lease_last_update_timestamp_seconds", "gauge",
      "When the wrapper last wrote this file, in seconds since the epoch.",
      epoch_seconds(metrics.updated_utc_ms));
  return text;
}

std::string replace_file(const std::string& path, const std::string& text) {
  // The temporary file lies in the same directory as the target, since rename cannot move a file
  // across file systems.
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return temporary + ": " + std::strerror(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Kept before fclose, which may overwrite errno. When fwrite took everything, the buffered rest
  // can still fail to reach the disk in fclose, and then errno is the one to report.
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) {
    const int error = written ? errno : write_error;
    std::remove(temporary.c_str());
    return temporary + ": " + std::strerror(error);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    // Until the rename succeeds the old file at PATH stays as it was; only the temporary one is
    // removed.
    std::remove(temporary.c_str());
    return path + ": " + std::strerror(error);
  }
  return "";
}

}  // namespace tickmint::lease
