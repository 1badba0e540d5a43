#include "subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "lease_clock.h"
#include "nuvgen/core/lease_record.h"

namespace tickmint::lease {
namespace {

// Without a namespace: the wrapper's request to kill every descendant
// (also an order, but a signal reaches a keeper that no longer reads), and
// the keeper's parent-death signal.
constexpr int kKillAllSignal = SIGUSR1;
// How often the keeper looks at the clock and its parent when nothing
// happens, in case the parent-death signal was asked for after the wrapper
// had died.
constexpr long kParentCheckMs = 200;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// From the wrapper to the keeper. Each is smaller than PIPE_BUF, so it is
// written whole or not at all.
enum class OrderKind : int { launch, deadlines, forward, kill_all };
struct Order {
  OrderKind kind;
  int value;  // the worker id, or the signal to pass on
  std::int64_t term_at_ms;
  std::int64_t kill_at_ms;
  std::int64_t grace_ms;  // launch: SIGTERM to SIGKILL for what outlives COMMAND
  std::uint64_t serial;
};

// From the keeper to the wrapper.
enum class Report : int { started, exec_failed, ended, answer };
struct Message {
  Report what;
  int value;  // COMMAND's pid, the errno of the exec, or COMMAND's wait status
  std::uint64_t serial;
};

bool write_message(int fd, Report what, int value, std::uint64_t serial = 0) {
  const Message message{what, value, serial};
  return write(fd, &message, sizeof message) == static_cast<ssize_t>(sizeof message);
}

template <typename Record>
bool read_record(int fd, Record& record) {
  ssize_t got;
  do {
    got = read(fd, &record, sizeof record);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof record);
}

// The deadlines count on the wrapper's clock (kDeadlineClock): the same in
// both processes, and counting through a suspend.
std::int64_t deadline_clock_ms() { return read_clock(::clock_gettime, kDeadlineClock).count(); }

// Arms `timer` (a timerfd on kDeadlineClock) to fire at `at_ms` on that
// clock, as an absolute time: a poll's timeout counts on CLOCK_MONOTONIC,
// which stops while the machine is suspended, whereas this fires as soon as
// the machine resumes past the deadline.
void arm_deadline_timer(int timer, std::int64_t at_ms) {
  itimerspec when{};
  if (at_ms != kNever) {
    const std::int64_t at = std::max<std::int64_t>(at_ms, 1);
    when.it_value = {static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000};
  }
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

bool is_executable_file(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0;
}

// The parent pid in /proc/PID/stat: after the command name in parentheses
// (which may itself hold parentheses and spaces) and the state.
pid_t parent_of(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* name_end = std::strrchr(text, ')');
  if (name_end == nullptr) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(name_end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (parent_of(entry->d_name) == parent) children.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return children;
}

// Reaps every child that has ended. False once no child is left at all.
bool reap_ended(pid_t watched, std::optional<int>* watched_status) {
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      if (ended == watched && watched_status != nullptr) *watched_status = status;
      continue;
    }
    return !(ended < 0 && errno == ECHILD);
  }
}

void pause_ms(long ms) {
  const timespec pause{ms / 1000, ms % 1000 * 1000000};
  nanosleep(&pause, nullptr);
}

bool in_namespace(Isolation isolation) {
  return isolation == Isolation::pid_namespace || isolation == Isolation::user_namespace;
}

// As the init of a PID namespace: every process in it is a descendant, and
// kill(-1) reaches them all.
void kill_namespace(pid_t watched, std::optional<int>* watched_status) {
  for (;;) {
    kill(-1, SIGKILL);
    if (!reap_ended(watched, watched_status)) return;
    pause_ms(2);
  }
}

struct CommandStart {
  const std::string& file;
  std::vector<char*> argv;
  const sigset_t& mask;
  Isolation isolation;
  int lease_fd;           // the lease record, which COMMAND inherits; -1 for none
  bool own_proc = false;  // /proc shows the keeper's namespace (or it has none)
};

// In COMMAND's process, before exec: dies with the keeper, leads its own
// process group. On failure the errno goes through `report` (closed on exec).
[[noreturn]] void become_command(const CommandStart& start, pid_t keeper, int report) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != keeper) _exit(127);
  setpgid(0, 0);
  // The record must reach COMMAND whatever flags the descriptor carries.
  if (start.lease_fd >= 0 && fcntl(start.lease_fd, F_SETFD, 0) != 0) _exit(127);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &start.mask, nullptr);
  execvp(start.file.c_str(), start.argv.data());
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

