// The lease logic on a fake etcd and a scripted clock: which id is claimed,
// when renewals happen, when COMMAND is fenced, what the marks say and what
// the clock guard decides.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lease_fakes.h"
#include "lease_logic.h"
#include "lease_status.h"

namespace tickmint::lease {
namespace {

using testing::FakeBackend;
using testing::FakeClock;
using Verdict = GuardDecision::Verdict;

constexpr std::int64_t kStartUtc = 1800000000000;  // 2027-01-15T08:00:00.000Z

LeasePlan plan_with_ttl(std::int64_t ttl_seconds, Millis grace) {
  LeasePlan plan;
  plan.prefix = "/t";
  plan.ttl_seconds = ttl_seconds;
  plan.grace = grace;
  plan.holder = "me";
  return plan;
}

// A prefix whose layout an earlier claim recorded: the claim only compares.
struct Fixture {
  FakeClock clock{kStartUtc};
  FakeBackend etcd{clock};
  LeasePlan plan = plan_with_ttl(3, Millis(500));
  Fixture() { etcd.put("/t/layout", "6+6"); }
};

// Nothing written but the layout that the fixture recorded: no id taken,
// no mark.
bool only_the_layout(const FakeBackend& etcd) {
  return etcd.keys.size() == 1 && etcd.keys.count("/t/layout") == 1;
}

std::int64_t mark_of(const FakeBackend& etcd, int worker) {
  return std::stoll(etcd.value(mark_key("/t", worker)).value());
}

int status_of_claim(Fixture& f) {
  try {
    claim_worker(f.etcd, f.clock, f.plan);
  } catch (const LeaseExit& exit) {
    return exit.status();
  }
  return 0;
}

TEST(LeaseTiming, RenewsEveryThirdAndFencesBeforeTheTtl) {
  const struct {
    int ttl_s;
    int grace_ms;
    int renew_ms;
    int margin_ms;
    int fence_ms;
    bool room;
  } cases[] = {
      {10, 1000, 3333, 1000, 8000, true},    {3, 500, 1000, 300, 2200, true},
      {2, 1000, 666, 200, 800, true},        {2, 1200, 666, 200, 600, false},
      {60, 20000, 20000, 6000, 34000, true},
  };
  for (const auto& c : cases) {
    const Timing timing{std::chrono::seconds(c.ttl_s), Millis(c.grace_ms)};
    EXPECT_EQ(timing.renew_every(), Millis(c.renew_ms)) << c.ttl_s;
    EXPECT_EQ(timing.safety_margin(), Millis(c.margin_ms)) << c.ttl_s;
    EXPECT_EQ(timing.fence_after(), Millis(c.fence_ms)) << c.ttl_s;
    EXPECT_EQ(timing.leaves_room_to_renew(), c.room) << c.ttl_s << " " << c.grace_ms;
  }
}

TEST(LeaseClockGuard, DecidesFromTheMarkAndTheSkewAllowed) {
  const struct {
    std::optional<std::int64_t> mark;
    std::int64_t now;
    int max_skew_ms;
    Verdict verdict;
    int wait_ms;
  } cases[] = {
      {std::nullopt, 5000, 5000, Verdict::start, 0},  // never held
      {4999, 5000, 5000, Verdict::start, 0},          // clock already past
      {5000, 5000, 5000, Verdict::wait, 1},           // equal is not past
      {9000, 5000, 5000, Verdict::wait, 4001},
      // A holder within --max-skew may run that much and the Date header's
      // second ahead of etcd, and marks the drift budget beyond its clock.
      {12999, 5000, 5000, Verdict::wait, 8000},
      {13000, 5000, 5000, Verdict::give_up, 8001},
      {7999, 5000, 0, Verdict::wait, 3000},
      {8000, 5000, 0, Verdict::give_up, 3001},
  };
  for (const auto& c : cases) {
    const GuardDecision decision = clock_guard(c.mark, c.now, Millis(c.max_skew_ms));
    EXPECT_EQ(decision.verdict, c.verdict) << c.mark.value_or(-1) << " at " << c.now;
    EXPECT_EQ(decision.wait, Millis(c.wait_ms)) << c.mark.value_or(-1) << " at " << c.now;
  }
}

TEST(LeaseClaim, TakesTheLowestFreeIdAndMarksItAheadOfTheClock) {
  Fixture f;
  f.etcd.hold("/t/workers/00");
  f.etcd.hold("/t/workers/01");
  f.etcd.hold("/t/workers/03");
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 2);
  const FakeBackend::Entry& entry = f.etcd.keys.at("/t/workers/02");
  EXPECT_EQ(entry.value, "me");
  EXPECT_EQ(entry.lease, renewer.claim().lease);
  EXPECT_EQ(entry.create_revision, renewer.claim().revision);
  // Ids may run 2000 ms ahead, for up to a TTL before fencing stops them.
  EXPECT_EQ(mark_of(f.etcd, 2), kStartUtc + 3000 + 2000);
}

TEST(LeaseClaim, StaysWithinTheRange) {
  Fixture f;
  f.plan.first_worker = 5;
  f.plan.last_worker = 6;
  f.etcd.hold("/t/workers/05");
  EXPECT_EQ(claim_worker(f.etcd, f.clock, f.plan).claim().worker, 6);
  Fixture full;
  full.plan.first_worker = full.plan.last_worker = 7;
  full.etcd.hold("/t/workers/07");
  EXPECT_EQ(status_of_claim(full), kNoFreeWorker);
  EXPECT_EQ(full.etcd.revoked.size(), 1u);  // its own lease went back
  EXPECT_EQ(full.etcd.keys.at("/t/workers/07").value, "other");
}

TEST(LeaseClaim, WaitsForAnIdToFreeWhileKeepingItsLease) {
  Fixture f;
  f.plan.last_worker = 1;
  f.plan.wait = true;
  f.etcd.hold("/t/workers/00", 500);
  f.etcd.hold("/t/workers/01", 501);
  int scans = 0;
  f.etcd.on_scan = [&] {
    if (++scans == 20) f.etcd.drop_lease(501);
  };
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 1);
  EXPECT_EQ(scans, 20);
  // 19 polls of 200 ms took 3.8 s: the 3 s lease was renewed meanwhile.
  ASSERT_GE(f.etcd.keep_alive_times.size(), 3u);
  for (std::size_t i = 1; i < f.etcd.keep_alive_times.size(); ++i) {
    EXPECT_LE(f.etcd.keep_alive_times[i] - f.etcd.keep_alive_times[i - 1], Millis(1000));
  }
}

