// When COMMAND gets SIGTERM and SIGKILL, what the keeper is handed, and
// when the wrapper ends a keeper that stopped: the Supervisor on a scripted
// clock, a fake etcd and a scripted keeper.
#include "lease_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lease_fakes.h"

namespace tickmint::lease {
namespace {

using testing::FakeBackend;
using testing::FakeClock;

constexpr std::int64_t kStartUtc = 1800000000000;

// A keeper that answers while `answering`, holds the deadlines it is handed
// (it ends at the kill deadline, as the real one kills the tree there),
// and ends a few milliseconds after it is told to kill everything. Every
// order it gets is an event, with the time since the claim.
class ScriptedKeeper final : public KeptCommand {
 public:
  struct Event {
    std::string what;
    Millis at;
    bool operator==(const Event&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Event& event) {
      return out << event.what << " at " << event.at.count() << " ms";
    }
  };

  ScriptedKeeper(FakeClock& clock, Millis claimed_at) : clock_(clock), claimed_at_(claimed_at) {}

  bool answering = true;
  bool holds_deadline = true;  // ends by itself at the kill deadline
  // COMMAND dies of the keeper's own SIGTERM at the term deadline.
  bool ends_at_term = false;
  // Ends this long after the fencing deadline it holds: COMMAND ended of
  // the keeper's own SIGTERM.
  std::optional<Millis> ends_after_term;
  // How long each wait really takes, given what was asked: a wrapper that
  // is stopped wakes late.
  std::function<Millis(Millis asked)> waits = [](Millis asked) { return asked; };
  std::optional<Millis> signal_at;  // SIGTERM to the wrapper, since the claim
  std::optional<Millis> stops_at;   // from then on the keeper does not run
  std::vector<Event> events;
  Millis kill_at{Millis::max()};
  // Each new term deadline the keeper was handed ("term T", T since the
  // claim), and each change of the lease record ("until T", "ended N"),
  // with the time it came.
  std::vector<Event> handed;
  std::vector<Event> lease;
  // Signals, kills and the lease's end, in the order they came.
  std::vector<std::string> sequence;

  void lease_until(Millis kill_at_now) override {
    const std::string what = "until " + std::to_string((kill_at_now - claimed_at_).count());
    if (lease.empty() || lease.back().what != what) lease.push_back({what, since_claim()});
  }
  void end_lease(nuvgen::LeaseState why) override {
    const std::string what = "ended " + std::to_string(static_cast<int>(why));
    lease.push_back({what, since_claim()});
    sequence.push_back(what);
  }

  int wait_signal(Millis pause) override {
    const Millis before = since_claim();
    clock_.advance(waits(pause));
    if (signal_at && before < *signal_at && since_claim() >= *signal_at) return SIGTERM;
    return 0;
  }
  bool ended() override {
    if (running() && clock_.monotonic() >= kill_at && (holds_deadline || killed_)) ended_ = true;
    if (running() && ((ends_at_term && clock_.monotonic() >= term_at_) ||
                      (ends_after_term && clock_.monotonic() >= term_at_ + *ends_after_term))) {
      ended_ = true;
    }
    return ended_;
  }
  std::uint64_t hand_deadlines(Millis term_at, Millis kill_at_now) override {
    if (running()) kill_at = kill_at_now;
    if (term_at != term_at_) {
      handed.push_back({"term " + std::to_string((term_at - claimed_at_).count()), since_claim()});
    }
    term_at_ = term_at;
    return order();
  }
  std::uint64_t forward(int signal) override {
    events.push_back({"signal " + std::to_string(signal), since_claim()});
    sequence.push_back(events.back().what);
    return order();
  }
  std::uint64_t kill_all() override {
    events.push_back({"kill all", since_claim()});
    sequence.push_back(events.back().what);
    if (running()) kill_at = std::min(kill_at, clock_.monotonic() + Millis(5));
    killed_ = true;
    return order();
  }
  std::uint64_t answered() override { return answered_; }
  void end() override {
    events.push_back({"end keeper", since_claim()});
    sequence.push_back(events.back().what);
    ended_ = true;
  }
  Millis handed_term_at() const { return term_at_ - claimed_at_; }
  Millis since_claim() const { return clock_.monotonic() - claimed_at_; }
  FakeClock& clock() { return clock_; }