void kill_tree(const CommandStart& start, pid_t watched, std::optional<int>* watched_status) {
  if (in_namespace(start.isolation)) {
    kill_namespace(watched, watched_status);
  } else {
    kill_every_descendant(watched, watched_status);
  }
}

// Starts COMMAND; returns its pid, or reports the failed exec and ends.
pid_t start_command(const CommandStart& start, int report) {
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    write_message(report, Report::exec_failed, errno);
    _exit(0);
  }
  const pid_t self = getpid();
  const pid_t command = fork();
  if (command == 0) {
    close(exec_pipe[0]);
    become_command(start, self, exec_pipe[1]);
  }
  close(exec_pipe[1]);
  if (command < 0) {
    write_message(report, Report::exec_failed, errno);
    _exit(0);
  }
  setpgid(command, command);  // as COMMAND does, so no signal can miss the group
  int exec_error = 0;
  const bool failed = read(exec_pipe[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  close(exec_pipe[0]);
  if (failed) {
    kill_tree(start, -1, nullptr);
    write_message(report, Report::exec_failed, exec_error);
    _exit(0);
  }
  // Inside a namespace the pid means nothing to the wrapper.
  write_message(report, Report::started, in_namespace(start.isolation) ? -1 : command);
  return command;
}

// What the keeper knows while COMMAND runs.
struct Watch {
  pid_t wrapper;
  pid_t command;
  std::int64_t term_at_ms;
  std::int64_t kill_at_ms;
  std::int64_t grace_ms;
  bool term_sent = false;
  bool group_signaled = false;  // a SIGTERM, or a signal passed on, reached COMMAND's group
  // Once COMMAND has ended while processes of its tree live on: when they
  // get SIGKILL.
  std::optional<std::int64_t> rest_kill_at_ms;
};

// COMMAND has ended while processes of its tree live on (a service under a
// shell that SIGTERM ended at once): they get SIGTERM and the grace before
// SIGKILL, as COMMAND itself would have, but never past the fencing
// deadline. COMMAND's process group gets it unless a signal already
// reached it (to some services a second SIGTERM means "now"): no new
// process can take the group's id while a member lives. This process's
// children outside the group get it too: the orphans that came here (a
// setsid daemon whose parent ended), which stay zombies until reaped here,
// so free of pid reuse; they pass it on to theirs as a service does.
void stop_what_outlived_command(const CommandStart& start, Watch& watch, std::int64_t now) {
  watch.rest_kill_at_ms = std::min(now + watch.grace_ms, watch.kill_at_ms);
  if (!watch.group_signaled) kill(-watch.command, SIGTERM);
  watch.group_signaled = true;
  if (!start.own_proc) {
    // /proc shows another namespace's pids: only kill(-1) finds the rest.
    kill(-1, SIGTERM);
    return;
  }
  for (const pid_t child : children_of(getpid())) {
    if (getpgid(child) != watch.command) kill(child, SIGTERM);
  }
}

// Carries out the orders that came; false once the keeper must stop the
// tree (the wrapper asked, or is gone).
bool take_orders(int orders, int report, Watch& watch) {
  for (;;) {
    Order order{};
    const ssize_t got = read(orders, &order, sizeof order);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got != static_cast<ssize_t>(sizeof order)) return false;  // the wrapper is gone
    switch (order.kind) {
      case OrderKind::deadlines:
        watch.term_at_ms = order.term_at_ms;
        watch.kill_at_ms = order.kill_at_ms;
        break;
      case OrderKind::forward:
        kill(-watch.command, order.value);
        watch.group_signaled = true;
        break;
      case OrderKind::kill_all:
        return false;
      case OrderKind::launch:
        break;
    }
    write_message(report, Report::answer, 0, order.serial);
  }
}

