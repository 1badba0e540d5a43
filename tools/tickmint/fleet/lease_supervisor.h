// The wrapper's side of a running COMMAND: when COMMAND gets SIGTERM and
// SIGKILL, what the keeper (subreaper.h) is told, and what is logged and
// written to the metrics file meanwhile. It reads time through LeaseClock
// and drives the keeper through KeptCommand, so tests run it on a scripted
// clock and a scripted process.
//
// None of it may wait on anything that can stall: the keeper holds the
// fencing deadline and acts on it whatever the wrapper does, but a wrapper
// blocked in a write would also stop renewing. So log lines and metrics
// never block (a line that standard error cannot take at once is dropped
// and counted; the metrics file is written by a thread of its own).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lease_clock.h"
#include "lease_logic.h"
#include "lease_metrics.h"
#include "nuvgen/core/lease_record.h"

namespace tickmint::lease {

// Standard error, written without ever blocking: a line is written whole
// at once or dropped. The count of dropped lines goes out before the next
// line that can be written.
class LogSink {
 public:
  explicit LogSink(int fd);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // `line` ends with a newline. False when it was dropped.
  bool write_line(const std::string& line);
  std::uint64_t dropped() const;

 private:
  bool write_now(const std::string& text);
  int fd_;
  bool socket_ = false;
  bool own_ = false;  // fd_ is a description of our own, opened non-blocking
  std::mutex mutex_;
  std::uint64_t dropped_ = 0;
};

// The log: one line on standard error per event. Lines about what went
// well stay out with --quiet.
struct Log {
  bool quiet = false;
  std::function<void(const std::string&)> sink;
  void success(const std::string& line) const {
    if (!quiet) sink(line);
  }
  void notice(const std::string& line) const { sink(line); }
};

// Writes the metrics file in a thread of its own, the latest metrics only:
// a file system that hangs holds up that thread, never the wrapper. A file
// that cannot be written is reported once and never stops COMMAND. The
// thread keeps a copy of `log`, and may outlive this object while a write
// hangs: the log's sink must refer to nothing that ends before the process.
class MetricsWriter {
 public:
  MetricsWriter(std::string path, const Log& log);
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;
  void write(const LeaseMetrics& metrics);
  // Waits up to `longest` for the last metrics to be written.
  void flush(Millis longest);

 private:
  struct Shared;
  std::string path_;
  std::shared_ptr<Shared> shared_;
};

// What the Supervisor drives: the process that keeps COMMAND, the lease
// record that COMMAND's generators check before every id, and the signals
// that come to the wrapper.
class KeptCommand {
 public:
  virtual ~KeptCommand() = default;
  // The lease record: no id goes out at or past `kill_at` (the keeper's
  // kill deadline), or at all once the lease has ended. Neither blocks.
  virtual void lease_until(Millis kill_at) = 0;
  virtual void end_lease(nuvgen::LeaseState why) = 0;
  // Waits up to `pause` for SIGTERM, SIGINT or SIGHUP to the wrapper:
  // the signal, or 0.
  virtual int wait_signal(Millis pause) = 0;
  // True once the keeper has ended and been reaped.
  virtual bool ended() = 0;
  // Orders to the keeper, never blocking: each returns its serial number,
  // or 0 when the keeper could not take it at once.
  virtual std::uint64_t hand_deadlines(Millis term_at, Millis kill_at) = 0;
  virtual std::uint64_t forward(int signal) = 0;
  virtual std::uint64_t kill_all() = 0;
  // The highest serial number the keeper has answered.
  virtual std::uint64_t answered() = 0;
  // SIGKILL to the keeper itself, which takes COMMAND's tree with it.
  virtual void end() = 0;
};

struct Supervision {
  enum class Stop { none, fenced, skewed, released, keeper_stuck };
  Stop stop = Stop::none;
  std::string why;
};

// How often the wrapper hands the keeper its deadlines when nothing else
// does, and how long the keeper may take to answer before the wrapper ends
// it as stopped.
inline constexpr Millis kKeeperPingEvery{250};
inline constexpr Millis kKeeperAnswerWithin{1000};

// Runs COMMAND's side of the claim until the keeper ends, which it does
// once COMMAND and everything COMMAND started have ended: renews on time,
// hands each new fencing deadline to the keeper, stops COMMAND when the
// claim cannot be kept, when the clocks disagree or when an operator asks
// for the id, ends a keeper that stops answering, forwards signals, logs
// and writes the metrics.
class Supervisor {
 public:
  Supervisor(KeptCommand& command, ClaimRenewer& renewer, LeaseClock& clock, const LeasePlan& plan,
             const Log& log, MetricsWriter& metrics)
      : command_(command),
        renewer_(renewer),
        clock_(clock),
        plan_(plan),
        log_(log),
        metrics_(metrics) {}

  Supervision run();

 private:
  bool stopping() const { return outcome_.stop != Supervision::Stop::none; }
  void renew();
  void fence_if_due(Millis now);
  void hand_deadlines(Millis now);
  void check_keeper(Millis now);
  Millis next_wake(Millis now) const;
  Millis grace_end(Millis now) const;
  void stop(Supervision::Stop why, std::string text, int signal, Millis kill_at);
  void write_metrics(Millis now);

  KeptCommand& command_;
  ClaimRenewer& renewer_;
  LeaseClock& clock_;
  const LeasePlan& plan_;
  const Log& log_;
  MetricsWriter& metrics_;
  Supervision outcome_;
  bool failing_ = false;
  bool command_ended_ = false;
  bool kill_sent_ = false;
  bool keeper_ended_by_us_ = false;
  Millis kill_at_{0};
  int fenced_ = 0;
  Millis handed_at_{0};            // when the deadlines last went to the keeper
  std::uint64_t waiting_for_ = 0;  // the oldest order not yet answered
  Millis waiting_since_{0};
};

// Who asks for a release, as the request key says it.
std::string requester(const std::string& request);

}  // namespace tickmint::lease
