// The process side of `tickmint lease`: starts COMMAND under the claimed
// worker id, renews the claim while COMMAND runs, fences COMMAND when the
// claim cannot be kept, passes on SIGTERM, SIGINT and SIGHUP, and gives the
// id back when COMMAND ends.
//
// COMMAND runs under a keeper (subreaper.h) that the wrapper starts before
// it talks to etcd, as the init of a PID namespace of its own where one can
// be had. The fence rests on the kernel and on the keeper, not on this
// process running:
// - the wrapper killed (alone, with its process group, with the keeper):
//   the keeper dies, and the kernel kills every process of its namespace;
// - the wrapper stopped, or blocked: the keeper holds the fencing deadline
//   (handed on after every renewal) and kills the tree at it;
// - the keeper stopped: it stops answering, and the wrapper kills it, which
//   ends the namespace;
// - log lines and the metrics file never block the wrapper;
// - nothing outside COMMAND runs in time (the whole tree frozen, a suspend,
//   the wrapper and the keeper stopped together, or killed together without
//   a namespace): COMMAND's generators check the lease record that the
//   wrapper writes, and draw nothing at or past its deadline.
// docs/fleet.md ("The fence in one table") has every threat, who acts, by
// when, and the test that shows it.
#include "command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "etcd_client.h"
#include "etcd_command.h"
#include "lease_logic.h"
#include "lease_metrics.h"
#include "lease_options.h"
#include "lease_status.h"
#include "lease_supervisor.h"
#include "nuvgen/core/lease_record_file.h"
#include "subreaper.h"

namespace tickmint::lease {
namespace {

// Standard error without ever blocking (lease_supervisor.h) once COMMAND
// runs, when a wrapper held up would hold up its renewals. Before that a
// line that waits for a slow reader costs nothing and is not lost.
LogSink& log_sink() {
  static LogSink sink(STDERR_FILENO);
  return sink;
}
bool command_runs = false;

void log_line(const std::string& message) {
  if (command_runs) {
    log_sink().write_line(tickmint_cli::report_line("lease", message));
  } else {
    tickmint_cli::report("lease", message);
  }
}

int fail(int status, const std::string& message) {
  log_line(message);
  return status;
}

std::string ms(Millis duration) { return std::to_string(duration.count()) + " ms"; }

// Who holds the id, for `tickmint fleet status` and the next holder's
// messages: host, the wrapper's pid, the start time and COMMAND's words.
std::string this_holder(LeaseClock& clock, const std::vector<std::string>& command) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return holder_value(host, getpid(), clock.utc_ms(), command);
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

// How long the wrapper waits at its end for the last metrics to be written.
constexpr Millis kMetricsFlushWithin{1000};

int not_run_status(int error) { return error == ENOENT ? kNotFound : kCannotRun; }

// A descriptor that the wrapper opens (the lease record's) must not take
// the place of a standard stream that it was started without: COMMAND would
// read or write the record as one.
void keep_standard_streams_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

// The keeper as the Supervisor drives it, the lease record, and the
// wrapper's signals.
class KeeperProcess final : public KeptCommand {
 public:
  KeeperProcess(Subreaper& subreaper, nuvgen::LeaseRecordFile& record, const sigset_t& signals)
      : subreaper_(subreaper), record_(record), signals_(signals) {}

  // Once ended, the lease stays ended: no deadline handed on later reopens it.
  void lease_until(Millis kill_at) override {
    if (!lease_ended_) record_.move_deadline(kill_at.count());
  }
  void end_lease(nuvgen::LeaseState why) override {
    if (lease_ended_) return;
    record_.end(why);
    lease_ended_ = true;
  }

  int wait_signal(Millis pause) override {
    const timespec timeout{static_cast<time_t>(pause.count() / 1000),
                           static_cast<long>(pause.count() % 1000) * 1000000};
    const int signal = sigtimedwait(&signals_, nullptr, &timeout);
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP ? signal : 0;
  }
  bool ended() override {
    // As a container's first process the wrapper also inherits orphans:
    // reap them too.
    int status = 0;
    for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended == subreaper_.pid()) ended_ = true;
    }
    return ended_;
  }
  std::uint64_t hand_deadlines(Millis term_at, Millis kill_at) override {
    return subreaper_.hand_deadlines(term_at.count(), kill_at.count());
  }
  std::uint64_t forward(int signal) override { return subreaper_.forward(signal); }
  std::uint64_t kill_all() override { return subreaper_.kill_all(); }
  std::uint64_t answered() override { return subreaper_.answered(); }
  void end() override { subreaper_.end(); }

 private:
  Subreaper& subreaper_;
  nuvgen::LeaseRecordFile& record_;
  const sigset_t& signals_;
  bool ended_ = false;
  bool lease_ended_ = false;
};

