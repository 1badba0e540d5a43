// Finding COMMAND before it runs, killing every descendant of a process,
// including those that left its session and those whose parent died first,
// and the keeper in a PID namespace: it holds the fencing deadline, and its
// death ends every process of the namespace.
#include "subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lease_clock.h"

namespace tickmint::lease {
namespace {

std::string make_file(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  chmod(path.c_str(), mode);
  return path;
}

TEST(FindProgram, SearchesThePathAsExecvpDoes) {
  const std::string root = ::testing::TempDir() + "find_program." + std::to_string(getpid());
  const std::string a = root + "/a";
  const std::string b = root + "/b";
  mkdir(root.c_str(), 0755);
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  make_file(a + "/plain", 0644);
  make_file(b + "/plain", 0755);
  make_file(a + "/only-plain", 0644);
  make_file(b + "/tool", 0755);
  mkdir((a + "/dir").c_str(), 0755);
  const std::string path = a + ":" + b;
  const struct {
    std::string name;
    std::string file;
    int error;
  } cases[] = {
      {"tool", b + "/tool", 0},
      {"plain", b + "/plain", 0},  // a file that cannot run is passed over
      {"only-plain", "", EACCES},
      {"dir", "", EACCES},  // as execve says of a directory
      {"missing", "", ENOENT},
      {"", "", ENOENT},
      {b + "/tool", b + "/tool", 0},
      {a + "/only-plain", "", EACCES},
      {a + "/missing", "", ENOENT},
  };
  for (const auto& c : cases) {
    const FoundProgram found = find_program(c.name, path.c_str());
    EXPECT_EQ(found.file, c.file) << c.name;
    EXPECT_EQ(found.error, c.error) << c.name;
  }
  EXPECT_EQ(find_program("sh", nullptr).error, 0);  // execvp's own default path
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// timerfd_settime's TFD_TIMER_ABSTIME, as /proc's fdinfo shows it.
constexpr int kTimerAbstime = 1;

// In a child that is a subreaper: starts a shell that leaves a grandchild in
// a new session and a process whose parent exits at once, then kills every
// descendant. Each pid goes through `pids`, and the child exits 0 when the
// shell's status came back as killed by SIGKILL.
TEST(KillEveryDescendant, LeavesNoDescendantWhateverItsSessionOrParent) {
  int subreaper_flag = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper_flag) != 0) {
    GTEST_SKIP() << "no child subreapers here (qemu-user 7.2 refuses them)";
  }
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t subreaper = fork();
  ASSERT_GE(subreaper, 0);
  if (subreaper == 0) {
    close(pids[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t shell = fork();
    if (shell == 0) {
      dup2(pids[1], 3);
      execl("/bin/sh", "sh", "-c",
            "setsid sh -c 'echo $$ >&3; exec sleep 60' & "
            "sh -c 'sh -c \"echo \\$\\$ >&3; exec sleep 60\" &' ; "
            "echo $$ >&3; exec sleep 60",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pids[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::optional<int> status;
    kill_every_descendant(shell, &status);
    const bool shell_killed = status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
    _exit(shell_killed && waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 1);
  }
  close(pids[1]);
  int status = 0;
  ASSERT_EQ(waitpid(subreaper, &status, 0), subreaper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FILE* reported = fdopen(pids[0], "r");
  int count = 0;
  for (int pid; std::fscanf(reported, "%d", &pid) == 1; ++count) {
    EXPECT_FALSE(alive(pid)) << "pid " << pid << " outlived the kill";
  }
  std::fclose(reported);
  EXPECT_EQ(count, 3);
}

// The keeper's deadlines count on the wrapper's deadline clock.
std::int64_t monotonic_ms() { return SystemLeaseClock().monotonic().count(); }

// A machine suspended for 30 s: CLOCK_BOOTTIME and the UTC clock move on,
// CLOCK_MONOTONIC does not. Each clock reads its own scripted time.
std::map<clockid_t, std::int64_t>& scripted_clocks() {
  static std::map<clockid_t, std::int64_t> clocks;
  return clocks;
}
int read_scripted(clockid_t clock, timespec* now) {
  const std::int64_t ms = scripted_clocks()[clock];
  *now = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  return 0;
}

// A deadline clock that stopped in a suspend (CLOCK_MONOTONIC) would let the
// wrapper and the keeper fence as late as the suspend lasted, while etcd's
// machines let the lease expire: after the resume every deadline that
// passed meanwhile must read as passed.
TEST(DeadlineClock, CountsTheTimeTheMachineWasSuspended) {
  scripted_clocks() = {{CLOCK_MONOTONIC, 5000}, {CLOCK_BOOTTIME, 7000}, {CLOCK_REALTIME, 1000000}};
  SystemLeaseClock clock(read_scripted);
  const Millis deadline = clock.monotonic() + Millis(2200);
  const std::int64_t utc = clock.utc_ms();
  for (const clockid_t moved : {CLOCK_BOOTTIME, CLOCK_REALTIME}) scripted_clocks()[moved] += 30000;
  EXPECT_GE(clock.monotonic(), deadline);
  EXPECT_EQ(clock.monotonic() - deadline, Millis(30000 - 2200));
  EXPECT_EQ(clock.utc_ms(), utc + 30000);
}

// What /proc says of the keeper's timers: a line "clockid: N" and
// "settime flags: F" for each timerfd it holds.
std::vector<std::pair<int, int>> keeper_timers(pid_t keeper) {
  std::vector<std::pair<int, int>> timers;
  const std::string folder = "/proc/" + std::to_string(keeper) + "/fdinfo";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return timers;
  while (const dirent* entry = readdir(fds)) {
    std::ifstream info(folder + "/" + entry->d_name);
    std::string line;
    int clock = -1;
    int flags = -1;
    while (std::getline(info, line)) {
      if (line.rfind("clockid:", 0) == 0) clock = std::stoi(line.substr(8));
      if (line.rfind("settime flags:", 0) == 0) flags = std::stoi(line.substr(14), nullptr, 8);
    }
    if (clock >= 0) timers.emplace_back(clock, flags);
  }
  closedir(fds);
  return timers;
}

// The processes in the PID namespace of `pid`, as this process sees them.
std::vector<pid_t> namespace_of(pid_t pid) {
  char link[128] = {};
  const std::string own = "/proc/" + std::to_string(pid) + "/ns/pid";
  if (readlink(own.c_str(), link, sizeof link - 1) <= 0) return {};
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char other[128] = {};
    const std::string path = std::string("/proc/") + entry->d_name + "/ns/pid";
    if (readlink(path.c_str(), other, sizeof other - 1) > 0 && std::string(other) == link) {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(proc);
  return found;
}

// A keeper in a PID namespace of its own, running a shell with a setsid
// daemon and a service; skipped where no namespace can be had.
struct KeptTree {
  std::optional<Subreaper> keeper;
  bool start(std::int64_t term_in_ms, std::int64_t kill_in_ms) {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    try {
      keeper.emplace("/bin/sh",
                     std::vector<std::string>{"sh", "-c", "setsid sleep 60 & sleep 60; exit 0"},
                     mask, false);
    } catch (const NoNamespace&) {
      return false;
    }
    const std::int64_t now = monotonic_ms();
    return keeper->launch(3, now + term_in_ms, now + kill_in_ms, 1000) == 0;
  }
};

TEST(Keeper, EndsCommandsTreeAtTheDeadlineItHoldsWithoutAnotherWord) {
  KeptTree tree;
  const std::int64_t began = monotonic_ms();
  if (!tree.start(200, 400)) GTEST_SKIP() << "no PID namespace here";
  int status = 0;
  ASSERT_EQ(waitpid(tree.keeper->pid(), &status, 0), tree.keeper->pid());
  EXPECT_GE(monotonic_ms() - began, 200);
  EXPECT_TRUE(WIFEXITED(status));
  // The shell died of the SIGTERM at the first deadline.
  const std::optional<int> outcome = tree.keeper->outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(WIFSIGNALED(*outcome) && WTERMSIG(*outcome) == SIGTERM) << *outcome;
}

// A poll's timeout counts on CLOCK_MONOTONIC, which stops while the machine
// is suspended; a timer of the deadline clock set to the absolute deadline
// fires as soon as the machine resumes past it.
TEST(Keeper, WaitsForItsDeadlineOnATimerOfTheDeadlineClockSetAbsolute) {
  KeptTree tree;
  if (!tree.start(60000, 60000)) GTEST_SKIP() << "no PID namespace here";
  std::vector<std::pair<int, int>> timers;
  for (int tries = 0; tries < 200 && timers.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    timers = keeper_timers(tree.keeper->pid());
  }
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, CLOCK_BOOTTIME);
  EXPECT_NE(timers[0].second & kTimerAbstime, 0) << timers[0].second;
  tree.keeper->end();
  waitpid(tree.keeper->pid(), nullptr, 0);
}

TEST(Keeper, KilledItTakesEveryProcessOfItsNamespaceAlong) {
  KeptTree tree;
  if (!tree.start(60000, 60000)) GTEST_SKIP() << "no PID namespace here";
  std::vector<pid_t> inside;
  for (int tries = 0; tries < 100 && inside.size() < 4; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    inside = namespace_of(tree.keeper->pid());
  }
  ASSERT_GE(inside.size(), 4u) << "keeper, shell, daemon, service";
  // The orders are answered while it runs.
  const std::uint64_t serial =
      tree.keeper->hand_deadlines(monotonic_ms() + 60000, monotonic_ms() + 60000);
  for (int tries = 0; tries < 100 && tree.keeper->answered() < serial; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tree.keeper->answered(), serial);
  tree.keeper->end();
  ASSERT_EQ(waitpid(tree.keeper->pid(), nullptr, 0), tree.keeper->pid());
  for (const pid_t pid : inside) EXPECT_FALSE(alive(pid)) << "pid " << pid;
}

// Where no PID namespace can be had (--allow-no-pid-namespace, or the
// wrapper as a container's first process) the kernel no longer ends
// COMMAND's tree with the keeper, and only the keeper's own work holds it:
// killing every descendant (not COMMAND's process group only), and being a
// child subreaper, so that orphans come to it. The cases below run in both
// modes. Each runs in a child process that stands for the wrapper (a
// subreaper, as the wrapper is) and answers with a line of what went wrong.

// In this process: a user namespace in which it may make no namespace at
// all (user namespaces capped at 0, no capabilities), as on a host that
// refuses them.
bool refuse_namespaces() {
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  if (unshare(CLONE_NEWUSER) != 0) return false;
  const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 " + uid + " 1\n");
  put("/proc/self/gid_map", "0 " + gid + " 1\n");
  put("/proc/sys/user/max_user_namespaces", "0\n");
  for (int cap = 0; cap < 64; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

// The whole of a file under /proc, or what could be read of it: a process
// that ends while it is read makes the read fail (ESRCH), which a stream
// would throw for.
std::string proc_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fd);
  return text;
}

// The pids (as seen here) of processes whose command line is `words`.
std::vector<pid_t> processes_running(const std::vector<std::string>& words) {
  std::string wanted;
  for (const std::string& word : words) wanted += word + '\0';
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string line = proc_file(std::string("/proc/") + entry->d_name + "/cmdline");
    if (line == wanted) found.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return found;
}

// Running, not a zombie (which runs nothing).
bool runs(pid_t pid) {
  const std::string text = proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

pid_t parent_pid(pid_t pid) {
  const std::string text = proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(text.substr(name_end + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// Waits up to 5 s for `ready`.
bool wait_for(const std::function<bool()>& ready) {
  for (int tries = 0; tries < 500; ++tries) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

enum class Mode { pid_namespace, none };
constexpr int kNoMode = 77;  // the mode cannot be had here

// Runs `scenario` in a child that stands for the wrapper, in `mode`: its
// answer ("" when all went well), or nothing when the mode cannot be had.
std::optional<std::string> in_wrapper(Mode mode, const std::function<std::string()>& scenario) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return "pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    if (mode == Mode::none && !refuse_namespaces()) _exit(kNoMode);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string text;
    try {
      text = scenario();
    } catch (const NoNamespace&) {
      _exit(kNoMode);
    } catch (const std::exception& error) {
      text = error.what();
    }
    (void)!write(answer[1], text.data(), text.size());
    _exit(0);
  }
  close(answer[1]);
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = read(answer[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  close(answer[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMode) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child ended with " + std::to_string(status);
  return text;
}

// A keeper in `mode`: with a PID namespace (refused: NoNamespace), or
// without one.
Subreaper& keeper_for(std::optional<Subreaper>& keeper, Mode mode, const std::string& script) {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  keeper.emplace("/bin/sh", std::vector<std::string>{"sh", "-c", script}, mask, mode == Mode::none);
  if ((keeper->isolation() == Isolation::none) != (mode == Mode::none)) throw NoNamespace{0};
  return *keeper;
}

const char* mode_name(Mode mode) { return mode == Mode::none ? "no namespace" : "a namespace"; }

// Distinct sleeps for the processes of one case, found by their words.
struct Sleeps {
  std::string daemon = "6" + std::to_string(getpid() % 10000) + "1";
  std::string service = "6" + std::to_string(getpid() % 10000) + "2";
  std::vector<pid_t> running() const {
    std::vector<pid_t> all = processes_running({"sleep", daemon});
    for (const pid_t pid : processes_running({"sleep", service})) all.push_back(pid);
    return all;
  }
};

std::string wait_keeper(Subreaper& keeper) {
  return waitpid(keeper.pid(), nullptr, 0) == keeper.pid() ? "" : "the keeper was not reaped; ";
}

std::string none_running(const Sleeps& sleeps, const char* what) {
  std::string left;
  for (const pid_t pid : sleeps.running()) {
    if (runs(pid)) left += " " + std::to_string(pid);
    kill(pid, SIGKILL);
  }
  return left.empty() ? "" : std::string(what) + ": still running:" + left;
}

TEST(KeptTreeInEitherMode, NothingOfCommandsTreeOutlivesTheKeeper) {
  const struct {
    const char* name;  // and the slip it catches
    std::function<std::string(Mode)> scenario;
  } cases[] = {
      {"a setsid daemon that ignores SIGTERM dies at the kill deadline (not COMMAND's group only)",
       [](Mode mode) {
         const Sleeps sleeps;
         std::optional<Subreaper> kept;
         Subreaper& keeper = keeper_for(kept, mode,
                                        "trap '' TERM; setsid sh -c \"trap '' TERM; exec sleep " +
                                            sleeps.daemon + "\" & exec sleep " + sleeps.service);
         const std::int64_t now = monotonic_ms();
         if (keeper.launch(3, now + 200, now + 400, 1000) != 0) return std::string("no launch");
         if (!wait_for([&] { return sleeps.running().size() == 2; })) return std::string("no tree");
         const std::string problems = wait_keeper(keeper);
         return problems + none_running(sleeps, "after the kill deadline");
       }},
      {"an orphaned daemon comes to the keeper (a child subreaper), which kills it at the end",
       [](Mode mode) {
         const Sleeps sleeps;
         std::optional<Subreaper> kept;
         Subreaper& keeper = keeper_for(kept, mode,
                                        "sh -c \"setsid sh -c 'trap \\\"\\\" TERM; exec sleep " +
                                            sleeps.daemon + "' &\"; exec sleep " + sleeps.service);
         const std::int64_t now = monotonic_ms();
         if (keeper.launch(3, now + 60000, now + 60000, 1000) != 0) return std::string("no launch");
         if (!wait_for([&] { return sleeps.running().size() == 2; })) return std::string("no tree");
         std::string problems;
         const pid_t daemon = processes_running({"sleep", sleeps.daemon}).at(0);
         if (!wait_for([&] { return parent_pid(daemon) == keeper.pid(); })) {
           problems = "the orphan's parent is " + std::to_string(parent_pid(daemon)) +
                      ", not the keeper " + std::to_string(keeper.pid()) + "; ";
         }
         keeper.kill_all();
         problems += wait_keeper(keeper);
         return problems + none_running(sleeps, "after kill_all");
       }},
      {"SIGKILL of the keeper: COMMAND dies with it, and the orphans that come to the wrapper go",
       [](Mode mode) {
         const Sleeps sleeps;
         std::optional<Subreaper> kept;
         Subreaper& keeper = keeper_for(kept, mode,
                                        "sh -c \"setsid sh -c 'trap \\\"\\\" TERM; exec sleep " +
                                            sleeps.daemon + "' &\"; exec sleep " + sleeps.service);
         const std::int64_t now = monotonic_ms();
         if (keeper.launch(3, now + 60000, now + 60000, 1000) != 0) return std::string("no launch");
         if (!wait_for([&] { return sleeps.running().size() == 2; })) return std::string("no tree");
         keeper.end();
         std::string problems = wait_keeper(keeper);
         // As the wrapper does once its keeper is gone.
         kill_every_descendant();
         return problems + none_running(sleeps, "after the keeper's SIGKILL");
       }},
  };
  for (const Mode mode : {Mode::pid_namespace, Mode::none}) {
    for (const auto& c : cases) {
      const std::optional<std::string> answer = in_wrapper(mode, [&] { return c.scenario(mode); });
      if (!answer) {
        std::printf("skipped in %s (not to be had here): %s\n", mode_name(mode), c.name);
        continue;
      }
      EXPECT_EQ(*answer, "") << mode_name(mode) << ": " << c.name;
    }
  }
}

// A service under a shell (`sh -c './svc; echo end'`): a SIGTERM ends the
// shell at once, and the keeper must not take that for the end of the whole
// tree. What outlives COMMAND keeps the grace (the service's group no second
// SIGTERM, a setsid daemon its first) before SIGKILL, but never past the
// fencing deadline. Each service needs 300 ms to shut down.
TEST(KeptTreeInEitherMode, WhatOutlivesCommandGetsTheGraceWithinTheFencingDeadline) {
  const struct {
    const char* name;
    std::int64_t kill_in_ms;  // the fencing deadline, from the SIGTERM
    bool finish;
  } cases[] = {
      {"the grace of 2 s lets both finish", 60000, true},
      {"the kill deadline 100 ms after the SIGTERM cuts the grace short", 100, false},
  };
  const std::string dir = ::testing::TempDir() + "outlive." + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  for (const Mode mode : {Mode::pid_namespace, Mode::none}) {
    for (const auto& c : cases) {
      const std::string service = dir + "/service";
      const std::string daemon = dir + "/daemon";
      for (const std::string& file : {service, daemon, service + ".ready", daemon + ".ready"}) {
        unlink(file.c_str());
      }
      const auto shuts_down = [](const std::string& done) {
        return "trap 'sleep 0.3; echo done >" + done + "; exit 0' TERM; echo >" + done +
               ".ready; while :; do sleep 0.02; done";
      };
      const std::optional<std::string> answer = in_wrapper(mode, [&] {
        std::optional<Subreaper> kept;
        Subreaper& keeper = keeper_for(kept, mode,
                                       "setsid sh -c \"" + shuts_down(daemon) + "\" & sh -c \"" +
                                           shuts_down(service) + "\"; echo end");
        const std::int64_t now = monotonic_ms();
        if (keeper.launch(3, now + 60000, now + 60000, 2000) != 0) return std::string("no launch");
        // Both wait for the SIGTERM, their traps set.
        if (!wait_for([&] {
              return access((service + ".ready").c_str(), F_OK) == 0 &&
                     access((daemon + ".ready").c_str(), F_OK) == 0;
            })) {
          return std::string("no tree");
        }
        const std::int64_t term_at = monotonic_ms();
        keeper.hand_deadlines(term_at + 60000, term_at + c.kill_in_ms);
        keeper.forward(SIGTERM);
        std::string problems = wait_keeper(keeper);
        const std::optional<int> outcome = keeper.outcome();
        if (!outcome || !WIFSIGNALED(*outcome) || WTERMSIG(*outcome) != SIGTERM) {
          problems += "COMMAND did not end by the SIGTERM; ";
        }
        const bool finished =
            access(service.c_str(), F_OK) == 0 && access(daemon.c_str(), F_OK) == 0;
        const bool none_finished =
            access(service.c_str(), F_OK) != 0 && access(daemon.c_str(), F_OK) != 0;
        if (c.finish && !finished) problems += "a service did not finish its shutdown; ";
        if (!c.finish && !none_finished) problems += "a service ran past the kill deadline";
        if (c.finish && monotonic_ms() - term_at < 300) problems += "ended before 300 ms";
        return problems;
      });
      // A service that escaped the keeper would hold this test's output.
      for (const std::string& done : {service, daemon}) {
        for (const pid_t pid : processes_running({"sh", "-c", shuts_down(done)}))
          kill(pid, SIGKILL);
      }
      if (!answer) {
        std::printf("skipped in %s (not to be had here): %s\n", mode_name(mode), c.name);
        continue;
      }
      EXPECT_EQ(*answer, "") << mode_name(mode) << ": " << c.name;
    }
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// COMMAND finds the lease record's descriptor named in TICKMINT_LEASE_FD
// and open, even one that this process marked close-on-exec.
TEST(Keeper, HandsCommandTheLeaseRecordsDescriptorNamedInItsEnvironment) {
  // Without a namespace the keeper is a child subreaper, which qemu-user
  // refuses; it then ends before COMMAND starts.
  int subreaper_flag = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper_flag) != 0) {
    GTEST_SKIP() << "no child subreapers here (qemu-user 7.2 refuses them)";
  }
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::string fd = std::to_string(ends[0]);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::optional<Subreaper> keeper;
  try {
    keeper.emplace(
        "/bin/sh",
        std::vector<std::string>{"sh", "-c",
                                 "[ \"$TICKMINT_LEASE_FD\" = " + fd +
                                     " ] && readlink /proc/self/fd/" + fd + " >/dev/null"},
        mask, true, ends[0]);
  } catch (const NoNamespace&) {
    GTEST_SKIP() << "no keeper here";
  }
  ASSERT_EQ(keeper->launch(1, monotonic_ms() + 60000, monotonic_ms() + 60000, 1000), 0);
  ASSERT_EQ(waitpid(keeper->pid(), nullptr, 0), keeper->pid());
  const std::optional<int> outcome = keeper->outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(WIFEXITED(*outcome) && WEXITSTATUS(*outcome) == 0) << *outcome;
  close(ends[0]);
  close(ends[1]);
}

// Run by a user without privileges, the keeper makes its PID namespace in
// a user namespace that maps that user alone: COMMAND runs as the same user,
// as the second process of the namespace.
TEST(Keeper, AsAnotherUserMakesItsNamespaceInAUserNamespace) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr int kSkipped = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    // As after an exec: the keeper's /proc files then belong to this user.
    prctl(PR_SET_DUMPABLE, 1);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    try {
      Subreaper keeper("/bin/sh",
                       {"sh", "-c", "[ \"$(id -u):$(id -g)\" = 65534:65534 ] && [ $$ = 2 ]"}, mask,
                       false);
      if (keeper.isolation() != Isolation::user_namespace) _exit(2);
      if (keeper.launch(1, monotonic_ms() + 60000, monotonic_ms() + 60000, 1000) != 0) _exit(3);
      if (waitpid(keeper.pid(), nullptr, 0) != keeper.pid()) _exit(4);
      const std::optional<int> outcome = keeper.outcome();
      _exit(outcome && WIFEXITED(*outcome) && WEXITSTATUS(*outcome) == 0 ? 0 : 5);
    } catch (const NoNamespace&) {
      _exit(kSkipped);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "user namespaces refused here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tickmint::lease