TEST(LeaseClaim, KeepsItsLeaseAliveThroughManyLostRaces) {
  Fixture f;
  f.etcd.latency = Millis(100);
  // Racers take 30 ids, each just before this claimant's transaction for it.
  int races = 0;
  f.etcd.on_create = [&](const std::string& key) {
    if (key.rfind("/t/workers/", 0) == 0 && ++races <= 30) f.etcd.hold(key);
  };
  const Millis start = f.clock.monotonic();
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(races, 31);
  EXPECT_EQ(f.etcd.value(worker_key("/t", renewer.claim().worker)), "me");
  // 31 transactions of 100 ms outlast the 2.2 s to a fencing deadline.
  EXPECT_GT(f.clock.monotonic() - start, Millis(3000));
  Millis previous = start;
  for (const Millis at : f.etcd.keep_alive_times) {
    EXPECT_LE(at - previous, Millis(1100));
    previous = at;
  }
  EXPECT_EQ(renewer.claim().refreshed_at, f.etcd.keep_alive_times.back());
  EXPECT_GE(renewer.fence_deadline() - f.clock.monotonic(), Millis(2000));
}

TEST(LeaseClaim, RetriesTheFirstRenewalUntilTheFencingDeadline) {
  Fixture f;
  f.etcd.failing_keep_alives = {2, 3};  // 1 is the claim's own refresh
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 0);
  EXPECT_EQ(f.clock.sleeps, (std::vector<Millis>{kPollInterval, kPollInterval}));
  EXPECT_EQ(mark_of(f.etcd, 0), f.clock.utc_ms() + 5000);

  Fixture never;
  for (std::size_t i = 2; i < 100; ++i) never.etcd.failing_keep_alives.insert(i);
  try {
    claim_worker(never.etcd, never.clock, never.plan);
    FAIL() << "claimed without a renewal";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::unreachable);
    // Says what would mend it, not only what failed last.
    EXPECT_STREQ(error.what(),
                 "the first renewal of worker id 00 did not succeed within the 2200 ms that "
                 "--ttl 3s and --grace 500 ms leave it (scripted failure); gave the id back: etcd "
                 "answers too slowly for this TTL, a longer --ttl (docs/fleet.md gives the round "
                 "trip each one survives) or a faster link to etcd mends it");
  }
  EXPECT_FALSE(never.etcd.value("/t/workers/00"));  // given back
  EXPECT_FALSE(never.etcd.value("/t/marks/00"));
}

// A claimant on a link too slow for its TTL held the id it could not keep
// and claimed it again at once, over and over, while claimants on a good
// link waited: after such a claim it now waits two TTLs, and says why.
TEST(LeaseClaim, AClaimWhoseFirstRenewalFailsBacksOffForTwoTtls) {
  Fixture f;
  f.plan.wait = true;
  std::vector<std::string> notices;
  f.plan.notice = [&notices](const std::string& line) { notices.push_back(line); };
  // The first claim's refresh (1) answers; its renewals, tried every
  // 200 ms up to the fencing deadline 2.2 s on, do not (2-12).
  for (std::size_t i = 2; i <= 12; ++i) f.etcd.failing_keep_alives.insert(i);
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 0);
  EXPECT_EQ(f.etcd.keep_alive_times.size(), 14u);  // the second claim renewed at once
  EXPECT_EQ(f.etcd.revoked, (std::vector<std::int64_t>{1}));
  ASSERT_FALSE(f.clock.sleeps.empty());
  EXPECT_EQ(f.clock.sleeps.back(), Millis(6000));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("the first renewal of worker id 00 did not succeed", 0), 0u)
      << notices[0];
}

// The path to "lost worker id NN before COMMAND started": the claimant took
// the key, and while it waited for the previous holder's mark etcd let its
// lease go (a stall longer than the TTL), taking the key along; another
// claimant took the key. Nothing ran under the id: it claims again.
TEST(LeaseClaim, ALeaseLetGoWhileWaitingForTheMarkMeansClaimingAgain) {
  Fixture f;
  f.plan.last_worker = 1;
  std::vector<std::string> notices;
  f.plan.notice = [&notices](const std::string& line) { notices.push_back(line); };
  f.etcd.keys["/t/marks/00"] = {std::to_string(kStartUtc + 1500), 0, 0};
  f.etcd.on_keep_alive = [&f](std::size_t call) {
    if (call != 1) return;  // the first renewal, during the wait for the mark
    f.etcd.drop_lease(1);
    f.etcd.hold("/t/workers/00");
  };
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 1);
  EXPECT_EQ(renewer.claim().lease, 2);
  EXPECT_EQ(f.etcd.value("/t/workers/00"), "other");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "lost worker id 00 before COMMAND started: etcd let its lease go while it waited for "
            "the previous holder's mark; claiming again");
}

TEST(LeaseClaim, GivesUpWaitingAfterTheTimeout) {
  Fixture f;
  f.plan.first_worker = 0;
  f.plan.last_worker = 1;
  f.plan.wait = true;
  f.plan.timeout = Millis(1500);
  f.etcd.hold("/t/workers/00");
  f.etcd.hold("/t/workers/01", 998);
  const Millis start = f.clock.monotonic();
  try {
    claim_worker(f.etcd, f.clock, f.plan);
    FAIL() << "claimed a held id";
  } catch (const LeaseExit& exit) {
    EXPECT_EQ(exit.status(), kWaitTimedOut);
    EXPECT_STREQ(exit.what(),
                 "every worker id in 0-1 under '/t' was still held after --timeout 1500 ms");
  }
  EXPECT_GE(f.clock.monotonic() - start, Millis(1500));
  EXPECT_LT(f.clock.monotonic() - start, Millis(1500) + kPollInterval);
  EXPECT_EQ(f.etcd.revoked.size(), 1u);
}

TEST(LeaseClaim, WaitsUntilItsClockPassesThePreviousMark) {
  Fixture f;
  f.etcd.keys["/t/marks/00"] = {std::to_string(kStartUtc + 4200), 0, 1};
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 0);
  EXPECT_GT(f.clock.utc_ms(), kStartUtc + 4200);
  EXPECT_LE(f.clock.utc_ms(), kStartUtc + 4201 + 10);
  // The wait outlasted a third of the TTL, so the lease was renewed in it.
  EXPECT_GE(f.etcd.keep_alive_times.size(), 4u);
  EXPECT_GT(mark_of(f.etcd, 0), kStartUtc + 4200);
}

