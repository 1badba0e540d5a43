// The metrics file: the Prometheus text format, and a file replaced whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lease_metrics.h"

namespace tickmint::lease {
namespace {

TEST(LeaseMetrics, WritesEveryMetricWithItsTypeAndAnEscapedPrefix) {
  // In memory the prefix holds a quote, one backslash and a real newline, the three characters a
  // label value must escape.
  const LeaseMetrics metrics{"/svc\"a\\b\nc", 17, true, Millis(12),
                             Millis(6500),    3,  1,    1800000000042};
  const std::string text = metrics_text(metrics);
  // The raw string spells the escapes as they stand in the file: a backslash before the quote, two
  // backslashes, and backslash plus n for the newline. A bare newline would split the sample over
  // two lines.
  const std::string labels = R"({prefix="/svc\"a\\b\nc"})";
  const struct {
    const char* name;
    const char* type;
    const char* value;
  } cases[] = {
      {"tickmint_lease_worker_id", "gauge", "17"},
      {"tickmint_lease_holding", "gauge", "1"},
      {"tickmint_lease_renewal_latency_seconds", "gauge", "0.012"},
      {"tickmint_lease_fence_in_seconds", "gauge", "6.500"},
      {"tickmint_lease_renewals_failed_total", "counter", "3"},
      {"tickmint_lease_fenced_total", "counter", "1"},
      {"tickmint_lease_last_update_timestamp_seconds", "gauge", "1800000000.042"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(text.find(std::string("# TYPE ") + c.name + " " + c.type + "\n"), std::string::npos)
        << c.name;
    // The leading newline ties the match to a line start, so the name inside a TYPE line cannot
    // satisfy it. Times go in as milliseconds and come out as seconds with three decimals: 6500
    // gives 6.500.
    EXPECT_NE(text.find("\n" + std::string(c.name) + labels + " " + c.value + "\n"),
              std::string::npos)
        << c.name << "\n"
        << text;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(LeaseMetrics, ALabelValueIsValidUtf8WhateverThePrefixHolds) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Each byte that is not part of a valid sequence gets its own replacement character: the
  // truncated E2 82 gives two, and F4 90 80 80, beyond U+10FFFF, gives four.
  const struct {
    std::string prefix;
    std::string label;
  } cases[] = {
      {"/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"/a\xFF\xFE", "/a" + kReplacement + kReplacement},
      {"/\x80", "/" + kReplacement},                                        // a stray continuation
      {"/\xC0\xAF", "/" + kReplacement + kReplacement},                     // overlong '/'
      {"/\xED\xA0\x80", "/" + kReplacement + kReplacement + kReplacement},  // a surrogate
      {"/\xF4\x90\x80\x80", "/" + kReplacement + kReplacement + kReplacement + kReplacement},
      {"/\xE2\x82", "/" + kReplacement + kReplacement},  // cut short at the end
  };
  for (const auto& c : cases) {
    LeaseMetrics metrics;
    metrics.prefix = c.prefix;
    const std::string text = metrics_text(metrics);
    EXPECT_NE(text.find("tickmint_lease_holding{prefix=\"" + c.label + "\"} 0\n"),
              std::string::npos)
        << text;
  }
}

TEST(LeaseMetrics, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  const std::filesystem::path dir = ::testing::TempDir() + "lease_metrics_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "svc.prom").string();
  // The unnamed stream closes at the end of the statement, so the old text is on disk before the
  // replacement. Being longer, it would leave a tail if merely overwritten.
  std::ofstream(path) << "old text that is longer than the new one\n";
  EXPECT_EQ(replace_file(path, "new\n"), "");
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "new\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  const std::string missing = (dir / "no-such-dir" / "svc.prom").string();
  // The error names the path plus .tmp, so the temporary file sits beside its target, and a
  // missing folder is reported rather than created.
  EXPECT_EQ(replace_file(missing, "x"), missing + ".tmp: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tickmint::lease
