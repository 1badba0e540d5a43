// The process between `tickmint lease` and COMMAND. It is a child
// subreaper (PR_SET_CHILD_SUBREAPER): every descendant of COMMAND that loses
// its parent is reparented to it, also one that started a new session or
// process group, so it can always find and kill all of them. It does so when
// COMMAND ends, when the wrapper asks, and when the wrapper dies (its
// parent-death signal), so that nothing COMMAND started can go on drawing
// ids under a worker id that etcd may already have given to another process.
//
// The wrapper forks it before it talks to etcd, while the wrapper has one
// thread only, so the subreaper may use the whole C++ library. It waits for
// the claimed worker id, then starts COMMAND in its own process group.
#pragma once

#include <signal.h>
#include <sys/types.h>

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

class Subreaper {
 public:
  // Forks the subreaper, which waits for launch(). `file` is where COMMAND
  // was found, `argv` its words; `command_mask` is the signal mask COMMAND
  // starts with. Throws std::system_error when it cannot fork.
  Subreaper(std::string file, std::vector<std::string> argv, const sigset_t& command_mask);
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Starts COMMAND with TICKMINT_WORKER_ID set to `worker`. Returns 0 once it
  // runs, the errno of a failed exec, or -1 when the subreaper is gone.
  int launch(int worker);
  // Tells the subreaper that COMMAND will not run: it ends.
  void cancel();
  // Passes `signal` on to COMMAND's process group.
  void forward(int signal) const;
  // Has every descendant killed now.
  void kill_all() const;

  pid_t pid() const { return pid_; }
  pid_t command() const { return command_; }
  // After the subreaper has ended and been reaped: COMMAND's wait status,
  // or nothing when the subreaper died without saying it.
  std::optional<int> outcome();

 private:
  pid_t pid_ = -1;
  pid_t command_ = -1;
  int go_ = -1;      // the wrapper's end: the worker id goes here
  int report_ = -1;  // the wrapper's end: what became of COMMAND comes here
};

}  // namespace tickmint::lease