 private:
  bool running() const { return !stops_at || since_claim() < *stops_at; }
  std::uint64_t order() {
    ++serial_;
    if (running() && answering) answered_ = serial_;
    return serial_;
  }

  FakeClock& clock_;
  Millis claimed_at_;
  bool ended_ = false;
  bool killed_ = false;
  std::uint64_t serial_ = 0;
  std::uint64_t answered_ = 0;
  Millis term_at_{0};
};

using Event = ScriptedKeeper::Event;

// Fills a pipe through a non-blocking description of its own, so that the
// test never waits on it.
bool write_all_or_nothing(int fd, const std::string& text) {
  static const int own =
      open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return write(own, text.data(), text.size()) > 0;
}
using Stop = Supervision::Stop;

struct Supervised {
  Supervision outcome;
  std::vector<Event> events;
  std::vector<std::string> log;
  std::vector<Event> handed;
  std::vector<Event> lease;
  std::vector<std::string> sequence;
  std::optional<std::string> mark;  // the mark of worker 00 at the end
};

// A claim with --ttl 3 --grace 0.5s: renewals every 1000 ms, SIGTERM 2200 ms
// and SIGKILL 2700 ms after the start of the last renewal that succeeded.
Supervised supervise(const std::function<void(FakeBackend&, ScriptedKeeper&)>& script) {
  FakeClock clock(kStartUtc);
  FakeBackend etcd(clock);
  LeasePlan plan;
  plan.prefix = "/t";
  plan.ttl_seconds = 3;
  plan.grace = Millis(500);
  plan.holder = "me";
  ClaimRenewer renewer = claim_worker(etcd, clock, plan);
  ScriptedKeeper process(clock, renewer.claim().refreshed_at);
  script(etcd, process);
  Supervised run;
  const Log log{false, [&run](const std::string& line) { run.log.push_back(line); }};
  MetricsWriter metrics("", log);
  Supervisor supervisor(process, renewer, clock, plan, log, metrics);
  run.outcome = supervisor.run();
  run.events = process.events;
  run.handed = process.handed;
  run.lease = process.lease;
  run.sequence = process.sequence;
  run.mark = etcd.value("/t/marks/00");
  return run;
}

// etcd stops answering after the claim (the claim costs two renewals).
void stall(FakeBackend& etcd) {
  for (std::size_t renewal = 3; renewal < 200; ++renewal) etcd.failing_keep_alives.insert(renewal);
}

TEST(LeaseSupervisor, SignalsCommandAtTheDeadlinesOfEachWayItStops) {
  // The lease record ends before the first signal of a stop (fenced 1,
  // released 2), and not at all while the wrapper runs on its claim.
  const std::string fenced = "ended 1";
  const std::string released = "ended 2";
  const struct {
    const char* name;
    std::function<void(FakeBackend&, ScriptedKeeper&)> script;
    Stop stop;
    std::vector<Event> events;
    std::string lease_end;  // "" when the lease does not end in the run
  } cases[] = {
      {"etcd stalls: SIGTERM at the fencing deadline, SIGKILL a grace later",
       [](FakeBackend& etcd, ScriptedKeeper& keeper) {
         stall(etcd);
         keeper.holds_deadline = false;
       },
       Stop::fenced,
       {{"signal 15", Millis(2200)}, {"kill all", Millis(2700)}},
       fenced},
      {"etcd stalls, and the keeper ends the tree at the deadline it holds",
       [](FakeBackend& etcd, ScriptedKeeper&) { stall(etcd); },
       Stop::fenced,
       {{"signal 15", Millis(2200)}},
       fenced},
      // The keeper's SIGTERM at the term deadline ends COMMAND before this
      // process looks: still a claim that could not be kept (123), not
      // COMMAND's own status.
      {"etcd stalls, and COMMAND dies of the keeper's SIGTERM before the wrapper fences",
       [](FakeBackend& etcd, ScriptedKeeper& keeper) {
         stall(etcd);
         keeper.ends_at_term = true;
       },
       Stop::fenced,
       {},
       fenced},
      {"the lease is gone: SIGKILL at the renewal that finds it",
       [](FakeBackend& etcd, ScriptedKeeper&) {
         etcd.on_keep_alive = [&etcd](std::size_t renewal) {
           if (renewal == 4) etcd.leases.clear();
         };
       },
       Stop::fenced,
       {{"kill all", Millis(2000)}},
       fenced},
      {"a release request: SIGTERM at the renewal that finds it, SIGKILL a grace later",
       [](FakeBackend& etcd, ScriptedKeeper&) {
         etcd.on_keep_alive = [&etcd](std::size_t renewal) {
           if (renewal == 3) etcd.keys["/t/release/00"] = {"ops", *etcd.leases.begin(), 9};
         };
       },
       Stop::released,
       {{"signal 15", Millis(1000)}, {"kill all", Millis(1500)}},
       released},
      // The renewal after 1000 ms is held by etcd until 2150 ms, just before
      // the SIGTERM would be due, answered 300 ms later, and finds this
      // clock a minute ahead of etcd's. The grace
      // then would end at 2950 ms, past the kill deadline of the renewal
      // before (2700 ms): SIGKILL comes at that deadline instead.
      {"a failed clock check just before fencing: SIGKILL no later than the kill deadline",
       [](FakeBackend& etcd, ScriptedKeeper& keeper) {
         keeper.holds_deadline = false;
         etcd.on_keep_alive = [&etcd, &keeper](std::size_t renewal) {
           if (renewal < 3) return;
           // etcd holds the request until 2150 ms, then answers 300 ms later.
           if (keeper.since_claim() < Millis(2150)) {
             keeper.clock().advance(Millis(2150) - keeper.since_claim());
           }
           keeper.clock().advance(Millis(300));
           etcd.server_ahead_ms = -60000;
         };
       },
       Stop::skewed,
       {{"signal 15", Millis(2450)}, {"kill all", Millis(2700)}},
       fenced},
      {"SIGTERM to the wrapper goes on to COMMAND once",
       [](FakeBackend&, ScriptedKeeper& keeper) {
         keeper.signal_at = Millis(1500);
         keeper.waits = [&keeper](Millis asked) {
           if (!keeper.events.empty()) keeper.kill_at = Millis(0);  // COMMAND exits
           return asked;
         };
       },
       Stop::none,
       {{"signal 15", Millis(1500)}},
       ""},
  };
  for (const auto& c : cases) {
    const Supervised run = supervise(c.script);
    EXPECT_EQ(run.outcome.stop, c.stop) << c.name;
    ASSERT_EQ(run.events.size(), c.events.size()) << c.name;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(run.events[i].what, c.events[i].what) << c.name;
      EXPECT_EQ(run.events[i].at, c.events[i].at) << c.name << ": " << c.events[i].what;
    }
    if (c.lease_end.empty()) {
      EXPECT_EQ(std::count(run.sequence.begin(), run.sequence.end(), fenced) +
                    std::count(run.sequence.begin(), run.sequence.end(), released),
                0)
          << c.name;
    } else {
      ASSERT_FALSE(run.sequence.empty()) << c.name;
      EXPECT_EQ(run.sequence.front(), c.lease_end) << c.name << ": before any signal";
    }
  }
}

// A new deadline goes to the keeper and into the lease record with the
// renewal that made it, not with the next ping (kKeeperPingEvery later):
// until then a wrapper that stops would leave both with the old one. The
// pings come every 250 ms from the claim on, so the renewal that counts
// here is one retried 200 ms after a failure.
TEST(LeaseSupervisor, HandsEachNewDeadlineOnWithTheRenewalItself) {
  const Supervised run = supervise([](FakeBackend& etcd, ScriptedKeeper&) {
    // The run's first renewal fails (1000 ms) and is retried (1200 ms); the
    // next one (2200 ms) succeeds too, and then etcd stalls.
    etcd.failing_keep_alives.insert(3);
    for (std::size_t renewal = 6; renewal < 200; ++renewal) {
      etcd.failing_keep_alives.insert(renewal);
    }
  });
  EXPECT_EQ(run.handed, (std::vector<Event>{{"term 2200", Millis(0)},
                                            {"term 3400", Millis(1200)},
                                            {"term 4400", Millis(2200)}}));
  EXPECT_EQ(run.lease, (std::vector<Event>{{"until 2700", Millis(0)},
                                           {"until 3900", Millis(1200)},
                                           {"until 4900", Millis(2200)},
                                           {"ended 1", Millis(4400)}}));
}

// The mark covers what COMMAND can issue before it is fenced: from the
// latest UTC time this clock has shown, which may run ahead of the time
// carried on from the claim (the clock was set forward after the claim),
// plus the TTL and the drift budget.
TEST(LeaseSupervisor, MarksFromTheLatestUtcTimeShownPlusTheTtlAndTheDrift) {
  std::int64_t utc_at_renewal = 0;
  const Supervised run = supervise([&utc_at_renewal](FakeBackend& etcd, ScriptedKeeper& keeper) {
    keeper.waits = [&keeper, &utc_at_renewal, jumped = false](Millis asked) mutable {
      if (!jumped && keeper.since_claim() >= Millis(500)) {
        keeper.clock().set_utc(keeper.clock().utc_ms() + 5000);  // set 5 s ahead
        jumped = true;
      }
      if (utc_at_renewal != 0) keeper.kill_at = Millis(0);  // COMMAND exits
      return asked;
    };
    // The first renewal of the run, at 1000 ms.
    etcd.on_keep_alive = [&keeper, &utc_at_renewal](std::size_t renewal) {
      if (renewal == 3) utc_at_renewal = keeper.clock().utc_ms();
    };
  });
  ASSERT_TRUE(run.mark.has_value());
  EXPECT_EQ(std::stoll(*run.mark), utc_at_renewal + 3000 + 2000);
}

TEST(LeaseSupervisor, HandsTheKeeperEachNewDeadline) {
  std::vector<Millis> handed;
  supervise([&handed](FakeBackend& etcd, ScriptedKeeper& keeper) {
    // etcd stalls after two renewals of the run.
    for (std::size_t renewal = 5; renewal < 200; ++renewal) {
      etcd.failing_keep_alives.insert(renewal);
    }
    keeper.waits = [&handed, &keeper](Millis asked) {
      if (handed.empty() || handed.back() != keeper.handed_term_at()) {
        handed.push_back(keeper.handed_term_at());
      }
      return asked;
    };
  });
  // The claim's, then a renewal at 1000 and at 2000 ms each move it on.
  EXPECT_EQ(handed, (std::vector<Millis>{Millis(2200), Millis(3200), Millis(4200)}));
}

// The wrapper stopped for 8 s (SIGSTOP, a debugger): the keeper held the
// deadline and ended COMMAND's tree at it; the wrapper, running again,
// says so and sends nothing more.
TEST(LeaseSupervisor, AWrapperStoppedPastTheDeadlineFindsTheKeeperFencedOnItsOwn) {
  const Supervised run = supervise([](FakeBackend& etcd, ScriptedKeeper& keeper) {
    stall(etcd);
    keeper.waits = [stopped = false](Millis asked) mutable {
      if (stopped) return asked;
      stopped = true;
      return asked + Millis(8000);
    };
  });
  EXPECT_EQ(run.outcome.stop, Stop::fenced);
  EXPECT_TRUE(run.events.empty());
  ASSERT_FALSE(run.log.empty());
  EXPECT_NE(run.log.back().find("the keeper stopped COMMAND at the fencing deadline"),
            std::string::npos)
      << run.log.back();
}

// The keeper and the wrapper both act at the fencing deadline. When the
// keeper's SIGTERM ends COMMAND before the wrapper, woken a little late,
// gets to fence, the wrapper must still say that it fenced (status 123),
// not pass COMMAND's 143 on as if COMMAND had ended by itself.
TEST(LeaseSupervisor, AWrapperWokenJustAfterTheKeeperFencedSaysItFenced) {
  const Supervised run = supervise([](FakeBackend& etcd, ScriptedKeeper& keeper) {
    stall(etcd);
    keeper.ends_after_term = Millis(10);
    keeper.waits = [&keeper, late = false](Millis asked) mutable {
      if (late || keeper.since_claim() + asked < Millis(2200)) return asked;
      late = true;
      return asked + Millis(100);  // still well within the grace
    };
  });
  EXPECT_EQ(run.outcome.stop, Stop::fenced);
  ASSERT_FALSE(run.log.empty());
  EXPECT_NE(run.log.back().find("the keeper stopped COMMAND at the fencing deadline"),
            std::string::npos)
      << run.log.back();
}

TEST(LeaseSupervisor, EndsAKeeperThatStopsAnswering) {
  const struct {
    const char* name;
    Millis stops_at;
    bool etcd_stalls;
    Millis ended_by;  // at the latest
  } cases[] = {
      // Noticed within the answer window after the next order.
      {"stopped while all is well", Millis(1300), false,
       Millis(1300) + kKeeperPingEvery + kKeeperAnswerWithin + Millis(2)},
      // Stopped just before the deadline it holds: ended just after it.
      {"stopped just before the kill deadline", Millis(2600), true, Millis(2751)},
  };
  for (const auto& c : cases) {
    const Supervised run = supervise([&c](FakeBackend& etcd, ScriptedKeeper& keeper) {
      if (c.etcd_stalls) stall(etcd);
      keeper.stops_at = c.stops_at;
    });
    ASSERT_FALSE(run.events.empty()) << c.name;
    EXPECT_EQ(run.events.back().what, "end keeper") << c.name;
    EXPECT_GT(run.events.back().at, c.stops_at) << c.name;
    EXPECT_LE(run.events.back().at, c.ended_by) << c.name;
  }
}

// A metrics file whose write hangs (here: a FIFO nobody reads where the
// temporary file goes, so that opening it waits) holds up the writer's
// thread alone: writing, flushing and the end all return.
TEST(LeaseMetricsWriter, AWriteThatHangsNeverHoldsUpTheWrapper) {
  const std::string path = ::testing::TempDir() + "hung." + std::to_string(getpid()) + ".prom";
  ASSERT_EQ(mkfifo((path + ".tmp").c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // as the wrapper does: the thread's write may find no reader
  // The thread outlives the writer, and may report after this test ends:
  // its sink holds what it writes to.
  auto lines = std::make_shared<std::vector<std::string>>();
  const Log log{false, [lines](const std::string& line) { lines->push_back(line); }};
  {
    MetricsWriter metrics(path, log);
    metrics.write(LeaseMetrics{"/t", 3, true, Millis(5), Millis(2000), 0, 0});
    metrics.flush(Millis(100));
    metrics.write(LeaseMetrics{"/t", 3, false, Millis(5), Millis(0), 0, 0});
  }
  // Lets the thread go: its open finds a reader.
  const int reader = open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(reader, 0);
  close(reader);
  unlink((path + ".tmp").c_str());
  unlink(path.c_str());
}

// A log pipe that nobody reads: lines are dropped, never waited for, and
// their count goes out before the next line once there is room. The
// description COMMAND shares stays as it was (blocking).
TEST(LeaseLogSink, DropsWhatAFullPipeCannotTakeAndSaysHowManyLater) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  LogSink sink(pipe_ends[1]);
  const std::string filler(4000, 'x');
  // Whole pages first, then byte by byte into what the last page leaves.
  while (write_all_or_nothing(pipe_ends[1], filler)) {
  }
  while (write_all_or_nothing(pipe_ends[1], "x")) {
  }
  EXPECT_FALSE(sink.write_line("tickmint lease: one\n"));
  EXPECT_FALSE(sink.write_line("tickmint lease: two\n"));
  EXPECT_EQ(sink.dropped(), 2u);
  EXPECT_EQ(fcntl(pipe_ends[1], F_GETFL) & O_NONBLOCK, 0);
  std::string drained;
  char chunk[4096];
  fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
    drained.append(chunk, got);
  EXPECT_EQ(drained.find("one"), std::string::npos);
  EXPECT_TRUE(sink.write_line("tickmint lease: three\n"));
  std::string after;
  for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) after.append(chunk, got);
  EXPECT_EQ(after,
            "tickmint lease: dropped 2 log lines that standard error could not take at once\n"
            "tickmint lease: three\n");
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace tickmint::lease
