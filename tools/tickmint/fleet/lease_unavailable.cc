// `tickmint lease` and `tickmint fleet` in a build configured without
// libcurl or nlohmann-json.
#include <string_view>

#include "command.h"
#include "lease_status.h"

namespace tickmint_cli {
namespace {

int unavailable(std::string_view command) {
  report(command,
         "this tickmint was built without etcd support (it needs Linux, libcurl and "
         "nlohmann-json when it is configured)");
  return tickmint::lease::kInternal;
}

}  // namespace

int run_lease(int, char**) { return unavailable("lease"); }
int run_fleet(int, char**) { return unavailable("fleet"); }

}  // namespace tickmint_cli
