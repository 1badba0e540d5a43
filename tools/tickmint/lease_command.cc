// The process side of `tickmint lease`: starts COMMAND under the claimed
// worker id, renews the claim while COMMAND runs, fences COMMAND when the
// claim cannot be kept, passes on SIGTERM, SIGINT and SIGHUP, and gives the
// id back when COMMAND ends.
//
// COMMAND runs under a subreaper (subreaper.h) that the wrapper forks
// before it talks to etcd: it kills every descendant of COMMAND when COMMAND
// ends, when the wrapper fences, and when the wrapper dies, even by SIGKILL.
#include "command.h"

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
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "etcd_client.h"
#include "etcd_command.h"
#include "lease_logic.h"
#include "lease_metrics.h"
#include "lease_options.h"
#include "lease_status.h"
#include "subreaper.h"

namespace tickmint::lease {
namespace {

int fail(int status, const std::string& message) {
  tickmint_cli::report("lease", message);
  return status;
}

// The log: one line on standard error per event. Lines about what went
// well stay out with --quiet.
struct Log {
  bool quiet = false;
  void success(const std::string& line) const {
    if (!quiet) tickmint_cli::report("lease", line);
  }
  void notice(const std::string& line) const { tickmint_cli::report("lease", line); }
};

std::string ms(Millis duration) { return std::to_string(duration.count()) + " ms"; }

// Who holds the id, for `tickmint fleet status` and the next holder's
// messages: host, the wrapper's pid, the start time and COMMAND's words.
std::string this_holder(LeaseClock& clock, const std::vector<std::string>& command) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return holder_value(host, getpid(), clock.utc_ms(), command);
}

// Writes the metrics file at each renewal, stamped with the time of writing;
// a file that cannot be written is reported once and never stops COMMAND.
class MetricsWriter {
 public:
  MetricsWriter(std::string path, const Log& log, LeaseClock& clock)
      : path_(std::move(path)), log_(log), clock_(clock) {}
  void write(LeaseMetrics metrics) {
    if (path_.empty()) return;
    metrics.updated_utc_ms = clock_.utc_ms();
    const std::string error = replace_file(path_, metrics_text(metrics));
    if (!error.empty() && !reported_) log_.notice("cannot write --metrics-file: " + error);
    reported_ = reported_ || !error.empty();
  }

 private:
  std::string path_;
  const Log& log_;
  LeaseClock& clock_;
  bool reported_ = false;
};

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
  enum class Stop { none, fenced, skewed, released };
  Stop stop = Stop::none;
  std::string why;
};

// Runs COMMAND's side of the claim until the subreaper ends, which it does
// once COMMAND and everything COMMAND started have ended: renews on time,
// stops COMMAND when the claim cannot be kept, when the clocks disagree or
// when an operator asks for the id, forwards signals, logs and writes the
// metrics.
class Supervisor {
 public:
  Supervisor(const Subreaper& subreaper, Keeper& keeper, LeaseClock& clock,
             const LeaseOptions& options, const Log& log, MetricsWriter& metrics)
      : subreaper_(subreaper),
        keeper_(keeper),
        clock_(clock),
        plan_(options.plan),
        log_(log),
        metrics_(metrics) {}

  Supervision run(const sigset_t& signals) {
    write_metrics(clock_.monotonic());
    for (;;) {
      // As a container's first process the wrapper also inherits orphans:
      // reap them too.
      int status = 0;
      for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (ended == subreaper_.pid()) {
          command_ended_ = true;
          write_metrics(clock_.monotonic());
          return outcome_;
        }
      }
      Millis now = clock_.monotonic();
      if (!stopping() && now >= keeper_.next_renewal()) {
        renew();
        now = clock_.monotonic();  // a renewal that failed may have taken its whole budget
      }
      if (!stopping() && now >= keeper_.fence_deadline()) {
        stop(Supervision::Stop::fenced,
             "no renewal for " + ms(now - keeper_.claim().refreshed_at) + ": " +
                 keeper_.last_error(),
             SIGTERM, keeper_.kill_deadline());
        log_.notice("fencing: " + outcome_.why + "; SIGTERM to COMMAND, SIGKILL in " +
                    ms(keeper_.kill_deadline() - now));
      }
      if (stopping() && !kill_sent_ && now >= kill_at_) {
        subreaper_.kill_all();
        kill_sent_ = true;
      }
      Millis next =
          stopping() ? kill_at_ : std::min(keeper_.fence_deadline(), keeper_.next_renewal());
      if (kill_sent_) next = now + plan_.grace;
      const Millis pause = std::clamp(next - now, Millis(1), Millis(1000));
      const timespec timeout{static_cast<time_t>(pause.count() / 1000),
                             static_cast<long>(pause.count() % 1000) * 1000000};
      const int signal = sigtimedwait(&signals, nullptr, &timeout);
      if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) subreaper_.forward(signal);
    }
  }

 private:
  bool stopping() const { return outcome_.stop != Supervision::Stop::none; }

  void renew() {
    const Keeper::Renewal renewal = keeper_.renew();
    const Millis now = clock_.monotonic();
    const std::string id = two_digits(keeper_.claim().worker);
    switch (renewal) {
      case Keeper::Renewal::renewed:
        if (failing_) log_.success("renewed worker id " + id + " again");
        failing_ = false;
        break;
      case Keeper::Renewal::failed:
        if (!failing_) {
          log_.notice("renewing worker id " + id + " failed, " +
                      ms(std::max(Millis(0), keeper_.fence_deadline() - now)) +
                      " left before fencing: " + keeper_.last_error());
        }
        failing_ = true;
        break;
      case Keeper::Renewal::lost:
        // Another process may hold the id already: no time for a grace.
        stop(Supervision::Stop::fenced, keeper_.last_error(), SIGKILL, now);
        log_.notice("fencing: " + outcome_.why + "; SIGKILL to COMMAND");
        break;
      case Keeper::Renewal::skewed:
        stop(Supervision::Stop::skewed, keeper_.last_error(), SIGTERM, grace_end(now));
        log_.notice("fencing: " + outcome_.why + "; SIGTERM to COMMAND, SIGKILL in " +
                    ms(kill_at_ - now));
        break;
      case Keeper::Renewal::release_requested:
        stop(Supervision::Stop::released, who_text(keeper_.release_request()), SIGTERM,
             grace_end(now));
        log_.notice("worker id " + id + " released on request of " + outcome_.why +
                    "; SIGTERM to COMMAND, SIGKILL in " + ms(kill_at_ - now));
        break;
    }
    write_metrics(now);
  }

  // SIGKILL after the grace, and never later than fencing would send it.
  Millis grace_end(Millis now) const {
    return std::min(now + plan_.grace, keeper_.kill_deadline());
  }

  void stop(Supervision::Stop why, std::string text, int signal, Millis kill_at) {
    outcome_.stop = why;
    outcome_.why = std::move(text);
    if (signal == SIGKILL) {
      subreaper_.kill_all();
    } else {
      subreaper_.forward(signal);
    }
    kill_sent_ = signal == SIGKILL;
    kill_at_ = kill_at;
    if (why != Supervision::Stop::released) ++fenced_;  // a clock check fences too
    write_metrics(clock_.monotonic());
  }

  void write_metrics(Millis now) {
    metrics_.write(LeaseMetrics{plan_.prefix, keeper_.claim().worker,
                                !stopping() && !command_ended_, keeper_.last_latency(),
                                std::max(Millis(0), keeper_.fence_deadline() - now),
                                keeper_.failed_renewals(), fenced_});
  }

  const Subreaper& subreaper_;
  Keeper& keeper_;
  LeaseClock& clock_;
  const LeasePlan& plan_;
  const Log& log_;
  MetricsWriter& metrics_;
  Supervision outcome_;
  bool failing_ = false;
  bool command_ended_ = false;
  bool kill_sent_ = false;
  Millis kill_at_{0};
  int fenced_ = 0;
};

