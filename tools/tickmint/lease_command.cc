// The process side of `tickmint lease`: starts COMMAND under the claimed
// worker id, renews the claim while COMMAND runs, fences COMMAND when the
// claim cannot be kept, passes on SIGTERM, SIGINT and SIGHUP, and gives the
// id back when COMMAND ends.
//
// The kernel sends COMMAND its parent-death signal when the thread that
// forked it ends: that is the main thread, which lives as long as the
// wrapper. The child does only async-signal-safe work before exec.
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

// In the child: dies with the wrapper, then becomes COMMAND. On failure it
// sends errno through `report` (closed on exec) and ends.
[[noreturn]] void become_command(char* const* argv, pid_t wrapper, const sigset_t& old_mask,
                                 int report) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != wrapper) {
    // The wrapper died before the request took effect: no one fences us.
    _exit(kInternal);
  }
  setpgid(0, 0);  // COMMAND and what it starts form one group for the signals
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  execvp(argv[0], argv);
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(error == ENOENT ? kNotFound : kCannotRun);
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kInternal;
}

// Signals COMMAND's whole process group.
void signal_command(pid_t command, int signal) { kill(-command, signal); }

struct Supervision {
  int wait_status = 0;
  bool fenced = false;
  std::string why;
};

// Runs until COMMAND ends: renews on time, fences when the claim cannot be
// kept, forwards signals.
Supervision supervise(pid_t command, Keeper& keeper, LeaseClock& clock, const LeasePlan& plan,
                      const sigset_t& signals) {
  Supervision outcome;
  bool term_sent = false;
  bool kill_sent = false;
  for (;;) {
    // As a container's first process the wrapper also inherits orphans:
    // reap them too.
    int status = 0;
    for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended == command) {
        outcome.wait_status = status;
        return outcome;
      }
    }
    Millis now = clock.monotonic();
    if (!outcome.fenced && now >= keeper.next_renewal()) {
      const Keeper::Renewal renewal = keeper.renew();
      if (renewal == Keeper::Renewal::lost) {
        // Another process may hold the id already: no time for a grace.
        outcome.fenced = true;
        outcome.why = keeper.last_error();
        signal_command(command, SIGKILL);
        term_sent = kill_sent = true;
      }
      now = clock.monotonic();  // a renewal that failed may have taken its whole budget
    }
    if (!term_sent && now >= keeper.fence_deadline()) {
      outcome.fenced = true;
      outcome.why = "no renewal since " +
                    std::to_string((now - keeper.claim().refreshed_at).count()) +
                    " ms: " + keeper.last_error();
      signal_command(command, SIGTERM);
      term_sent = true;
    }
    if (term_sent && !kill_sent && now >= keeper.kill_deadline()) {
      signal_command(command, SIGKILL);
      kill_sent = true;
    }
    Millis next = term_sent ? keeper.kill_deadline() : keeper.fence_deadline();
    if (!outcome.fenced) next = std::min(next, keeper.next_renewal());
    if (kill_sent) next = now + plan.grace;
    const Millis pause = std::clamp(next - now, Millis(1), Millis(1000));
    const timespec timeout{static_cast<time_t>(pause.count() / 1000),
                           static_cast<long>(pause.count() % 1000) * 1000000};
    const int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) signal_command(command, signal);
  }
}

int run(const std::vector<std::string>& args) {
  const EnvLookup env = [](const char* name) { return std::getenv(name); };
  LeaseOptions options = parse_lease_options(args, env);
  if (options.help) {
    std::fputs(lease_usage(), stdout);
    return 0;
  }
  read_password(options, env);
  SystemLeaseClock clock;
  options.plan.holder = holder_value(clock);
  EtcdClient client(options.etcd);

  Keeper keeper = claim_worker(client, clock, options.plan);

  // From here on the signals arrive only through sigtimedwait.
  const sigset_t signals = handled_signals();
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &signals, &old_mask);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    keeper.abandon();
    return fail(kInternal, std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  // Everything the child needs is ready before the fork.
  setenv("TICKMINT_WORKER_ID", std::to_string(keeper.claim().worker).c_str(), 1);
  std::vector<char*> argv;
  for (std::string& word : options.command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t wrapper = getpid();
  const pid_t command = fork();
  if (command < 0) {
    keeper.abandon();
    return fail(kInternal, std::string("cannot fork: ") + std::strerror(errno));
  }
  if (command == 0) {
    close(report[0]);
    become_command(argv.data(), wrapper, old_mask, report[1]);
  }
  setpgid(command, command);  // as the child does, so no signal can miss the group
  close(report[1]);
  int exec_error = 0;
  const bool exec_failed = read(report[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  close(report[0]);

  const Supervision outcome = supervise(command, keeper, clock, options.plan, signals);
  // Nothing of COMMAND's may run on once the id is given back.
  signal_command(command, SIGKILL);
  if (outcome.fenced) {
    keeper.abandon();
    return fail(kFenced, "stopped COMMAND: could not keep worker id " +
                             std::to_string(keeper.claim().worker) + " (" + outcome.why + ")");
  }
  try {
    keeper.release();
  } catch (const BackendError& error) {
    tickmint_cli::report("lease", "could not give back worker id " +
                                      std::to_string(keeper.claim().worker) +
                                      " (it frees after the TTL): " + error.what());
  }
  if (exec_failed) {
    return fail(exec_error == ENOENT ? kNotFound : kCannotRun,
                "cannot run " + options.command[0] + ": " + std::strerror(exec_error));
  }
  return exit_status_of(outcome.wait_status);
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