TEST(LeaseClaim, GivesTheIdBackWhenTheMarkIsBeyondTheSkewAllowedSayingWhatItSaw) {
  // kStartUtc is 2027-01-15T08:00:00.000Z.
  const struct {
    std::optional<std::string> marked_by;
    const char* writer;
  } cases[] = {
      {R"({"mark":1800000008001,"holder":{"host":"web-1","pid":4711,"command":["svc"]}})",
       "host 'web-1' (pid 4711)"},
      {R"({"mark":1800000008001,"holder":{"host":"bad\nhost","pid":7}})",
       "host 'bad\\x0ahost' (pid 7)"},
      // The record of an earlier mark: a holder since wrote one without it.
      {R"({"mark":1800000001000,"holder":{"host":"web-1","pid":4711}})",
       "a holder that did not say who it was"},
      {"not json", "a holder that did not say who it was"},
      {std::nullopt, "a holder that did not say who it was"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.etcd.keys["/t/marks/00"] = {std::to_string(kStartUtc + 8001), 0, 1};
    if (c.marked_by) f.etcd.keys["/t/marked-by/00"] = {*c.marked_by, 0, 1};
    try {
      claim_worker(f.etcd, f.clock, f.plan);
      ADD_FAILURE() << "claimed despite the skew";
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kClockSkew);
      EXPECT_EQ(std::string(exit.what()),
                std::string("the mark of worker id 00 is 2027-01-15T08:00:08.001Z, written by ") +
                    c.writer +
                    "; this clock reads 2027-01-15T08:00:00.000Z, 8002 ms before it, more than "
                    "--max-skew 5000 ms and the drift budget allow (8000 ms): gave the id back");
    }
    EXPECT_FALSE(f.etcd.value("/t/workers/00"));
    EXPECT_EQ(mark_of(f.etcd, 0), kStartUtc + 8001);  // the old mark stands
    EXPECT_TRUE(f.clock.sleeps.empty());
  }
}

TEST(LeaseClaim, PassesEtcdFailuresOnWithoutHoldingAnId) {
  Fixture f;
  f.etcd.failing_calls = 1;
  f.etcd.failure = FailureKind::auth;
  try {
    claim_worker(f.etcd, f.clock, f.plan);
    FAIL() << "claimed without etcd";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::auth);
  }
  EXPECT_TRUE(only_the_layout(f.etcd));
}

TEST(LeaseClaim, WithWaitKeepsTryingAnUnreachableEtcdWithGrowingPauses) {
  Fixture f;
  f.plan.wait = true;
  f.plan.timeout = Millis(60000);
  std::vector<std::string> notices;
  f.plan.notice = [&notices](const std::string& line) { notices.push_back(line); };
  f.etcd.failing_calls = 12;  // etcd answers again after 12 refused grants
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 0);
  EXPECT_EQ(f.clock.sleeps,
            (std::vector<Millis>{Millis(200), Millis(400), Millis(800), Millis(1600), Millis(3200),
                                 Millis(5000), Millis(5000), Millis(5000), Millis(5000),
                                 Millis(5000), Millis(5000), Millis(5000)}));
  // Failures at 0, 0.2, 0.6, 1.4, 3, 6.2, 11.2, ... 36.2 s: a line at the
  // first, then at the first one 10 s or more after the last line.
  EXPECT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices.front(),
            "scripted failure; trying every endpoint again until --timeout 60000 ms has passed");
}

TEST(LeaseClaim, StopsTryingAnUnreachableEtcdAtTheTimeoutOrWithoutWait) {
  const struct {
    bool wait;
    FailureKind failure;
    Millis tried_for;
  } cases[] = {
      {true, FailureKind::unreachable, Millis(7000)},
      {false, FailureKind::unreachable, Millis(0)},
      {true, FailureKind::auth, Millis(0)},  // waiting cannot mend a refusal
      {true, FailureKind::tls, Millis(0)},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.plan.wait = c.wait;
    f.plan.timeout = Millis(7000);
    f.etcd.failing_calls = 1000;
    f.etcd.failure = c.failure;
    const Millis start = f.clock.monotonic();
    try {
      claim_worker(f.etcd, f.clock, f.plan);
      ADD_FAILURE() << "claimed without etcd";
    } catch (const BackendError& error) {
      EXPECT_EQ(error.kind(), c.failure);
      if (c.tried_for > Millis(0)) {
        EXPECT_STREQ(error.what(), "scripted failure (tried for --timeout 7000 ms)");
      }
    }
    EXPECT_EQ(f.clock.monotonic() - start, c.tried_for);
    EXPECT_TRUE(only_the_layout(f.etcd));
  }
}

TEST(LeaseClaim, WithWaitAnEtcdThatNeverAnswersEndsAtTheTimeout) {
  for (const Millis timeout : {Millis(8000), Millis(1000), Millis(12345)}) {
    Fixture f;
    f.plan.wait = true;
    f.plan.timeout = timeout;
    f.etcd.silent = true;
    const Millis start = f.clock.monotonic();
    try {
      claim_worker(f.etcd, f.clock, f.plan);
      ADD_FAILURE() << "claimed from a silent etcd";
    } catch (const BackendError& error) {
      EXPECT_EQ(error.kind(), FailureKind::unreachable);
    }
    EXPECT_EQ(f.clock.monotonic() - start, timeout);
    for (const Millis budget : f.etcd.budgets) EXPECT_LE(budget, kCallBudget);
  }
}

TEST(LeaseClaim, ALeaseThatExpiredWhileLookingIsReplacedNotReported) {
  Fixture f;
  f.plan.wait = true;
  f.plan.first_worker = f.plan.last_worker = 0;
  // etcd stalled past the TTL just before the transaction: the claimant's
  // lease is gone when its create arrives.
  bool stalled = false;
  f.etcd.on_create = [&](const std::string&) {
    if (!stalled) f.etcd.drop_lease(1);
    stalled = true;
  };
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 0);
  EXPECT_EQ(renewer.claim().lease, 2);
  EXPECT_EQ(f.etcd.keys.at("/t/workers/00").lease, 2);
}