// A place in the range to start looking for a free id, different for each
// claimant.
int random_offset() {
  std::random_device source;
  return static_cast<int>(source() % 64);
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
  // escaping to init. A system that refuses this refuses the subreaper too,
  // and nothing would then stop what COMMAND starts.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return fail(kInternal, std::string("cannot become a subreaper, which the wrapper needs to "
                                       "stop what COMMAND starts: ") +
                               std::strerror(errno));
  }
  sigset_t command_mask;
  sigprocmask(SIG_SETMASK, nullptr, &command_mask);
  Subreaper subreaper(program.file, options.command, command_mask);

  SystemLeaseClock clock;
  options.plan.holder = this_holder(clock, options.command);
  options.plan.search_offset = random_offset();
  EtcdClient client(options.etcd);
  const Log log{options.quiet};
  options.plan.notice = [&log](const std::string& line) { log.notice(line); };

  const Millis asked_at = clock.monotonic();
  Keeper keeper = claim_worker(client, clock, options.plan);
  const std::string id = two_digits(keeper.claim().worker);
  log.success("claimed worker id " + id + " under " + tickmint_cli::quoted(options.plan.prefix) +
              " in " + ms(clock.monotonic() - asked_at) + ", " + ms(keeper.claim().mark_wait) +
              " of it waiting for the previous holder's mark");
  MetricsWriter metrics(options.metrics_file, log, clock);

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
    try {
      keeper.release(true);
    } catch (const BackendError& error) {
      log.notice("could not give back worker id " + id +
                 " (it frees after the TTL): " + error.what());
    }
    return fail(not_run_status(launched), "cannot run " + tickmint_cli::quoted(program.file) +
                                              ": " + std::strerror(launched));
  }

  Supervisor supervisor(subreaper, keeper, clock, options, log, metrics);
  const Supervision outcome = supervisor.run(signals);
  const std::optional<int> command_status = subreaper.outcome();
  // Nothing of COMMAND's may run on once the id is given back. Without a
  // word from the subreaper, it died: COMMAND died with it, and what COMMAND
  // started has come here.
  if (!command_status) kill(-subreaper.command(), SIGKILL);
  kill_every_descendant();
  if (outcome.stop == Supervision::Stop::fenced) {
    keeper.abandon();
    return fail(kFenced, "stopped COMMAND: could not keep worker id " +
                             std::to_string(keeper.claim().worker) + " (" + outcome.why + ")");
  }
  try {
    keeper.release(outcome.stop != Supervision::Stop::skewed);
    log.success("gave back worker id " + id);
  } catch (const BackendError& error) {
    log.notice("could not give back worker id " + id +
               " (it frees after the TTL): " + error.what());
  }
  if (outcome.stop == Supervision::Stop::skewed) {
    return fail(kClockSkew, "stopped COMMAND of worker id " + id + ": " + outcome.why);
  }
  if (!command_status) {
    return fail(kInternal, "the process that watched COMMAND ended unexpectedly: stopped COMMAND");
  }
  const int status = exit_status_of(*command_status);
  log.success("exiting with COMMAND's status " + std::to_string(status));
  return status;
}

}  // namespace
}  // namespace tickmint::lease

int tickmint_cli::run_lease(int argc, char** argv) {
  using namespace tickmint::lease;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A connection that etcd closes must fail a call, not end the wrapper
  // (which would take COMMAND along). COMMAND gets the default back.
  signal(SIGPIPE, SIG_IGN);
  return run_etcd_command("lease", [&] { return run(args); });
}
