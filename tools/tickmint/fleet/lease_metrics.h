// The wrapper's metrics in the Prometheus text format, written to a file
// that node exporter's textfile collector reads. The file is replaced in one
// step (a new file renamed over it), so the collector never reads half.
#pragma once

#include <cstdint>
#include <string>

#include "lease_backend.h"

namespace tickmint::lease {

struct LeaseMetrics {
  std::string prefix;
  int worker = -1;
  bool holding = false;       // false once COMMAND is stopped or the id given back
  Millis renewal_latency{0};  // of the last renewal, failed or not
  Millis fence_in{0};         // time left before fencing
  int renewals_failed = 0;
  int fenced = 0;
  // When the file was written, in milliseconds since the epoch (UTC): a file
  // that stops changing (its wrapper was killed) shows by its age.
  std::int64_t updated_utc_ms = 0;
};

std::string metrics_text(const LeaseMetrics& metrics);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD,
// as a label value must be.
std::string valid_utf8(const std::string& text);

// Writes `text` to PATH.tmp and renames it to PATH. An error message, or
// empty when it worked.
std::string replace_file(const std::string& path, const std::string& text);

}  // namespace tickmint::lease