TEST(LeaseClaim, NamesTheRangeAndTheQuotedPrefixWhenAllAreHeld) {
  Fixture f;
  f.plan.prefix = "/t\nx";
  f.plan.first_worker = 5;
  f.plan.last_worker = 6;
  f.etcd.hold(worker_key(f.plan.prefix, 5));
  f.etcd.hold(worker_key(f.plan.prefix, 6), 998);
  try {
    claim_worker(f.etcd, f.clock, f.plan);
    FAIL() << "claimed a held id";
  } catch (const LeaseExit& exit) {
    EXPECT_EQ(exit.status(), kNoFreeWorker);
    EXPECT_STREQ(exit.what(),
                 "every worker id in 5-6 under '/t\\x0ax' is held (--wait waits for one)");
  }
}

TEST(LeaseClaim, AClaimLostBeforeCommandStartsHasAStatusOfItsOwn) {
  Fixture f;
  // The key goes between the claim's renewal and the first mark, at every
  // claim: after five claims lost in a row the claimant gives up.
  f.etcd.on_keep_alive = [&f](std::size_t call) {
    if (call % 2 == 0) f.etcd.keys.erase("/t/workers/00");
  };
  try {
    claim_worker(f.etcd, f.clock, f.plan);
    FAIL() << "claimed an id it lost";
  } catch (const LeaseExit& exit) {
    EXPECT_EQ(exit.status(), kLostBeforeStart);
    EXPECT_NE(exit.status(), kFenced);
    EXPECT_STREQ(exit.what(),
                 "lost worker id 00 before COMMAND started: the worker key now belongs to another "
                 "lease");
  }
  EXPECT_EQ(f.etcd.revoked.size(), 5u);
}

TEST(LeaseClaim, AClaimLostOnceBeforeCommandStartsIsMadeAgain) {
  Fixture f;
  f.etcd.on_keep_alive = [&f](std::size_t call) {
    if (call == 2) f.etcd.keys.erase("/t/workers/00");
  };
  const ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(renewer.claim().worker, 0);
  EXPECT_EQ(renewer.claim().lease, 2);
  EXPECT_EQ(f.etcd.revoked, (std::vector<std::int64_t>{1}));
}

TEST(LeaseClaimRenewer, RenewsEveryThirdOfTheTtlAndRewritesTheMark) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  for (int round = 0; round < 4; ++round) {
    const Millis due = renewer.next_renewal();
    f.clock.advance(due - f.clock.monotonic());
    ASSERT_EQ(renewer.renew(), ClaimRenewer::Renewal::renewed);
    EXPECT_EQ(renewer.claim().refreshed_at, due);
    EXPECT_EQ(renewer.next_renewal(), due + Millis(1000));
    EXPECT_EQ(renewer.fence_deadline(), due + Millis(2200));
    EXPECT_EQ(mark_of(f.etcd, 0), f.clock.utc_ms() + 5000);
  }
}

TEST(LeaseClaimRenewer, FencesFromTheStartOfTheLastRenewalThatSucceeded) {
  Fixture f;
  f.etcd.latency = Millis(40);
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
  const Millis start = f.clock.monotonic();
  ASSERT_EQ(renewer.renew(), ClaimRenewer::Renewal::renewed);
  // The answer came 80 ms later; the server may have renewed at the start.
  EXPECT_EQ(renewer.claim().refreshed_at, start);
  EXPECT_EQ(renewer.fence_deadline(), start + Millis(2200));
  EXPECT_EQ(renewer.kill_deadline(), start + Millis(2700));
  EXPECT_EQ(renewer.earliest_expiry() - renewer.kill_deadline(), Millis(300));

  f.etcd.failing_calls = 100;
  std::vector<Millis> budgets_left;
  while (f.clock.monotonic() < renewer.fence_deadline()) {
    f.clock.advance(std::max(Millis(0), renewer.next_renewal() - f.clock.monotonic()));
    const Millis before = f.clock.monotonic();
    if (renewer.renew() != ClaimRenewer::Renewal::failed) FAIL() << "renewed without etcd";
    budgets_left.push_back(renewer.fence_deadline() - before);
    ASSERT_GT(renewer.next_renewal(), before) << "a failed renewal must not be due at once";
  }
  // Failed tries retry soon and never move the deadline.
  EXPECT_EQ(renewer.fence_deadline(), start + Millis(2200));
  EXPECT_GT(budgets_left.size(), 3u);
  // No renewal's call may run past the deadline.
  for (std::size_t i = 0; i < f.etcd.keep_alive_budgets.size(); ++i) {
    if (f.etcd.keep_alive_times[i] >= start) {
      EXPECT_LE(f.etcd.keep_alive_times[i] + f.etcd.keep_alive_budgets[i],
                renewer.fence_deadline());
    }
  }
  const std::size_t calls = f.etcd.keep_alive_budgets.size();
  EXPECT_EQ(renewer.renew(), ClaimRenewer::Renewal::failed);  // past the deadline: not even tried
  EXPECT_EQ(f.etcd.keep_alive_budgets.size(), calls);
  // ... and none is due any more, so nothing keeps a caller from fencing.
  EXPECT_GT(renewer.next_renewal(), renewer.kill_deadline());
}

TEST(LeaseClaimRenewer, KeepAliveBudgetEndsAtTheFenceDeadline) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  const Millis deadline = renewer.fence_deadline();
  f.clock.advance(deadline - f.clock.monotonic() - Millis(150));
  f.etcd.failing_calls = 1;
  EXPECT_EQ(renewer.renew(), ClaimRenewer::Renewal::failed);
  EXPECT_EQ(f.etcd.keep_alive_budgets.back(), Millis(150));
}

