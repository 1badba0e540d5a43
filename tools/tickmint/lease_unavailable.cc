// `tickmint lease` in a build configured without libcurl or nlohmann-json.
#include "command.h"

namespace tickmint_cli {

int run_lease(int, char**) {
  report("lease",
         "this tickmint was built without etcd support (it needs Linux, libcurl and "
         "nlohmann-json when it is configured)");
  return 125;
}

}  // namespace tickmint_cli