// A place among the free ids to start looking, different for each
// claimant, whatever the size of the range.
int random_offset() {
  std::random_device source;
  return static_cast<int>(source() & 0x7FFFFFFF);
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
  // Should a keeper without a namespace die, what COMMAND started comes
  // here instead of escaping to init. A system that refuses this refuses
  // such a keeper too, and nothing would then stop what COMMAND starts.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return fail(kInternal, std::string("cannot become a subreaper, which the wrapper needs to "
                                       "stop what COMMAND starts: ") +
                               std::strerror(errno));
  }
  // The lease record: made before the keeper, which inherits its
  // descriptor and hands it to COMMAND, whose generators check it before
  // every id. The wrapper alone can write it (the file is sealed, and its
  // mapping is not inherited).
  keep_standard_streams_taken();
  std::optional<nuvgen::LeaseRecordFile> made_record;
  try {
    made_record.emplace();
  } catch (const std::system_error& error) {
    return fail(kInternal,
                std::string("cannot make the lease record that COMMAND's generators check "
                            "before every id: ") +
                    error.what());
  }
  nuvgen::LeaseRecordFile& record = *made_record;
  sigset_t command_mask;
  sigprocmask(SIG_SETMASK, nullptr, &command_mask);
  std::optional<Subreaper> started;
  try {
    started.emplace(program.file, options.command, command_mask, options.allow_no_namespace,
                    record.fd());
  } catch (const NoNamespace& refused) {
    return fail(kNoNamespace,
                std::string("cannot give COMMAND a PID namespace, in which the kernel ends "
                            "all it starts should the wrapper and its keeper be killed: ") +
                    std::strerror(refused.error) +
                    " (run as root, allow unprivileged user namespaces, make the wrapper a "
                    "container's first process, or accept the risk with "
                    "--allow-no-pid-namespace)");
  }
  Subreaper& subreaper = *started;
  if (subreaper.isolation() == Isolation::none) {
    log_line(
        "no PID namespace for COMMAND (--allow-no-pid-namespace): what it starts "
        "outlives a wrapper killed together with its keeper");
  }

  SystemLeaseClock clock;
  options.plan.holder = this_holder(clock, options.command);
  options.plan.search_offset = random_offset();
  EtcdClient client(options.etcd);
  const Log log{options.quiet, log_line};
  options.plan.notice = [&log](const std::string& line) { log.notice(line); };

  const Millis asked_at = clock.monotonic();
  ClaimRenewer renewer = claim_worker(client, clock, options.plan);
  const std::string id = two_digits(renewer.claim().worker);
  log.success("claimed worker id " + id + " under " + tickmint_cli::quoted(options.plan.prefix) +
              " in " + ms(clock.monotonic() - asked_at) + ", " + ms(renewer.claim().mark_wait) +
              " of it waiting for the previous holder's mark");
  MetricsWriter metrics(options.metrics_file, log);

  // From here on the signals arrive only through sigtimedwait.
  const sigset_t signals = handled_signals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  command_runs = true;
  // The same deadline as the keeper's SIGKILL, which is still a safety
  // margin before the lease can expire on etcd, counted from before the
  // renewal was sent.
  record.hold(static_cast<std::uint32_t>(renewer.claim().worker),
              options.plan.layout.workerid_bitlength, options.plan.layout.seq_bitlength,
              renewer.kill_deadline().count());
  const int launched =
      subreaper.launch(renewer.claim().worker, renewer.fence_deadline().count(),
                       renewer.kill_deadline().count(), options.plan.grace.count());
  if (launched != 0) {
    record.end(nuvgen::LeaseState::released);
    waitpid(subreaper.pid(), nullptr, 0);
    kill_every_descendant();
    if (launched < 0) {
      renewer.abandon();
      return fail(kInternal, "the process that starts COMMAND ended before it could");
    }
    try {
      renewer.release(true);
    } catch (const BackendError& error) {
      log.notice("could not give back worker id " + id +
                 " (it frees after the TTL): " + error.what());
    }
    return fail(not_run_status(launched), "cannot run " + tickmint_cli::quoted(program.file) +
                                              ": " + std::strerror(launched));
  }

  KeeperProcess process(subreaper, record, signals);
  Supervisor supervisor(process, renewer, clock, options.plan, log, metrics);
  const Supervision outcome = supervisor.run();
  // COMMAND's end is given back (a stop already ended the lease).
  process.end_lease(nuvgen::LeaseState::released);
  const std::optional<int> command_status = subreaper.outcome();
  // Nothing of COMMAND's may run on once the id is given back. Without a
  // word from the keeper, it died: COMMAND died with it (in a namespace,
  // everything did), and what COMMAND started has come here.
  if (!command_status && subreaper.command() > 0) kill(-subreaper.command(), SIGKILL);
  kill_every_descendant();
  metrics.flush(kMetricsFlushWithin);
  if (outcome.stop == Supervision::Stop::fenced) {
    renewer.abandon();
    return fail(kFenced, "stopped COMMAND: could not keep worker id " +
                             std::to_string(renewer.claim().worker) + " (" + outcome.why + ")");
  }
  try {
    renewer.release(outcome.stop != Supervision::Stop::skewed);
    log.success("gave back worker id " + id);
  } catch (const BackendError& error) {
    log.notice("could not give back worker id " + id +
               " (it frees after the TTL): " + error.what());
  }
  if (outcome.stop == Supervision::Stop::skewed) {
    return fail(kClockSkew, "stopped COMMAND of worker id " + id + ": " + outcome.why);
  }
  if (outcome.stop == Supervision::Stop::keeper_stuck) {
    return fail(kInternal, "stopped COMMAND: " + outcome.why);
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
