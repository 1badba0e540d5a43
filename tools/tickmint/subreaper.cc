#include "subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tickmint::lease {
namespace {

// The wrapper's request to kill every descendant; also the subreaper's
// parent-death signal.
constexpr int kKillAllSignal = SIGUSR1;
// How often the subreaper checks that the wrapper still lives, in case the
// parent-death signal was asked for after the wrapper had died.
constexpr long kParentCheckMs = 200;

enum class Report : int { started, exec_failed, ended };
struct Message {
  Report what;
  int value;  // COMMAND's pid, the errno of the exec, or COMMAND's wait status
};

bool write_message(int fd, Report what, int value) {
  const Message message{what, value};
  return write(fd, &message, sizeof message) == static_cast<ssize_t>(sizeof message);
}

bool read_message(int fd, Message& message) {
  ssize_t got;
  do {
    got = read(fd, &message, sizeof message);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof message);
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

struct CommandStart {
  const std::string& file;
  std::vector<char*> argv;
  const sigset_t& mask;
};

// In COMMAND's process, before exec: dies with the subreaper, leads its own
// process group. On failure the errno goes through `report` (closed on exec).
[[noreturn]] void become_command(const CommandStart& start, pid_t subreaper, int report) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != subreaper) _exit(127);
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &start.mask, nullptr);
  execvp(start.file.c_str(), start.argv.data());
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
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
    kill_every_descendant();
    write_message(report, Report::exec_failed, exec_error);
    _exit(0);
  }
  write_message(report, Report::started, command);
  return command;
}

// Watches COMMAND until it ends or the wrapper goes, then kills whatever is
// left of its descendants and says how COMMAND ended.
[[noreturn]] void keep(pid_t wrapper, pid_t command, int report) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, kKillAllSignal}) sigaddset(&signals, signal);
  std::optional<int> status;
  for (;;) {
    reap_ended(command, &status);
    if (status || getppid() != wrapper) break;
    const timespec timeout{0, kParentCheckMs * 1000000};
    siginfo_t sender{};
    const int signal = sigtimedwait(&signals, &sender, &timeout);
    if (signal == kKillAllSignal) break;
    // Only what the wrapper passes on: a terminal's Ctrl-C or hangup also
    // reaches this process, and COMMAND must get it once, not twice.
    const bool forwarded = sender.si_code == SI_USER && sender.si_pid == wrapper;
    if ((signal == SIGTERM || signal == SIGINT || signal == SIGHUP) && forwarded) {
      kill(-command, signal);
    }
  }
  // COMMAND's group first, at once: until COMMAND is reaped its pid, and so
  // the group's, cannot be reused. Then every other descendant.
  if (!status) kill(-command, SIGKILL);
  kill_every_descendant(command, &status);
  if (status) write_message(report, Report::ended, *status);
  _exit(0);
}

[[noreturn]] void run_subreaper(pid_t wrapper, int go, int report, const CommandStart& start) {
  // From here until exit the signals arrive only through sigtimedwait.
  if (prctl(PR_SET_PDEATHSIG, kKillAllSignal) != 0 || getppid() != wrapper) _exit(0);
  // Without it, descendants that lose their parent would escape to init:
  // end at once, and the wrapper stops with 125 before COMMAND starts.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(0);
  int worker = -1;
  ssize_t got;
  do {
    got = read(go, &worker, sizeof worker);
  } while (got < 0 && errno == EINTR);
  close(go);
  // Nothing came: the wrapper claimed no id, or died.
  if (got != sizeof worker || worker < 0) _exit(0);
  setenv("TICKMINT_WORKER_ID", std::to_string(worker).c_str(), 1);
  keep(wrapper, start_command(start, report), report);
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

Subreaper::Subreaper(std::string file, std::vector<std::string> argv,
                     const sigset_t& command_mask) {
  int go[2];
  int report[2];
  if (pipe2(go, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close(go[0]);
    close(go[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  // Made before the fork, so that the child copies it ready to use.
  CommandStart start{file, {}, command_mask};
  for (std::string& word : argv) start.argv.push_back(word.data());
  start.argv.push_back(nullptr);
  const pid_t wrapper = getpid();
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  pid_ = fork();
  if (pid_ == 0) {
    close(go[1]);
    close(report[0]);
    run_subreaper(wrapper, go[0], report[1], start);
  }
  const int error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(go[0]);
  close(report[1]);
  go_ = go[1];
  report_ = report[0];
  if (pid_ < 0) throw std::system_error(error, std::generic_category(), "fork");
}

Subreaper::~Subreaper() {
  if (go_ >= 0) close(go_);
  if (report_ >= 0) close(report_);
}

int Subreaper::launch(int worker) {
  const bool sent = write(go_, &worker, sizeof worker) == static_cast<ssize_t>(sizeof worker);
  close(go_);
  go_ = -1;
  Message message{};
  if (!sent || !read_message(report_, message)) return -1;
  if (message.what == Report::exec_failed) return message.value;
  command_ = message.value;
  return 0;
}

void Subreaper::cancel() {
  if (go_ >= 0) close(go_);
  go_ = -1;
}

void Subreaper::forward(int signal) const { kill(pid_, signal); }

void Subreaper::kill_all() const { kill(pid_, kKillAllSignal); }

std::optional<int> Subreaper::outcome() {
  Message message{};
  if (report_ < 0 || !read_message(report_, message) || message.what != Report::ended) {
    return std::nullopt;
  }
  return message.value;
}

}  // namespace tickmint::lease
