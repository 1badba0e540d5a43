// A program run as a child process by the black-box tests: standard input
// from /dev/null, standard output and standard error on pipes that are read
// up to a deadline, and the child killed and reaped on every way out of the
// scope.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tickmint_test {

using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The emulator that runs the programs of a build for another machine on this
// one (qemu-user for aarch64), one argument per line; empty in a native build.
#ifndef TICKMINT_TARGET_EMULATOR
#define TICKMINT_TARGET_EMULATOR ""
#endif

inline std::vector<std::string> target_emulator() {
  std::vector<std::string> arguments;
  const std::string_view emulator = TICKMINT_TARGET_EMULATOR;
  for (std::size_t start = 0; start < emulator.size();) {
    const std::size_t end = std::min(emulator.find('\n', start), emulator.size());
    arguments.emplace_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// `argv`, a program of this build and its arguments, as this host starts it:
// through the emulator when there is one, since the host's kernel may have
// no binfmt_misc entry that would hand the program to it.
inline std::vector<std::string> target_command(std::vector<std::string> argv) {
  std::vector<std::string> command = target_emulator();
  command.insert(command.end(), std::make_move_iterator(argv.begin()),
                 std::make_move_iterator(argv.end()));
  return command;
}

// A preload for a program that runs under the emulator: qemu hands the
// variables of QEMU_SET_ENV (separated by commas, which the test libraries'
// paths do not hold) to the program it runs, and only to it. As LD_PRELOAD,
// the host's own programs on the way (qemu, a shell) would each try to load
// the target's library and complain on standard error.
inline std::string emulated_preload(const std::string& library) {
  return "QEMU_SET_ENV=LD_PRELOAD=" + library;
}

// This process's environment without the variables named in `removed` or set
// by `extra`, followed by `extra`. A name in `removed` that ends in '*'
// stands for every name that starts with what precedes the '*'. Under an
// emulator, LD_PRELOAD of `extra` is passed on through it.
inline std::vector<std::string> child_environment(const Environment& extra,
                                                  std::initializer_list<std::string_view> removed) {
  const bool emulated = !target_emulator().empty();
  const auto is_replaced = [&](std::string_view name) {
    if (emulated && name == "QEMU_SET_ENV") name = "LD_PRELOAD";
    for (std::string_view pattern : removed) {
      const bool prefix = !pattern.empty() && pattern.back() == '*';
      if (prefix ? name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1)
                 : name == pattern) {
        return true;
      }
    }
    for (const auto& variable : extra) {
      if (name == variable.first) return true;
    }
    return false;
  };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!is_replaced(variable.substr(0, variable.find('=')))) result.emplace_back(variable);
  }
  for (const auto& [name, value] : extra) {
    result.push_back(emulated && name == "LD_PRELOAD" ? emulated_preload(value)
                                                      : name + "=" + value);
  }
  return result;
}

// The exit code in a wait status, or -1 when the child did not exit normally.
inline int exit_code(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

class ChildProcess {
 public:
  // Starts the program `argv[0]` with `argv` and `environment`. When it cannot
  // be started there is no child: started() is false, spawn_error() says why,
  // both pipes are at end of file and the wait status is an exit with 127.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0) {
      spawn(argv, environment, out[1], err[1]);
    } else {
      error_ = std::string("pipe2: ") + std::strerror(errno);
    }
    out_ = out[0];
    err_ = err[0];
    // Only the child writes, so the pipes reach end of file when it is done.
    close_fd(out[1]);
    close_fd(err[1]);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    kill();
    wait();
    close_fd(out_);
    close_fd(err_);
  }

  bool started() const { return error_.empty(); }
  const std::string& spawn_error() const { return error_; }

  // Reads both pipes until the child has closed them (true) or `deadline`
  // has passed (false).
  bool read_until_eof(Clock::time_point deadline) {
    while (out_ >= 0 || err_ >= 0) {
      if (Clock::now() >= deadline || !read_some(true, true, deadline)) return false;
    }
    return true;
  }

  // The next line of standard output, newline included, and when the read
  // that completed it returned; nothing if none came by `deadline` or the
  // output ended first.
  std::optional<std::pair<std::string, Clock::time_point>> next_line(Clock::time_point deadline) {
    for (;;) {
      const std::size_t end = out_buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = out_buffer_.substr(0, end + 1);
        out_buffer_.erase(0, end + 1);
        return std::make_pair(std::move(line), out_arrival_);
      }
      if (!read_some(true, false, deadline)) return std::nullopt;
    }
  }

  // Standard output read so far and not taken by next_line().
  const std::string& unread_output() const { return out_buffer_; }

  // Standard error so far, after reading what is there without waiting.
  const std::string& error_output() {
    while (read_some(false, true, Clock::now())) {
    }
    return err_buffer_;
  }

  // Whether the child is still running, without waiting.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = status;
    return false;
  }

  void kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Waits for the child to end; its wait status.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = status;
    }
    return status_;
  }

  // Reads both pipes to their end and waits for the child to end by itself;
  // its wait status, or nothing if it is still running at `deadline`.
  std::optional<int> wait_for_exit(Clock::time_point deadline) {
    read_until_eof(deadline);
    while (running()) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  void spawn(std::vector<std::string>& argv, std::vector<std::string>& environment, int out,
             int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> args = pointers_to(argv);
    std::vector<char*> envp = pointers_to(environment);
    const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      error_ = "posix_spawn " + argv[0] + ": " + std::strerror(error);
    }
  }

  static std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
  }

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Waits until `deadline` for the chosen pipes and appends what one read of
  // each ready pipe gives; a pipe at end of file, or failing, is closed.
  // False when nothing came in time or none of the chosen pipes is open.
  bool read_some(bool from_out, bool from_err, Clock::time_point deadline) {
    pollfd fds[2] = {{from_out ? out_ : -1, POLLIN, 0}, {from_err ? err_ : -1, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    std::pair<int*, std::string*> streams[2] = {{&out_, &out_buffer_}, {&err_, &err_buffer_}};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        streams[i].second->append(chunk, static_cast<std::size_t>(got));
        if (i == 0) out_arrival_ = Clock::now();
      } else if (got == 0 || errno != EINTR) {
        close_fd(*streams[i].first);
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int status_ = 127 << 8;  // an exit with 127 until a child is reaped
  std::string error_;
  int out_ = -1;  // read ends of the pipes
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  Clock::time_point out_arrival_;
};

}  // namespace tickmint_test
