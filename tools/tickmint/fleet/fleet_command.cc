// `tickmint fleet status` and `tickmint fleet release ID`: what operators
// run against the keys that `tickmint lease` keeps in etcd.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "etcd_client.h"
#include "etcd_command.h"
#include "fleet_logic.h"
#include "lease_options.h"
#include "lease_status.h"

namespace tickmint::lease {
namespace {

// Hands the given status straight back, so that a caller can report and leave in one return
// statement.
int fail(int status, const std::string& message) {
  tickmint_cli::report("fleet", message);
  return status;
}

// Who asks, for the holder's log line.
std::string requester_value(LeaseClock& clock) {
  // The array starts zeroed and gethostname is told one byte less than its size, so a name cut to
  // fit still ends in a null byte.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return request_value(host, getpid(), clock.utc_ms());
}

int status(EtcdClient& client, SystemLeaseClock& clock, const FleetOptions& options) {
  // Without --workers, every id of the layout that the prefix records.
  const FleetView view =
      read_fleet(client, clock, options.common.plan, !options.common.workers_given);
  const std::string text =
      options.json ? fleet_json(view.rows) : fleet_table(view, options.common.plan.prefix);
  std::fputs(text.c_str(), stdout);
  return tickmint_cli::finish_output("fleet");
}

// Turns the outcome of release_worker into an exit status. An id that was already free returns 0
// just like one given back, so repeating a release that worked does not fail.
int release(EtcdClient& client, SystemLeaseClock& clock, const FleetOptions& options) {
  const std::string id = two_digits(options.worker);
  const ReleaseOutcome outcome =
      release_worker(client, clock, options.common.plan.prefix, options.worker,
                     requester_value(clock), options.common.plan.timeout);
  switch (outcome.result) {
    case ReleaseOutcome::Result::already_free:
      tickmint_cli::report("fleet", "worker id " + id + " is not held");
      return 0;
    case ReleaseOutcome::Result::released:
      tickmint_cli::report("fleet", "worker id " + id + " is free (after " +
                                        std::to_string(outcome.waited.count()) + " ms)");
      return 0;
    case ReleaseOutcome::Result::timed_out:
      break;
  }
  return fail(kWaitTimedOut, "the holder of worker id " + id + " (" +
                                 tickmint_cli::quoted(outcome.holder) +
                                 ") did not give it back within --timeout " +
                                 std::to_string(options.common.plan.timeout.count()) +
                                 " ms; the request stands until it does or its lease ends");
}

int run(const std::vector<std::string>& args) {
  const EnvLookup env = [](const char* name) { return std::getenv(name); };
  FleetOptions options = parse_fleet_options(args, env);
  // Help is answered before the file and password checks and before a client exists, so it depends
  // on none of them.
  if (options.common.help) {
    std::fputs(fleet_usage(), stdout);
    return tickmint_cli::finish_output("fleet");
  }
  // Both steps come before the client is built from options.common.etcd: whatever they throw ends
  // the run before any etcd call is made.
  check_files(options.common);
  read_password(options.common, env);
  SystemLeaseClock clock;
  EtcdClient client(options.common.etcd);
  // Whatever is not "status" goes to release, so an action added to parse_fleet_options needs its
  // own branch here, or it would ask a holder to stop.
  return options.action == "status" ? status(client, clock, options)
                                    : release(client, clock, options);
}

}  // namespace
}  // namespace tickmint::lease

int tickmint_cli::run_fleet(int argc, char** argv) {
  using namespace tickmint::lease;
  // Drops the first entry of argv, so argc must be at least 1. The lambda may refer to args
  // because run_etcd_command calls it before returning.
  const std::vector<std::string> args(argv + 1, argv + argc);
  return run_etcd_command("fleet", [&] { return run(args); });
}
