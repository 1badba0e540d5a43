// `tickmint lease` and `tickmint fleet` in a build without etcd support:
// one configured without libcurl or nlohmann-json, and the command that the
// Python and Node.js packages and Windows carry (TICKMINT_COMMAND_PACKAGED),
// whose line names the Debian package that has them.
#include <string_view>

#include "command.h"
#include "lease_status.h"

namespace tickmint_cli {
namespace {

constexpr bool kPackaged = TICKMINT_COMMAND_PACKAGED;

int unavailable(std::string_view command) {
  report(command, kPackaged ? "this tickmint was built without etcd support; the Debian package "
                              "tickmint has it (apt-get install tickmint)"
                            : "this tickmint was built without etcd support (it needs Linux, "
                              "libcurl and nlohmann-json when it is configured)");
  return tickmint::lease::kInternal;
}

}  // namespace

int run_lease(int, char**) { return unavailable("lease"); }
int run_fleet(int, char**) { return unavailable("fleet"); }

}  // namespace tickmint_cli