// A renewal with time to spare before its fencing deadline (TTL 10 s: 4.7 s)
// tries with half of it, so that a try that fails is reported and tried
// again in time; a shorter one (TTL 3 s, grace 0.5 s: 1.2 s) with two
// thirds, and the last with what is left once that would be under 250 ms;
// none with more than a third of the TTL. The deadline moves from the start
// of the try that succeeded, and no try runs past the deadline.
TEST(LeaseClaimRenewer, ARenewalTriesWithHalfOfAWideWindowAndAgainWithinIt) {
  const struct {
    std::int64_t ttl_s;
    Millis grace;
    std::vector<Millis> silent_tries;  // the budgets of the tries that fail
    Millis answered_try;               // the budget of the one that succeeds
  } cases[] = {
      {10, Millis(1000), {Millis(2333)}, Millis(1167)},
      {10,
       Millis(1000),
       {Millis(2333), Millis(1167), Millis(778), Millis(259), Millis(130)},
       Millis(0)},
      {3, Millis(500), {Millis(800)}, Millis(266)},
      {3, Millis(500), {Millis(800), Millis(266)}, Millis(134)},
      {20, Millis(1000), {Millis(5167), Millis(2583)}, Millis(1292)},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.plan = plan_with_ttl(c.ttl_s, c.grace);
    ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
    f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
    const Millis deadline = renewer.fence_deadline();
    const std::size_t before = f.etcd.keep_alive_budgets.size();
    f.etcd.silent = true;
    for (std::size_t i = 0; i < c.silent_tries.size(); ++i) {
      const Millis try_start = f.clock.monotonic();
      ASSERT_EQ(renewer.renew(), ClaimRenewer::Renewal::failed);
      // A try that took its budget is tried again at once (one under a
      // poll, a poll after it began).
      EXPECT_EQ(renewer.next_renewal(), std::max(f.clock.monotonic(), try_start + kPollInterval));
    }
    f.etcd.silent = false;
    const Millis retry_start = f.clock.monotonic();
    const ClaimRenewer::Renewal last = renewer.renew();
    std::vector<Millis> budgets(f.etcd.keep_alive_budgets.begin() + before,
                                f.etcd.keep_alive_budgets.end());
    std::vector<Millis> expected = c.silent_tries;
    if (c.answered_try > Millis(0)) expected.push_back(c.answered_try);
    EXPECT_EQ(budgets, expected) << "TTL " << c.ttl_s;
    for (std::size_t i = before; i < f.etcd.keep_alive_budgets.size(); ++i) {
      EXPECT_LE(f.etcd.keep_alive_times[i] + f.etcd.keep_alive_budgets[i], deadline);
    }
    if (c.answered_try > Millis(0)) {
      EXPECT_EQ(last, ClaimRenewer::Renewal::renewed);
      EXPECT_EQ(renewer.claim().refreshed_at, retry_start);
    } else {
      EXPECT_EQ(last, ClaimRenewer::Renewal::failed);  // at the deadline: not tried
      EXPECT_EQ(renewer.fence_deadline(), deadline);
    }
  }
}

// An etcd that refuses at once is asked again a poll after the last try
// began, not in a tight loop.
TEST(LeaseClaimRenewer, ARefusedRenewalIsTriedAgainAPollAfterItBegan) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
  const Millis start = f.clock.monotonic();
  f.etcd.latency = Millis(30);
  f.etcd.failing_calls = 1;
  EXPECT_EQ(renewer.renew(), ClaimRenewer::Renewal::failed);
  EXPECT_EQ(renewer.next_renewal(), start + kPollInterval);
}

TEST(LeaseClaimRenewer, ReportsTheClaimLostWhenTheLeaseOrTheKeyIsGone) {
  Fixture lease_gone;
  ClaimRenewer first = claim_worker(lease_gone.etcd, lease_gone.clock, lease_gone.plan);
  lease_gone.etcd.leases.erase(first.claim().lease);
  EXPECT_EQ(first.renew(), ClaimRenewer::Renewal::lost);

  Fixture key_taken;
  ClaimRenewer second = claim_worker(key_taken.etcd, key_taken.clock, key_taken.plan);
  key_taken.etcd.keys.erase("/t/workers/00");
  key_taken.etcd.hold("/t/workers/00");  // same key, another lease, new revision
  key_taken.etcd.keys["/t/marks/00"].value = "42";
  EXPECT_EQ(second.renew(), ClaimRenewer::Renewal::lost);
  EXPECT_EQ(key_taken.etcd.value("/t/marks/00"), "42");  // the new holder's mark stands
}

TEST(LeaseClaimRenewer, ReleaseMarksTheClockPlusTheDriftAndFreesTheId) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  f.clock.advance(Millis(700));
  renewer.release();
  EXPECT_EQ(mark_of(f.etcd, 0), f.clock.utc_ms() + 2000);
  EXPECT_FALSE(f.etcd.value("/t/workers/00"));
  // The next holder on this clock waits out the drift budget.
  f.plan.holder = "next";
  const Millis before = f.clock.monotonic();
  EXPECT_EQ(claim_worker(f.etcd, f.clock, f.plan).claim().worker, 0);
  EXPECT_GE(f.clock.monotonic() - before, Millis(2000));
}

TEST(LeaseClaim, SearchesFromItsOffsetAndWrapsAroundTheRange) {
  const struct {
    int offset;
    std::vector<int> held;
    int claimed;
  } cases[] = {
      {0, {}, 10}, {3, {}, 13}, {5, {}, 11}, {-1, {}, 13}, {3, {13}, 10}, {2, {12, 13, 10}, 11},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.plan.first_worker = 10;
    f.plan.last_worker = 13;
    f.plan.search_offset = c.offset;
    for (const int worker : c.held) f.etcd.hold(worker_key("/t", worker));
    EXPECT_EQ(claim_worker(f.etcd, f.clock, f.plan).claim().worker, c.claimed) << c.offset;
    // Held ids are known from the scan: only the free one is tried.
    EXPECT_EQ(f.etcd.transactions, 1) << c.offset;
  }
}

TEST(LeaseClaim, ClaimantsThatRaceCostATransactionEachWhenTheyStartApart) {
  // 64 claimants first scan the store before any of them has taken an id
  // (a read wholly out of date, the worst case), then try ids of it: claimants
  // that start apart cost a transaction each; those that start at one place
  // lose races, try at most three ids of the stale read and then read
  // again, never trying ids in turn (which would cost 1 + 2 + ... + 64).
  const struct {
    int stride;  // claimant k starts at k * stride
    int transactions;
    int most_per_claimant;
    int most_reads_per_claimant;
  } cases[] = {{37, 64, 1, 1}, {0, 0, 3 + 1, 2}};
  for (const auto& c : cases) {
    FakeClock clock{kStartUtc};
    FakeBackend etcd{clock};
    etcd.put("/t/layout", "6+6");
    int reads = 0;
    etcd.on_scan = [&reads] { ++reads; };
    std::set<int> claimed;
    for (int claimant = 0; claimant < 64; ++claimant) {
      LeasePlan plan = plan_with_ttl(3, Millis(500));
      plan.search_offset = claimant * c.stride;
      etcd.stale_scans = 1;
      const int transactions_before = etcd.transactions;
      reads = 0;
      claimed.insert(claim_worker(etcd, clock, plan).claim().worker);
      EXPECT_LE(etcd.transactions - transactions_before, c.most_per_claimant) << claimant;
      EXPECT_LE(reads, c.most_reads_per_claimant) << claimant;
    }
    EXPECT_EQ(claimed.size(), 64u);
    if (c.transactions > 0) {
      EXPECT_EQ(etcd.transactions, c.transactions) << c.stride;
    }
  }
}