// The next moment the keeper must act at, on kDeadlineClock.
std::int64_t next_deadline(const Watch& watch) {
  std::int64_t next = watch.term_sent ? watch.kill_at_ms : watch.term_at_ms;
  if (watch.rest_kill_at_ms) next = std::min(next, *watch.rest_kill_at_ms);
  return next;
}

// Watches COMMAND until it ends, the wrapper asks or goes, or the fencing
// deadline passes; then kills whatever is left of COMMAND's tree and says
// how COMMAND ended.
[[noreturn]] void keep(const CommandStart& start, Watch watch, int orders, int report) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  sigaddset(&signals, kKillAllSignal);
  const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  const int timer = timerfd_create(kDeadlineClock, TFD_NONBLOCK | TFD_CLOEXEC);
  fcntl(orders, F_SETFL, O_NONBLOCK);
  // An answer the wrapper does not read (it is stopped) is dropped, never
  // waited for: the deadline is what counts.
  fcntl(report, F_SETFL, O_NONBLOCK);
  std::optional<int> status;
  for (;;) {
    const bool children_left = reap_ended(watch.command, &status);
    if (status && !children_left) break;
    // Without a namespace the parent is this namespace's own; inside one it
    // reads as 0, and the pipe's end tells instead.
    if (!in_namespace(start.isolation) && getppid() != watch.wrapper) break;
    const std::int64_t now = deadline_clock_ms();
    if (now >= watch.kill_at_ms) break;
    if (status && !watch.rest_kill_at_ms) stop_what_outlived_command(start, watch, now);
    if (watch.rest_kill_at_ms && now >= *watch.rest_kill_at_ms) break;
    if (now >= watch.term_at_ms && !watch.term_sent) {
      kill(-watch.command, SIGTERM);
      watch.term_sent = true;
      watch.group_signaled = true;
    }
    const std::int64_t next = next_deadline(watch);
    if (timer >= 0) arm_deadline_timer(timer, next);
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(next - now, 1, kParentCheckMs));
    pollfd wanted[3] = {{orders, POLLIN, 0}, {signal_fd, POLLIN, 0}, {timer, POLLIN, 0}};
    poll(wanted, 3, timeout);
    signalfd_siginfo info{};
    bool kill_asked = false;
    while (signal_fd >= 0 && read(signal_fd, &info, sizeof info) == sizeof info) {
      kill_asked = kill_asked || static_cast<int>(info.ssi_signo) == kKillAllSignal;
    }
    if (kill_asked || !take_orders(orders, report, watch)) break;
  }
  // COMMAND's group first, at once: until COMMAND is reaped its pid, and so
  // the group's, cannot be reused. Then every other descendant.
  if (!status) kill(-watch.command, SIGKILL);
  kill_tree(start, watch.command, &status);
  if (status) write_message(report, Report::ended, *status);
  _exit(0);
}

// Inside the namespace, /proc of its own: COMMAND's pids and /proc then
// agree (ps, pidof and kill see the namespace's processes, as in a
// container). The mount stays in the keeper's mount namespace. Where it
// is refused, COMMAND sees this machine's /proc, as before.
bool show_own_processes() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

