#include "lease_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "command.h"

namespace tickmint::lease {
namespace {

std::string ms(Millis duration) { return std::to_string(duration.count()) + " ms"; }

// The keeper exits within a few milliseconds of the deadline it holds; one
// still there this much later does not run, and the wrapper ends it.
constexpr Millis kKeeperLateBy{50};

}  // namespace

LogSink::LogSink(int fd) : fd_(fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    socket_ = true;  // send() takes MSG_DONTWAIT
    return;
  }
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // A description of its own, so that O_NONBLOCK stays with the wrapper:
    // COMMAND shares the inherited one and must keep writing as it did.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      own_ = true;
    }
  }
}

LogSink::~LogSink() {
  if (own_) close(fd_);
}

bool LogSink::write_now(const std::string& text) {
  ssize_t written;
  if (socket_) {
    written = send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    if (!own_) {
      // A pipe that could not be opened anew: write only when it has room.
      pollfd room{fd_, POLLOUT, 0};
      struct stat info {};
      if (fstat(fd_, &info) == 0 && !S_ISREG(info.st_mode) &&
          (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)) {
        return false;
      }
    }
    written = write(fd_, text.data(), text.size());
  }
  // A pipe takes a line of up to PIPE_BUF bytes whole or not at all.
  return written > 0;
}

bool LogSink::write_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_ > 0) {
    const std::string note =
        tickmint_cli::report_line("lease", "dropped " + std::to_string(dropped_) +
                                               " log lines that standard error could not take "
                                               "at once");
    if (!write_now(note)) {
      ++dropped_;
      return false;
    }
    dropped_ = 0;
  }
  if (write_now(line)) return true;
  ++dropped_;
  return false;
}

std::uint64_t LogSink::dropped() const { return dropped_; }

struct MetricsWriter::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> pending;
  bool busy = false;
  bool done = false;
  bool reported = false;
  Log log;
  std::thread thread;
};

MetricsWriter::MetricsWriter(std::string path, const Log& log) : path_(std::move(path)) {
  if (path_.empty()) return;
  shared_ = std::make_shared<Shared>();
  shared_->log = log;
  // The thread holds the state too: should it hang in a write, it may
  // outlive this object.
  shared_->thread = std::thread([shared = shared_, path = path_] {
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
      shared->changed.wait(lock, [&] { return shared->pending || shared->done; });
      if (!shared->pending) return;
      const std::string text = std::move(*shared->pending);
      shared->pending.reset();
      shared->busy = true;
      lock.unlock();
      const std::string error = replace_file(path, text);
      lock.lock();
      shared->busy = false;
      if (!error.empty() && !shared->reported) {
        shared->log.notice("cannot write --metrics-file: " + error);
      }
      shared->reported = shared->reported || !error.empty();
      shared->changed.notify_all();
    }
  });
}

MetricsWriter::~MetricsWriter() {
  if (!shared_) return;
  bool idle;
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->done = true;
    idle = !shared_->busy && !shared_->pending;
  }
  shared_->changed.notify_all();
  // A thread stuck in a write is left to the process's exit.
  if (idle) {
    shared_->thread.join();
  } else {
    shared_->thread.detach();
  }
}

void MetricsWriter::write(const LeaseMetrics& metrics) {
  if (!shared_) return;
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->pending = metrics_text(metrics);
  }
  shared_->changed.notify_all();
}

void MetricsWriter::flush(Millis longest) {
  if (!shared_) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait_for(lock, longest, [&] { return !shared_->busy && !shared_->pending; });
}

std::string requester(const std::string& request) {
  const auto value = nlohmann::json::parse(request, nullptr, false);
  if (value.is_object() && value.contains("host")) {
    return "host " + tickmint_cli::quoted(value.value("host", "")) + " (pid " +
           std::to_string(value.value("pid", 0)) + ")";
  }
  return tickmint_cli::quoted(request);
}

Supervision Supervisor::run() {
  hand_deadlines(clock_.monotonic());
  write_metrics(clock_.monotonic());
  for (;;) {
    if (command_.ended()) {
      command_ended_ = true;
      const Millis now = clock_.monotonic();
      if (!stopping() && now >= keeper_.fence_deadline()) {
        // This process did not act at the deadline (stopped, held up, or
        // woken just after the keeper): the keeper fenced on its own, and
        // COMMAND may well have ended of its SIGTERM before the grace was
        // over.
        outcome_.stop = Supervision::Stop::fenced;
        outcome_.why = "no renewal for " + ms(now - keeper_.claim().refreshed_at) +
                       "; the keeper stopped COMMAND at the fencing deadline";
        ++fenced_;
        log_.notice("fencing: " + outcome_.why);
      }
      write_metrics(now);
      return outcome_;
    }
    Millis now = clock_.monotonic();
    if (!stopping() && now >= keeper_.next_renewal()) {
      renew();
      now = clock_.monotonic();  // a renewal that failed may have taken its whole budget
    }
    fence_if_due(now);
    if (stopping() && !kill_sent_ && now >= kill_at_) {
      command_.kill_all();
      kill_sent_ = true;
    }
    if (now >= handed_at_ + kKeeperPingEvery) hand_deadlines(now);
    check_keeper(now);
    const Millis pause = std::clamp(next_wake(now) - now, Millis(1), Millis(1000));
    const int signal = command_.wait_signal(pause);
    if (signal != 0 && !keeper_ended_by_us_) {
      const std::uint64_t serial = command_.forward(signal);
      if (waiting_for_ == 0) {
        waiting_for_ = serial != 0 ? serial : UINT64_MAX;
        waiting_since_ = clock_.monotonic();
      }
    }
  }
}

