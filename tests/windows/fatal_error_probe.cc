// Ends with a fatal error from a function of its own, so that the check
// (check_fatal_error.cmake) sees the report, the backtrace and the status.
#include "nuvgen/core/standard_streams.h"
#include "nuvgen/gen/fatal_error.h"

namespace {

[[gnu::noinline]] void fail_in_probe() { nuvgen::fatal_error("probe failure"); }

}  // namespace

int main() {
  nuvgen::use_binary_standard_streams();
  fail_in_probe();
}