[[noreturn]] void run_keeper(pid_t wrapper, int orders, int report, CommandStart& start) {
  // From here until exit the signals arrive only through the signalfd.
  // Inside a namespace the parent's death kills the keeper, and the kernel
  // then the namespace; without one the keeper kills the tree itself.
  const int death_signal = in_namespace(start.isolation) ? SIGKILL : kKillAllSignal;
  if (prctl(PR_SET_PDEATHSIG, death_signal) != 0) _exit(0);
  if (!in_namespace(start.isolation) && getppid() != wrapper) _exit(0);
  // Without it, descendants that lose their parent would escape to init:
  // end at once, and the wrapper stops with 125 before COMMAND starts.
  if (!in_namespace(start.isolation) && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(0);
  Order order{};
  const bool got = read_record(orders, order);
  // Nothing came: the wrapper claimed no id, or died.
  if (!got || order.kind != OrderKind::launch || order.value < 0) _exit(0);
  start.own_proc = !in_namespace(start.isolation) || show_own_processes();
  setenv("TICKMINT_WORKER_ID", std::to_string(order.value).c_str(), 1);
  if (start.lease_fd >= 0) {
    setenv(nuvgen::kLeaseFdVariable, std::to_string(start.lease_fd).c_str(), 1);
  }
  const pid_t command = start_command(start, report);
  write_message(report, Report::answer, 0, order.serial);
  Watch watch{};
  watch.wrapper = wrapper;
  watch.command = command;
  watch.term_at_ms = order.term_at_ms;
  watch.kill_at_ms = order.kill_at_ms;
  watch.grace_ms = std::max<std::int64_t>(order.grace_ms, 0);
  keep(start, watch, orders, report);
}

// Maps this user and group, and nothing else, into the keeper's new user
// namespace, so that COMMAND runs as who started the wrapper.
bool map_user(pid_t keeper) {
  const auto put = [keeper](const char* file, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(keeper) + "/" + file;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  };
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  return put("uid_map", uid + " " + uid + " 1\n") && put("setgroups", "deny") &&
         put("gid_map", gid + " " + gid + " 1\n");
}

// fork(), with new namespaces for the child. The raw call, since glibc's
// clone() wants a stack of its own; with no stack it returns twice as fork
// does. The wrapper has one thread here, so nothing of glibc's is left
// half-done in the child.
pid_t fork_into(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

struct Started {
  pid_t pid;
  Isolation isolation;
  int error;  // why no namespace could be had, when none was allowed to be missing
};

// Starts the keeper where the kernel ends COMMAND's tree with it, or
// without a namespace when `allow_none`.
Started start_keeper(bool allow_none) {
  if (getpid() == 1) return {fork(), Isolation::own_init, 0};
  const pid_t direct = fork_into(CLONE_NEWPID | CLONE_NEWNS);
  if (direct >= 0) return {direct, Isolation::pid_namespace, 0};
  const pid_t with_user = fork_into(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS);
  if (with_user >= 0) return {with_user, Isolation::user_namespace, 0};
  if (!allow_none) return {-1, Isolation::none, errno};
  return {fork(), Isolation::none, 0};
}

}  // namespace

FoundProgram find_program(const std::string& name, const char* path) {
  if (name.empty()) return {"", ENOENT};
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), F_OK) != 0) return {"", errno};
    return is_executable_file(name) ? FoundProgram{name, 0} : FoundProgram{"", EACCES};
  }
  // As execvp does when PATH is unset.
  const std::string directories = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = directories.find(':', begin);
    std::string directory = directories.substr(begin, end - begin);
    if (directory.empty()) directory = ".";  // an empty entry is the current directory
    const std::string file = directory + "/" + name;
    if (is_executable_file(file)) return {file, 0};
    if (access(file.c_str(), F_OK) == 0) error = EACCES;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return {"", error};
}

bool can_list_processes() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  closedir(proc);
  return parent_of("self") == getppid();
}

void kill_every_descendant(pid_t watched, std::optional<int>* watched_status) {
  // Killing only this process's own children is free of pid reuse: a child
  // that has ended stays a zombie until it is reaped here. Its children
  // then come to this process, as the subreaper, and go in the next round.
  for (;;) {
    for (const pid_t child : children_of(getpid())) kill(child, SIGKILL);
    if (!reap_ended(watched, watched_status)) return;
    pause_ms(2);
  }
}

const char* isolation_text(Isolation isolation) {
  switch (isolation) {
    case Isolation::own_init:
      return "the wrapper is the init of its PID namespace";
    case Isolation::pid_namespace:
      return "a PID namespace";
    case Isolation::user_namespace:
      return "a PID namespace in a user namespace";
    case Isolation::none:
      break;
  }
  return "no PID namespace";
}