TEST(LeaseClaim, OneFixedIdIsNamedWhenItIsHeld) {
  Fixture f;
  f.plan.first_worker = f.plan.last_worker = 7;
  f.etcd.hold("/t/workers/07");
  try {
    claim_worker(f.etcd, f.clock, f.plan);
    FAIL() << "claimed a held id";
  } catch (const LeaseExit& exit) {
    EXPECT_EQ(exit.status(), kNoFreeWorker);
    EXPECT_STREQ(exit.what(), "worker id 07 under '/t' is held (--wait waits for it)");
  }
  f.plan.wait = true;
  f.plan.timeout = Millis(1000);
  try {
    claim_worker(f.etcd, f.clock, f.plan);
    FAIL() << "claimed a held id";
  } catch (const LeaseExit& exit) {
    EXPECT_EQ(exit.status(), kWaitTimedOut);
    EXPECT_STREQ(exit.what(), "worker id 07 under '/t' was still held after --timeout 1000 ms");
  }
}

TEST(LeaseClockCheck, RefusesOnlyWhenTheClocksDifferBeyondTheSkewForCertain) {
  // The reply is dated to the whole second: the server's clock read
  // anything from the date to 999 ms later.
  const struct {
    std::optional<std::int64_t> date;
    std::int64_t sent, received;
    const char* problem;  // null: none
  } cases[] = {
      {std::nullopt, 0, 0, nullptr},
      {100000, 100500, 100600, nullptr},  // same clock
      {100000, 105999, 106100, nullptr},  // 5000 ms ahead at most
      {100000, 106000, 106100,            // 5001 ms ahead at least
       "this clock is at least 5001 ms ahead of etcd's (a reply dated "
       "1970-01-01T00:01:40.000Z came at 1970-01-01T00:01:46.100Z here), more than --max-skew "
       "5000 ms"},
      {100000, 95000, 95000, nullptr},  // 5000 ms behind
      {100000, 94000, 94999,            // 5001 ms behind at least
       "this clock is at least 5001 ms behind etcd's (a reply dated 1970-01-01T00:01:40.000Z "
       "came at 1970-01-01T00:01:34.999Z here), more than --max-skew 5000 ms"},
      {100000, 90000, 100000, nullptr},  // a slow reply proves nothing
  };
  for (const auto& c : cases) {
    const auto problem = clock_skew_problem(c.date, c.sent, c.received, Millis(5000));
    EXPECT_EQ(problem.value_or(""), c.problem ? c.problem : "") << c.sent;
  }
}

TEST(LeaseClockCheck, RefusesToClaimWithAClockFarFromEtcds) {
  for (const std::int64_t server_ahead : {-7000, 7000}) {
    Fixture f;
    f.etcd.server_ahead_ms = server_ahead;
    EXPECT_EQ(status_of_claim(f), kClockSkew) << server_ahead;
    EXPECT_TRUE(only_the_layout(f.etcd)) << "took an id";
    EXPECT_TRUE(f.etcd.leases.empty()) << "kept its lease";
  }
  Fixture near;
  near.etcd.server_ahead_ms = 4000;
  EXPECT_EQ(status_of_claim(near), 0);
}

TEST(LeaseClockCheck, ARenewalThatFindsTheClocksApartWritesNoMark) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  const std::int64_t mark = mark_of(f.etcd, 0);
  const Millis refreshed = renewer.claim().refreshed_at;
  f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
  f.etcd.server_ahead_ms = -6000;  // this clock stepped ahead
  EXPECT_EQ(renewer.renew(), ClaimRenewer::Renewal::skewed);
  EXPECT_EQ(mark_of(f.etcd, 0), mark);
  // The deadlines still count from the renewal before.
  EXPECT_EQ(renewer.claim().refreshed_at, refreshed);
  EXPECT_NE(renewer.last_error().find("at least 5001 ms ahead of etcd's"), std::string::npos)
      << renewer.last_error();
}

// A clock stepped back by less than the drift budget passes every check,
// but COMMAND's ids may carry ticks of what it read before the step: the
// marks start from the latest time the clock showed, carried forward.
TEST(LeaseClaimRenewer, MarksFromTheLatestTimeTheClockShowedAfterAStepBack) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  const std::int64_t claimed_at = f.clock.utc_ms();
  f.clock.advance(Millis(500));
  f.clock.set_utc(f.clock.utc_ms() - 1900);
  f.clock.advance(renewer.next_renewal() - f.clock.monotonic());  // 1000 ms after the claim
  ASSERT_EQ(renewer.renew(), ClaimRenewer::Renewal::renewed);
  EXPECT_EQ(mark_of(f.etcd, 0), claimed_at + 1000 + 3000 + 2000);
  f.clock.advance(Millis(500));
  renewer.release();
  EXPECT_EQ(mark_of(f.etcd, 0), claimed_at + 1500 + 2000);
}

