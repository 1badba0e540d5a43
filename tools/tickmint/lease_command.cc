// The process side of `tickmint lease`: starts COMMAND under the claimed
// worker id, renews the claim while COMMAND runs, fences COMMAND when the
// claim cannot be kept, passes on SIGTERM, SIGINT and SIGHUP, and gives the
// id back when COMMAND ends.
//
// COMMAND runs under a subreaper (subreaper.h) that the wrapper forks
// before it talks to etcd: it kills every descendant of COMMAND when COMMAND
// ends, when the wrapper fences, and when the wrapper dies, even by SIGKILL.
#include "command.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "etcd_client.h"
#include "lease_logic.h"
#include "lease_options.h"
#include "lease_status.h"
#include "subreaper.h"

namespace tickmint::lease {
namespace {

int fail(int status, const std::string& message) {
  tickmint_cli::report("lease", message);
  return status;
}

std::string utc_text(std::int64_t utc_ms) {
  const std::time_t seconds = static_cast<std::time_t>(utc_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(utc_ms % 1000));
  return std::string(text) + millis;
}

std::string holder_value(LeaseClock& clock) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return nlohmann::json{{"host", host}, {"pid", getpid()}, {"started", utc_text(clock.utc_ms())}}
      .dump();
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kInternal;
}

int not_run_status(int error) { return error == ENOENT ? kNotFound : kCannotRun; }

struct Supervision {
  bool fenced = false;
  std::string why;
};

// Runs until the subreaper ends, which it does once COMMAND and everything
// COMMAND started have ended: renews on time, fences when the claim cannot
// be kept, forwards signals.
Supervision supervise(const Subreaper& subreaper, Keeper& keeper, LeaseClock& clock,
                      const LeasePlan& plan, const sigset_t& signals) {
  Supervision outcome;
  bool term_sent = false;
  bool kill_sent = false;
  for (;;) {
    // As a container's first process the wrapper also inherits orphans:
    // reap them too.
    int status = 0;
    for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended == subreaper.pid()) return outcome;
    }
    Millis now = clock.monotonic();
    if (!outcome.fenced && now >= keeper.next_renewal()) {
      const Keeper::Renewal renewal = keeper.renew();
      if (renewal == Keeper::Renewal::lost) {
        // Another process may hold the id already: no time for a grace.
        outcome.fenced = true;
        outcome.why = keeper.last_error();
        subreaper.kill_all();
        term_sent = kill_sent = true;
      }
      now = clock.monotonic();  // a renewal that failed may have taken its whole budget
    }
    if (!term_sent && now >= keeper.fence_deadline()) {
      outcome.fenced = true;
      outcome.why = "no renewal since " +
                    std::to_string((now - keeper.claim().refreshed_at).count()) +
                    " ms: " + keeper.last_error();
      subreaper.forward(SIGTERM);
      term_sent = true;
    }
    if (term_sent && !kill_sent && now >= keeper.kill_deadline()) {
      subreaper.kill_all();
      kill_sent = true;
    }
    Millis next = term_sent ? keeper.kill_deadline() : keeper.fence_deadline();
    if (!outcome.fenced) next = std::min(next, keeper.next_renewal());
    if (kill_sent) next = now + plan.grace;
    const Millis pause = std::clamp(next - now, Millis(1), Millis(1000));
    const timespec timeout{static_cast<time_t>(pause.count() / 1000),
                           static_cast<long>(pause.count() % 1000) * 1000000};
    const int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) subreaper.forward(signal);
  }
}

void give_back(Keeper& keeper) {
  try {
    keeper.release();
  } catch (const BackendError& error) {
    tickmint_cli::report("lease", "could not give back worker id " +
                                      std::to_string(keeper.claim().worker) +
                                      " (it frees after the TTL): " + error.what());
  }
}

int run(const std::vector<std::string>& args) {
  const EnvLookup env = [](const char* name) { return std::getenv(name); };
  LeaseOptions options = parse_lease_options(args, env);
  if (options.help) {
    std::fputs(lease_usage(), stdout);
    return 0;
  }
  check_files(options);
  read_password(options, env);
  // COMMAND and what it starts never see the password. /proc/PID/environ
  // shows the environment this process started with, where the value
  // still lies: it is wiped there first.
  if (!options.password_env.empty()) {
    if (char* value = std::getenv(options.password_env.c_str())) {
      explicit_bzero(value, std::strlen(value));
    }
    unsetenv(options.password_env.c_str());
  }
  // A COMMAND that cannot run is found before any id is claimed.
  const FoundProgram program = find_program(options.command[0], std::getenv("PATH"));
  if (program.error != 0) {
    return fail(not_run_status(program.error), "cannot run " +
                                                   tickmint_cli::quoted(options.command[0]) + ": " +
                                                   std::strerror(program.error));
  }
  if (!can_list_processes()) {
    return fail(kInternal, "cannot read /proc, where the wrapper finds what COMMAND starts");
  }
  // Should the subreaper die, what COMMAND started comes here instead of
  // escaping to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t command_mask;
  sigprocmask(SIG_SETMASK, nullptr, &command_mask);
  Subreaper subreaper(program.file, options.command, command_mask);

  SystemLeaseClock clock;
  options.plan.holder = holder_value(clock);
  options.plan.notice = [](const std::string& line) { tickmint_cli::report("lease", line); };
  EtcdClient client(options.etcd);
  Keeper keeper = claim_worker(client, clock, options.plan);

  // From here on the signals arrive only through sigtimedwait.
  const sigset_t signals = handled_signals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int launched = subreaper.launch(keeper.claim().worker);
  if (launched != 0) {
    waitpid(subreaper.pid(), nullptr, 0);
    kill_every_descendant();
    if (launched < 0) {
      keeper.abandon();
      return fail(kInternal, "the process that starts COMMAND ended before it could");
    }
    give_back(keeper);
    return fail(not_run_status(launched), "cannot run " + tickmint_cli::quoted(program.file) +
                                              ": " + std::strerror(launched));
  }

  const Supervision outcome = supervise(subreaper, keeper, clock, options.plan, signals);
  const std::optional<int> command_status = subreaper.outcome();
  // Nothing of COMMAND's may run on once the id is given back. Without a
  // word from the subreaper, it died: COMMAND died with it, and what COMMAND
  // started has come here.
  if (!command_status) kill(-subreaper.command(), SIGKILL);
  kill_every_descendant();
  if (outcome.fenced) {
    keeper.abandon();
    return fail(kFenced, "stopped COMMAND: could not keep worker id " +
                             std::to_string(keeper.claim().worker) + " (" + outcome.why + ")");
  }
  give_back(keeper);
  if (!command_status) {
    return fail(kInternal, "the process that watched COMMAND ended unexpectedly: stopped COMMAND");
  }
  return exit_status_of(*command_status);
}

}  // namespace
}  // namespace tickmint::lease

int tickmint_cli::run_lease(int argc, char** argv) {
  using namespace tickmint::lease;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A connection that etcd closes must fail a call, not end the wrapper
  // (which would take COMMAND along). COMMAND gets the default back.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = kInternal;
  try {
    status = run(args);
  } catch (const LeaseExit& exit) {
    status = fail(exit.status(), exit.what());
  } catch (const BackendError& error) {
    status = fail(status_of(error.kind()), error.what());
  } catch (const std::exception& error) {
    status = fail(kInternal, error.what());
  }
  curl_global_cleanup();
  return status;
}
