// The process between `tickmint lease` and COMMAND: COMMAND's keeper. It
// holds COMMAND's whole tree where the kernel ends it when the keeper dies,
// holds the fencing deadline itself, and kills the tree at that deadline
// whatever the wrapper is doing.
//
// Where the tree lives. The keeper is started as the first process (init)
// of a PID namespace of its own: with CAP_SYS_ADMIN directly, otherwise
// inside a user namespace that maps this user only. Every descendant of
// COMMAND, whatever session or process group it makes, stays in that
// namespace, and when its init dies, even by SIGKILL, the kernel kills
// every process in it. A wrapper that is itself the init of its namespace
// (a container's entry point) already has that property, and the keeper is
// then an ordinary child subreaper (PR_SET_CHILD_SUBREAPER) that finds
// COMMAND's descendants in /proc; so it is too where no namespace can be had
// and the operator accepted that (Isolation::none).
//
// What it is told. The wrapper sends orders over a pipe: start COMMAND,
// the fencing deadlines (after every renewal, and again every few hundred
// ms; on kDeadlineClock, CLOCK_BOOTTIME, which counts through a suspend, and
// waited for on a timer of that clock), a signal to pass on, kill
// everything.
//
// COMMAND's end. When COMMAND ends while processes of its tree live on (a
// service under a shell that a SIGTERM ended at once), they get SIGTERM and
// the grace before SIGKILL, never past the fencing deadline; the keeper
// says that COMMAND ended only once nothing of its tree runs. The keeper answers each order
// with its serial number, so the wrapper can tell a keeper that stopped
// (SIGSTOP, a frozen cgroup) and end it. The pipe's end-of-file, and the
// parent-death signal, tell the keeper that the wrapper died.
//
// The wrapper starts it before it talks to etcd, while the wrapper has one
// thread only, so the keeper may use the whole C++ library. What it covers
// beside the wrapper and the lease record: docs/fleet.md, "The fence in one
// table".
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tickmint::lease {

// Where execvp would find `name` on `path` (a PATH value): the file, or the
// errno that execvp would fail with (ENOENT when there is none, EACCES when
// only files that cannot be executed were found). A name with a slash is
// looked at as it is.
struct FoundProgram {
  std::string file;
  int error = 0;
};
FoundProgram find_program(const std::string& name, const char* path);

// Whether this process can list the processes (/proc), which it needs to
// find its descendants.
bool can_list_processes();

// Kills every descendant of this process with SIGKILL and reaps them, until
// this process has no child left. The wait status of `watched`, if it was
// among them, goes to `watched_status`.
void kill_every_descendant(pid_t watched = -1, std::optional<int>* watched_status = nullptr);

// How COMMAND's tree is held.
enum class Isolation {
  own_init,        // the wrapper is the init of its PID namespace
  pid_namespace,   // the keeper is the init of a new PID namespace
  user_namespace,  // the same, inside a new user namespace
  none,            // no namespace could be had; the operator allowed that
};
const char* isolation_text(Isolation isolation);

// No PID namespace could be made, and none was allowed to be missing.
struct NoNamespace {
  int error;  // why the last way tried failed
};

class Subreaper {
 public:
  // Starts the keeper, which waits for launch(). `file` is where COMMAND
  // was found, `argv` its words; `command_mask` is the signal mask COMMAND
  // starts with; `lease_fd` the lease record's descriptor, which COMMAND
  // inherits and finds named in TICKMINT_LEASE_FD (-1: none). Throws
  // NoNamespace when no PID namespace can be had and `allow_none` is false,
  // and std::system_error when it cannot start.
  Subreaper(std::string file, std::vector<std::string> argv, const sigset_t& command_mask,
            bool allow_none, int lease_fd = -1);
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Starts COMMAND with TICKMINT_WORKER_ID set to `worker`, fenced at the
  // given deadlines (milliseconds of kDeadlineClock); what outlives COMMAND
  // gets SIGKILL `grace_ms` after its SIGTERM. Returns 0 once it runs, the
  // errno of a failed exec, or -1 when the keeper is gone.
  int launch(int worker, std::int64_t term_at_ms, std::int64_t kill_at_ms, std::int64_t grace_ms);
  // Tells the keeper that COMMAND will not run: it ends.
  void cancel();

  // The orders below never block. Each returns its serial number, or 0
  // when the keeper could not take it at once (it does not read).
  std::uint64_t hand_deadlines(std::int64_t term_at_ms, std::int64_t kill_at_ms);
  // Passes `signal` on to COMMAND's process group.
  std::uint64_t forward(int signal);
  // Has every descendant killed now.
  std::uint64_t kill_all();
  // The highest serial number the keeper has answered, reading what it
  // sent without waiting.
  std::uint64_t answered();
  // SIGKILL to the keeper itself (one that does not answer): in a
  // namespace the kernel then kills all of COMMAND's tree.
  void end() const;

  pid_t pid() const { return pid_; }
  // COMMAND's pid as this process sees it, or -1 inside a namespace (whose
  // processes all die with the keeper).
  pid_t command() const { return command_; }
  Isolation isolation() const { return isolation_; }
  // After the keeper has ended and been reaped: COMMAND's wait status, or
  // nothing when the keeper died without saying it.
  std::optional<int> outcome();

 private:
  std::uint64_t send(int kind, int value, std::int64_t term_at_ms, std::int64_t kill_at_ms,
                     std::int64_t grace_ms = 0);

  pid_t pid_ = -1;
  pid_t command_ = -1;
  Isolation isolation_ = Isolation::none;
  int orders_ = -1;  // the wrapper's end: orders go here
  int report_ = -1;  // the wrapper's end: answers and what became of COMMAND
  std::uint64_t serial_ = 0;
  std::uint64_t answered_ = 0;
  std::optional<int> ended_;
};

}  // namespace tickmint::lease
