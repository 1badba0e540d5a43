/*
 * Renders one snapshot of a lease's state as Prometheus text and puts it on disk by replacing the
 * old file whole. The caller passes the result of metrics_text to replace_file at each write.
 * Nothing is kept between calls, so counters must arrive as running totals. File errors come back
 * as text, not as exceptions, and an empty string means success.
 */
#include "lease_metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tickmint::lease {
namespace {

// A label value with backslash, double quote and newline escaped.
std::string label_value(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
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

// Milliseconds as seconds with three decimals, so none are lost: 1234 ms gives "1.234", 50 ms
// gives "0.050".
std::string seconds(Millis duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1000);
  return text;
}

}  // namespace

std::string metrics_text(const LeaseMetrics& metrics) {
  const std::string labels = "{prefix=\"" + label_value(metrics.prefix) + "\"}";
  std::string text;
  // The help text goes in unescaped, so it must hold no newline or backslash.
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
  return text;
}

std::string replace_file(const std::string& path, const std::string& text) {
  // Beside the target, so that the rename stays within one directory and readers see the old file
  // or the new one, never a partial one.
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return temporary + ": " + std::strerror(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved now, since fclose may overwrite errno.
  const int write_error = errno;
  // fclose flushes buffered data, so a full disk may show only here. It runs first, so the file is
  // closed even after a short write.
  if (std::fclose(file) != 0 || !written) {
    const int error = written ? errno : write_error;
    std::remove(temporary.c_str());
    return temporary + ": " + std::strerror(error);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    return path + ": " + std::strerror(error);
  }
  return "";
}

}  // namespace tickmint::lease