void Supervisor::renew() {
  const Keeper::Renewal renewal = keeper_.renew();
  const Millis now = clock_.monotonic();
  const std::string id = two_digits(keeper_.claim().worker);
  switch (renewal) {
    case Keeper::Renewal::renewed:
      if (failing_) log_.success("renewed worker id " + id + " again");
      failing_ = false;
      hand_deadlines(now);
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
      hand_deadlines(now);
      stop(Supervision::Stop::released, requester(keeper_.release_request()), SIGTERM,
           grace_end(now));
      log_.notice("worker id " + id + " released on request of " + outcome_.why +
                  "; SIGTERM to COMMAND, SIGKILL in " + ms(kill_at_ - now));
      break;
  }
  write_metrics(now);
}

void Supervisor::fence_if_due(Millis now) {
  if (stopping() || now < keeper_.fence_deadline()) return;
  const std::string why =
      "no renewal for " + ms(now - keeper_.claim().refreshed_at) + ": " + keeper_.last_error();
  // A wrapper that did not run for a while may find the grace gone too.
  if (now >= keeper_.kill_deadline()) {
    stop(Supervision::Stop::fenced, why, SIGKILL, now);
    log_.notice("fencing: " + outcome_.why + "; SIGKILL to COMMAND");
    return;
  }
  stop(Supervision::Stop::fenced, why, SIGTERM, keeper_.kill_deadline());
  log_.notice("fencing: " + outcome_.why + "; SIGTERM to COMMAND, SIGKILL in " +
              ms(keeper_.kill_deadline() - now));
}

// The keeper holds the deadlines, so it fences even when this process
// cannot; each renewal moves them on, and the same order again, every
// kKeeperPingEvery, shows that the keeper still answers.
void Supervisor::hand_deadlines(Millis now) {
  if (keeper_ended_by_us_) return;
  const std::uint64_t serial =
      command_.hand_deadlines(keeper_.fence_deadline(), keeper_.kill_deadline());
  handed_at_ = now;
  if (waiting_for_ == 0) {
    // An order the keeper could not take counts as one it never answers.
    waiting_for_ = serial != 0 ? serial : UINT64_MAX;
    waiting_since_ = now;
  }
}

// A keeper that does not answer, or that outlives the deadline it holds,
// does not run (SIGSTOP, a frozen cgroup): it can fence nothing. Ending it
// ends COMMAND's tree (the kernel kills a namespace with its init; without
// one COMMAND dies of its parent-death signal and its descendants come to
// this process).
void Supervisor::check_keeper(Millis now) {
  if (keeper_ended_by_us_) return;
  if (waiting_for_ != 0 && command_.answered() >= waiting_for_) waiting_for_ = 0;
  const bool silent = waiting_for_ != 0 && now - waiting_since_ > kKeeperAnswerWithin;
  const bool late = now >= keeper_.kill_deadline() + kKeeperLateBy;
  if (!silent && !late) return;
  command_.end();
  keeper_ended_by_us_ = true;
  const std::string why =
      silent ? "the keeper of COMMAND did not answer for " + ms(now - waiting_since_)
             : "the keeper of COMMAND was still there " + ms(now - keeper_.kill_deadline()) +
                   " after the fencing deadline";
  if (!stopping()) {
    outcome_.stop = Supervision::Stop::keeper_stuck;
    outcome_.why = why;
  }
  log_.notice(why + ": killed it, and with it everything COMMAND started");
}

Millis Supervisor::next_wake(Millis now) const {
  Millis next = stopping() ? (kill_sent_ ? now + plan_.grace : kill_at_)
                           : std::min(keeper_.fence_deadline(), keeper_.next_renewal());
  next = std::min(next, handed_at_ + kKeeperPingEvery);
  if (waiting_for_ != 0) next = std::min(next, waiting_since_ + kKeeperAnswerWithin + Millis(1));
  if (!keeper_ended_by_us_ && now < keeper_.kill_deadline() + kKeeperLateBy) {
    next = std::min(next, keeper_.kill_deadline() + kKeeperLateBy);
  }
  return next;
}

// SIGKILL after the grace, and never later than fencing would send it.
Millis Supervisor::grace_end(Millis now) const {
  return std::min(now + plan_.grace, keeper_.kill_deadline());
}

void Supervisor::stop(Supervision::Stop why, std::string text, int signal, Millis kill_at) {
  outcome_.stop = why;
  outcome_.why = std::move(text);
  if (signal == SIGKILL) {
    command_.kill_all();
  } else {
    command_.forward(signal);
  }
  kill_sent_ = signal == SIGKILL;
  kill_at_ = kill_at;
  if (why != Supervision::Stop::released) ++fenced_;  // a clock check fences too
  write_metrics(clock_.monotonic());
}

void Supervisor::write_metrics(Millis now) {
  metrics_.write(LeaseMetrics{plan_.prefix, keeper_.claim().worker, !stopping() && !command_ended_,
                              keeper_.last_latency(),
                              std::max(Millis(0), keeper_.fence_deadline() - now),
                              keeper_.failed_renewals(), fenced_, clock_.utc_ms()});
}

}  // namespace tickmint::lease