Subreaper::Subreaper(std::string file, std::vector<std::string> argv, const sigset_t& command_mask,
                     bool allow_none, int lease_fd) {
  int orders[2];
  int report[2];
  if (pipe2(orders, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close(orders[0]);
    close(orders[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  const pid_t wrapper = getpid();
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const Started started = start_keeper(allow_none);
  if (started.pid == 0) {
    close(orders[1]);
    close(report[0]);
    // Made in the child, whose copy of the words stays put until exec.
    CommandStart start{file, {}, command_mask, started.isolation, lease_fd};
    for (std::string& word : argv) start.argv.push_back(word.data());
    start.argv.push_back(nullptr);
    run_keeper(wrapper, orders[0], report[1], start);
  }
  const int error = started.pid < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(orders[0]);
  close(report[1]);
  orders_ = orders[1];
  report_ = report[0];
  pid_ = started.pid;
  isolation_ = started.isolation;
  if (pid_ < 0 && started.error != 0) throw NoNamespace{started.error};
  if (pid_ < 0) throw std::system_error(error, std::generic_category(), "fork");
  if (isolation_ == Isolation::user_namespace && !map_user(pid_)) {
    const int map_error = errno;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (!allow_none) throw NoNamespace{map_error};
    throw std::system_error(map_error, std::generic_category(), "uid_map");
  }
  // An order the keeper cannot take at once (it is stopped) is not waited for.
  fcntl(orders_, F_SETFL, O_NONBLOCK);
}

Subreaper::~Subreaper() {
  if (orders_ >= 0) close(orders_);
  if (report_ >= 0) close(report_);
}

std::uint64_t Subreaper::send(int kind, int value, std::int64_t term_at_ms, std::int64_t kill_at_ms,
                              std::int64_t grace_ms) {
  if (orders_ < 0) return 0;
  const Order order{
      static_cast<OrderKind>(kind), value, term_at_ms, kill_at_ms, grace_ms, serial_ + 1};
  if (write(orders_, &order, sizeof order) != static_cast<ssize_t>(sizeof order)) return 0;
  return ++serial_;
}

int Subreaper::launch(int worker, std::int64_t term_at_ms, std::int64_t kill_at_ms,
                      std::int64_t grace_ms) {
  const bool sent =
      send(static_cast<int>(OrderKind::launch), worker, term_at_ms, kill_at_ms, grace_ms) != 0;
  Message message{};
  if (!sent || !read_record(report_, message)) return -1;
  if (message.what == Report::exec_failed) return message.value;
  command_ = message.value;
  // From here on answers are read as they come, never waited for.
  fcntl(report_, F_SETFL, O_NONBLOCK);
  return 0;
}

void Subreaper::cancel() {
  if (orders_ >= 0) close(orders_);
  orders_ = -1;
}

std::uint64_t Subreaper::hand_deadlines(std::int64_t term_at_ms, std::int64_t kill_at_ms) {
  return send(static_cast<int>(OrderKind::deadlines), 0, term_at_ms, kill_at_ms);
}

std::uint64_t Subreaper::forward(int signal) {
  return send(static_cast<int>(OrderKind::forward), signal, kNever, kNever);
}

std::uint64_t Subreaper::kill_all() {
  const std::uint64_t serial = send(static_cast<int>(OrderKind::kill_all), 0, kNever, kNever);
  if (!in_namespace(isolation_)) kill(pid_, kKillAllSignal);
  return serial;
}

std::uint64_t Subreaper::answered() {
  Message message{};
  while (report_ >= 0 && read_record(report_, message)) {
    if (message.what == Report::answer) answered_ = std::max(answered_, message.serial);
    if (message.what == Report::ended) ended_ = message.value;
  }
  return answered_;
}

void Subreaper::end() const { kill(pid_, SIGKILL); }

std::optional<int> Subreaper::outcome() {
  answered();
  return ended_;
}

}  // namespace tickmint::lease
