// Finding COMMAND before it runs, killing every descendant of a process,
// including those that left its session and those whose parent died first,
// and the keeper in a PID namespace: it holds the fencing deadline, and its
// death ends every process of the namespace.
#include "subreaper.h"

#include <dirent.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
    return keeper->launch(3, now + term_in_ms, now + kill_in_ms) == 0;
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
      if (keeper.launch(1, monotonic_ms() + 60000, monotonic_ms() + 60000) != 0) _exit(3);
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