// The successor of a holder whose clock ran up to --max-skew ahead waits
// for its mark, and gives up only beyond what such a holder can write.
TEST(LeaseClaim, WaitsForAMarkThatAHolderWithinTheSkewCanWrite) {
  const struct {
    std::int64_t mark_ahead_ms;
    int status;
    std::int64_t waited_ms;  // until the clock passed the mark
  } cases[] = {
      {5400, 0, 5401},  // a holder 3.4 s ahead, released
      {7999, 0, 8000},  // --max-skew 5000 + 1000 + the drift budget
      {8000, kClockSkew, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.etcd.keys["/t/marks/00"] = {std::to_string(kStartUtc + c.mark_ahead_ms), 0, 1};
    const Millis began = f.clock.monotonic();
    EXPECT_EQ(status_of_claim(f), c.status) << c.mark_ahead_ms;
    if (c.status == 0) {
      EXPECT_GE(f.clock.monotonic() - began, Millis(c.waited_ms)) << c.mark_ahead_ms;
      EXPECT_GT(mark_of(f.etcd, 0), kStartUtc + c.mark_ahead_ms);
    }
  }
}

TEST(LeaseClockCheck, AfterAClockStepBackTheReleaseKeepsTheMarkWhereItWas) {
  const struct {
    bool clock_trusted;
    std::int64_t mark_after;  // relative to the mark before
  } cases[] = {
      {false, 0},
      // From the time the clock showed before the step, carried on 1000 ms.
      {true, -(3000 + 2000) + 1000 + 2000},
  };
  for (const auto& c : cases) {
    Fixture f;
    ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
    const std::int64_t mark = mark_of(f.etcd, 0);  // utc + 3000 + 2000
    // This clock steps 10 s back: the ids issued may lie above what it reads.
    f.clock.advance(Millis(700));
    f.clock.set_utc(f.clock.utc_ms() - 10000);
    f.etcd.server_ahead_ms = 10000;
    f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
    ASSERT_EQ(renewer.renew(), ClaimRenewer::Renewal::skewed);
    renewer.release(c.clock_trusted);
    EXPECT_EQ(mark_of(f.etcd, 0) - mark, c.mark_after) << c.clock_trusted;
    EXPECT_FALSE(f.etcd.value("/t/workers/00"));
  }
}

TEST(LeaseClaimRenewer, NamesItselfAsTheMarksWriterAndFindsAReleaseRequest) {
  Fixture f;
  ClaimRenewer renewer = claim_worker(f.etcd, f.clock, f.plan);
  EXPECT_EQ(f.etcd.value("/t/marked-by/00"),
            R"({"holder":"me","mark":)" + std::to_string(mark_of(f.etcd, 0)) + "}");
  f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
  ASSERT_EQ(renewer.renew(), ClaimRenewer::Renewal::renewed);
  f.etcd.keys["/t/release/00"] = {"operator", renewer.claim().lease, 99};
  f.clock.advance(renewer.next_renewal() - f.clock.monotonic());
  const Millis start = f.clock.monotonic();
  EXPECT_EQ(renewer.renew(), ClaimRenewer::Renewal::release_requested);
  EXPECT_EQ(renewer.release_request(), "operator");
  // The renewal itself went through: the mark covers the grace to come.
  EXPECT_EQ(renewer.claim().refreshed_at, start);
  EXPECT_EQ(mark_of(f.etcd, 0), f.clock.utc_ms() + 5000);
  renewer.release();
  EXPECT_FALSE(f.etcd.value("/t/release/00")) << "the request outlived the claim";
}

// A plan for a fleet of the layout W+S under `prefix`, over every id of it.
LeasePlan plan_of_layout(const std::string& prefix, std::uint8_t worker_bits,
                         std::uint8_t seq_bits) {
  LeasePlan plan = plan_with_ttl(3, Millis(500));
  plan.prefix = prefix;
  plan.layout = IdLayout{worker_bits, seq_bits};
  plan.last_worker = plan.layout.highest_worker();
  return plan;
}

std::string claim_refusal(FakeBackend& etcd, FakeClock& clock, const LeasePlan& plan) {
  try {
    claim_worker(etcd, clock, plan);
  } catch (const LeaseExit& exit) {
    return std::to_string(exit.status()) + ": " + exit.what();
  }
  return "claimed";
}

// Catches a layout written with every claim (the last wrapper's wins) or
// never compared: the first claim records it, a second layout is refused
// with both named, and the refused wrapper holds nothing.
TEST(LeaseLayout, TheFirstClaimRecordsTheLayoutAndAnotherIsRefused) {
  FakeClock clock{kStartUtc};
  FakeBackend etcd{clock};
  const LeasePlan wide = plan_of_layout("/f", 10, 12);
  EXPECT_EQ(claim_worker(etcd, clock, wide).claim().worker, 0);
  EXPECT_EQ(etcd.value("/f/layout"), "10+12");
  EXPECT_EQ(etcd.keys.at("/f/layout").lease, 0);  // outlives every holder
  EXPECT_EQ(claim_worker(etcd, clock, wide).claim().worker, 1);
  const std::size_t keys_before = etcd.keys.size();
  const std::size_t revoked_before = etcd.revoked.size();
  EXPECT_EQ(claim_refusal(etcd, clock, plan_of_layout("/f", 12, 10)),
            "2: this wrapper's layout 12+10 differs from 10+12, the layout of the ids "
            "('/f/layout') under '/f': all wrappers under one prefix use one layout");
  LeasePlan plain = plan_with_ttl(3, Millis(500));  // no --layout: 6+6, ids 0-63
  plain.prefix = "/f";
  EXPECT_EQ(claim_refusal(etcd, clock, plain),
            "2: this wrapper's layout 6+6 differs from 10+12, the layout of the ids "
            "('/f/layout') under '/f': all wrappers under one prefix use one layout");
  EXPECT_EQ(etcd.keys.size(), keys_before);
  EXPECT_EQ(etcd.revoked.size(), revoked_before + 2);  // their leases went back
  EXPECT_EQ(etcd.value("/f/layout"), "10+12");
}

// Catches a check that reads and then puts without a condition: the
// claimant that loses the race to create P/layout compares with the
// winner's.
TEST(LeaseLayout, AClaimantThatLosesTheRaceForTheLayoutKeyComparesWithTheWinner) {
  for (const char* winners : {"12+10", "10+12"}) {
    FakeClock clock{kStartUtc};
    FakeBackend etcd{clock};
    etcd.on_create = [&](const std::string& key) {
      if (key == "/f/layout" && !etcd.value(key)) etcd.put(key, winners);
    };
    const std::string outcome = claim_refusal(etcd, clock, plan_of_layout("/f", 10, 12));
    EXPECT_EQ(etcd.value("/f/layout"), winners);
    if (std::string(winners) == "10+12") {
      EXPECT_EQ(outcome, "claimed");
    } else {
      EXPECT_EQ(outcome.substr(0, 3), "2: ") << outcome;
      EXPECT_TRUE(etcd.keys.count("/f/workers/00") == 0) << outcome;
    }
  }
}

// Ids held under a prefix that records no layout were claimed by wrappers
// that keep none, all of which draw 6+6: only 6+6 joins them.
TEST(LeaseLayout, HeldIdsWithoutARecordedLayoutAreTheDefaultLayouts) {
  FakeClock clock{kStartUtc};
  FakeBackend etcd{clock};
  etcd.hold("/f/workers/03");
  EXPECT_EQ(claim_refusal(etcd, clock, plan_of_layout("/f", 10, 12)),
            "2: this wrapper's layout 10+12 differs from 6+6, the layout of the ids held by "
            "wrappers that record none under '/f': all wrappers under one prefix use one layout");
  EXPECT_FALSE(etcd.value("/f/layout"));
  LeasePlan plain = plan_with_ttl(3, Millis(500));
  plain.prefix = "/f";
  EXPECT_EQ(claim_worker(etcd, clock, plain).claim().worker, 0);
  EXPECT_EQ(etcd.value("/f/layout"), "6+6");
  // A layout that is not one is etcd's fault, not the wrapper's.
  etcd.put("/g/layout", "6+66");
  EXPECT_EQ(claim_refusal(etcd, clock, plan_of_layout("/g", 6, 6)),
            "119: the layout under '/g/layout' is not W+S: '6+66'");
}

// Catches the refusal above taken for a race: claimants that start
// together on a fresh prefix, one of which records the layout and takes an
// id between this one's look at the layout and its look at the ids.
TEST(LeaseLayout, AnIdTakenMeanwhileByAClaimantOfTheSameLayoutIsNoOlderWrappers) {
  FakeClock clock{kStartUtc};
  FakeBackend etcd{clock};
  bool raced = false;
  etcd.on_scan = [&] {
    if (raced) return;
    raced = true;
    etcd.put("/f/layout", "10+12");
    etcd.hold("/f/workers/05");
  };
  const ClaimRenewer renewer = claim_worker(etcd, clock, plan_of_layout("/f", 10, 12));
  EXPECT_TRUE(raced);
  EXPECT_NE(renewer.claim().worker, 5);
  EXPECT_EQ(etcd.value("/f/layout"), "10+12");
}

// The marks are times and the successor's wait is a time: neither depends
// on the layout. Two fleets under two prefixes, one of each layout, on one
// clock: the same marks, the same waits. (A mark counted in ticks of the
// layout would differ by the factor between them.)
TEST(LeaseLayout, MarksAndTheSuccessorsWaitAreTimesWhateverTheLayout) {
  FakeClock clock{kStartUtc};
  FakeBackend etcd{clock};
  const LeasePlan plans[] = {plan_of_layout("/narrow", 6, 6), plan_of_layout("/wide", 10, 12)};
  std::vector<ClaimRenewer> keepers;
  for (const LeasePlan& plan : plans) keepers.push_back(claim_worker(etcd, clock, plan));
  for (const LeasePlan& plan : plans) {
    EXPECT_EQ(std::stoll(etcd.value(mark_key(plan.prefix, 0)).value()), kStartUtc + 3000 + 2000)
        << plan.prefix;
  }
  for (ClaimRenewer& renewer : keepers) renewer.release();
  const std::int64_t released_at = clock.utc_ms();
  for (const LeasePlan& plan : plans) {
    EXPECT_EQ(std::stoll(etcd.value(mark_key(plan.prefix, 0)).value()), released_at + 2000);
  }
  for (const LeasePlan& plan : plans) {
    const ClaimRenewer successor = claim_worker(etcd, clock, plan);
    EXPECT_EQ(successor.claim().worker, 0);
    // The first successor waits out the drift budget; the second finds its
    // mark passed already, both marks being the same time.
    EXPECT_EQ(successor.claim().mark_wait, Millis(plan.prefix == "/narrow" ? 2001 : 0))
        << plan.prefix;
  }
}

// Catches a search that probes the range from a random place (then the id
// after a long run of held ones is tried first by most claimants) or one
// whose place is taken modulo 64: each place among the free ids of a
// 1024-id range tries a different free id first.
TEST(LeaseClaim, EveryFreeIdIsAsLikelyToBeTriedFirst) {
  std::set<int> first_tries;
  for (int offset = 0; offset < 124; ++offset) {
    FakeClock clock{kStartUtc};
    FakeBackend etcd{clock};
    etcd.put("/f/layout", "10+12");
    for (int worker = 0; worker < 900; ++worker) etcd.hold(worker_key("/f", worker));
    LeasePlan plan = plan_of_layout("/f", 10, 12);
    plan.search_offset = offset;
    const int claimed = claim_worker(etcd, clock, plan).claim().worker;
    EXPECT_EQ(etcd.transactions, 1) << offset;
    first_tries.insert(claimed);
  }
  EXPECT_EQ(first_tries.size(), 124u);
  EXPECT_EQ(*first_tries.begin(), 900);
  EXPECT_EQ(*first_tries.rbegin(), 1023);
}

// 1024 claimants of a 10+12 fleet, each of which first looked when no id
// was held (the worst case of claimants started at once), fill 0-1023 with
// keys of four digits; a lost race costs one more read and transaction, and
// the 1025th finds every id held.
TEST(LeaseClaim, ClaimantsFillA1024IdRangeAndThe1025thFindsItFull) {
  FakeClock clock{kStartUtc};
  FakeBackend etcd{clock};
  std::mt19937 random(7);
  std::set<int> claimed;
  int worst = 0;
  for (int claimant = 0; claimant < 1024; ++claimant) {
    LeasePlan plan = plan_of_layout("/f", 10, 12);
    plan.search_offset = static_cast<int>(random() & 0x7FFFFFFF);
    etcd.stale_scans = 1;
    const int before = etcd.transactions;
    claimed.insert(claim_worker(etcd, clock, plan).claim().worker);
    worst = std::max(worst, etcd.transactions - before);
  }
  EXPECT_EQ(claimed.size(), 1024u);
  EXPECT_EQ(*claimed.rbegin(), 1023);
  EXPECT_TRUE(etcd.value("/f/workers/1023"));
  // Up to three tries at stale free ids; the one after a fresh read never
  // loses here (no one else claims meanwhile).
  EXPECT_LE(worst, 1 + 3 + 1);  // the layout's, the stale tries, the fresh one
  LeasePlan last = plan_of_layout("/f", 10, 12);
  EXPECT_EQ(claim_refusal(etcd, clock, last),
            "120: every worker id in 0-1023 under '/f' is held (--wait waits for one)");
  last.wait = true;
  last.timeout = Millis(1000);
  EXPECT_EQ(claim_refusal(etcd, clock, last),
            "121: every worker id in 0-1023 under '/f' was still held after --timeout 1000 ms");
}

}  // namespace
}  // namespace tickmint::lease
