// The frame of a subcommand that talks to etcd (`tickmint lease`,
// `tickmint fleet`): libcurl set up around the run, and every failure that
// ends it turned into one line on standard error and its exit status.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <string_view>

#include "command.h"
#include "lease_backend.h"
#include "lease_status.h"

namespace tickmint::lease {

// `run()` returns the exit status; what it throws becomes one report line
// under `command`'s name and the status of its kind.
template <typename Run>
int run_etcd_command(std::string_view command, Run run) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = kInternal;
  auto fail = [&](int failure_status, const char* message) {
    tickmint_cli::report(command, message);
    status = failure_status;
  };
  try {
    status = run();
  } catch (const LeaseExit& exit) {
    fail(exit.status(), exit.what());
  } catch (const BackendError& error) {
    fail(status_of(error.kind()), error.what());
  } catch (const std::exception& error) {
    fail(kInternal, error.what());
  }
  curl_global_cleanup();
  return status;
}

}  // namespace tickmint::lease
