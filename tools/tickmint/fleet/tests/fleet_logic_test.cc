// `tickmint fleet` on the fake etcd and the scripted clock: what status
// reports for each worker id, and how release asks a holder to stop and
// waits for the id to free without ever freeing it itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fleet_logic.h"
#include "lease_fakes.h"
#include "lease_logic.h"

namespace tickmint::lease {
namespace {

using testing::FakeBackend;
using testing::FakeClock;
using State = WorkerRow::State;

// Drives read_fleet, its JSON and table renderings, and release_worker on a fake backend and a
// scripted clock, so timeouts and waits cost no real time. Each test seeds keys and leases
// straight into the fake, makes its calls, then checks the result along with what the fake holds
// or recorded. Where a holder has to act while release_worker is waiting, the after_step hook
// plays its part. Marks are decimal milliseconds on the same scale as this constant.
constexpr std::int64_t kNow = 1800000000000;  // 2027-01-15T08:00:00.000Z

// The clock must stay declared before etcd, which is built from it: members are initialised in
// declaration order. Both ends of the worker range count, so 0 to 3 gives four rows.
struct Fixture {
  FakeClock clock{kNow};
  FakeBackend etcd{clock};
  LeasePlan plan;
  Fixture() {
    plan.prefix = "/t";
    plan.first_worker = 0;
    plan.last_worker = 3;
  }
};

TEST(FleetStatus, TellsFreeHeldAndCoolingApartAndReadsTheHolder) {
  Fixture f;
  f.etcd.hold("/t/workers/01", 7);
  f.etcd.keys["/t/workers/01"].value =
      R"({"host":"web-1","pid":4711,"started":"2027-01-15T07:00:00.000Z","command":["svc","-x"]})";
  f.etcd.time_left_of[7] = Millis(8000);
  f.etcd.keys["/t/marks/01"] = {std::to_string(kNow + 9000), 0, 1};
  f.etcd.keys["/t/marks/02"] = {std::to_string(kNow + 1), 0, 1};  // cooling
  f.etcd.keys["/t/marks/03"] = {std::to_string(kNow - 1), 0, 1};  // passed: free
  f.etcd.hold("/t/workers/09");                                   // outside the range
  const FleetView view = read_fleet(f.etcd, f.clock, f.plan);
  const auto& rows = view.rows;
  ASSERT_EQ(rows.size(), 4u);
  const State states[] = {State::free, State::held, State::cooling, State::free};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].state, states[i]) << i;
  EXPECT_EQ(rows[1].host, "web-1");
  EXPECT_EQ(rows[1].pid, 4711);
  EXPECT_EQ(rows[1].command, (std::vector<std::string>{"svc", "-x"}));
  EXPECT_EQ(rows[1].ttl_left, Millis(8000));
  EXPECT_EQ(rows[2].mark_ms, kNow + 1);

  const auto json = nlohmann::json::parse(fleet_json(rows));
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0], (nlohmann::json{{"worker_id", 0}, {"state", "free"}}));
  EXPECT_EQ(json[1], (nlohmann::json{{"worker_id", 1},
                                     {"state", "held"},
                                     {"host", "web-1"},
                                     {"pid", 4711},
                                     {"command", {"svc", "-x"}},
                                     {"started", "2027-01-15T07:00:00.000Z"},
                                     {"mark", "2027-01-15T08:00:09.000Z"},
                                     {"ttl_left_ms", 8000}}));
  EXPECT_EQ(json[2]["state"], "cooling");
  EXPECT_EQ(json[2]["mark"], "2027-01-15T08:00:00.001Z");

  const std::string table = fleet_table(view, "/t");
  EXPECT_NE(table.find("01  held     2027-01-15T08:00:09.000Z  8s        web-1"), std::string::npos)
      << table;
  EXPECT_NE(table.find("svc -x\n"), std::string::npos) << table;
  EXPECT_NE(table.find("2 of 4 worker ids free under /t (1 held, 1 cooling)\n"), std::string::npos)
      << table;
}

TEST(FleetStatus, ShowsWhatEtcdHoldsWithoutLettingItForgeLines) {
  Fixture f;
  f.etcd.hold("/t/workers/00");
  f.etcd.keys["/t/workers/00"].value =
      R"({"host":"evil\nID  STATE","pid":1,"command":["sh","-c","echo a b\r"]})";
  f.etcd.hold("/t/workers/01");
  f.etcd.keys["/t/workers/01"].value = "not json";  // an older or foreign holder
  const FleetView view = read_fleet(f.etcd, f.clock, f.plan);
  const auto& rows = view.rows;
  const std::string table = fleet_table(view, "/t");
  // The counts, the heading, 4 rows and the count of free ids.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 7) << table;
  EXPECT_NE(table.find("'evil\\x0aID  STATE'"), std::string::npos) << table;
  EXPECT_NE(table.find("sh -c 'echo a b\\x0d'"), std::string::npos) << table;
  EXPECT_EQ(rows[1].state, State::held);
  EXPECT_EQ(rows[1].host, "");
  const auto json = nlohmann::json::parse(fleet_json(rows));
  EXPECT_EQ(json[0]["host"], "evil\nID  STATE");
  EXPECT_EQ(json[1]["command"], nlohmann::json::array());
}

TEST(FleetStatus, AnEtcdThatNeverAnswersEndsTheStatusAtTheTimeout) {
  for (const Millis timeout : {Millis(1500), Millis(60000)}) {
    Fixture f;
    f.plan.timeout = timeout;
    f.etcd.silent = true;
    const Millis start = f.clock.monotonic();
    EXPECT_THROW(read_fleet(f.etcd, f.clock, f.plan), BackendError);
    EXPECT_EQ(f.clock.monotonic() - start, timeout);
  }
  // Each call gets what is left of the timeout.
  Fixture f;
  f.plan.timeout = Millis(1000);
  f.etcd.latency = Millis(300);
  f.etcd.hold("/t/workers/00", 6);
  f.etcd.hold("/t/workers/01", 7);
  f.etcd.hold("/t/workers/02", 8);
  f.etcd.hold("/t/workers/03", 9);
  try {
    read_fleet(f.etcd, f.clock, f.plan);
    ADD_FAILURE() << "read past the timeout";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::unreachable);
    EXPECT_STREQ(error.what(), "etcd did not answer within --timeout 1000 ms");
  }
  EXPECT_EQ(f.etcd.budgets,
            (std::vector<Millis>{Millis(1000), Millis(700), Millis(400), Millis(100)}));
}

// Catches rows in the order of the keys (1000 before 999), a read per id,
// a range still 0-63 under a wider recorded layout, and counts that are
// only at the end of 1000 lines: one range read, then a lease's time left
// per held id; the rows in id order; the counts and the layout first.
TEST(FleetStatus, ListsEveryIdOfTheRecordedLayoutInOrderFromOneRead) {
  Fixture f;
  f.etcd.put("/t/layout", "10+12");
  for (int worker = 0; worker < 1024; ++worker) {
    if (worker == 7 || worker == 1000) continue;
    f.etcd.hold(worker_key("/t", worker), 100 + worker);
  }
  f.etcd.put("/t/marks/1000", std::to_string(kNow + 500));  // cooling
  f.etcd.put("/t/marked-by/1000", R"({"mark":1,"holder":"x"})");
  f.etcd.put("/t/other/thing", "not a worker");
  const FleetView view = read_fleet(f.etcd, f.clock, f.plan, true);
  ASSERT_EQ(view.layout, (IdLayout{10, 12}));
  ASSERT_EQ(view.rows.size(), 1024u);
  for (int worker = 0; worker < 1024; ++worker) {
    EXPECT_EQ(view.rows[worker].worker, worker);
    const State expected = worker == 7      ? State::free
                           : worker == 1000 ? State::cooling
                                            : State::held;
    EXPECT_EQ(view.rows[worker].state, expected) << worker;
  }
  EXPECT_EQ(f.etcd.budgets.size(), 1u + 1022u);  // the range read, then each held lease
  const std::string table = fleet_table(view, "/t");
  const std::string first_line = table.substr(0, table.find('\n'));
  EXPECT_EQ(first_line,
            "1022 held, 1 cooling, 1 free of worker ids 0-1023 under /t (layout 10+12)");
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, 12), "ID    STATE ");  // as wide as 1023
  for (int worker = 0; worker < 1024; ++worker) {
    std::getline(lines, line);
    char id[8];
    std::snprintf(id, sizeof id, "%-4s  ", two_digits(worker).c_str());
    EXPECT_EQ(line.substr(0, 6), id) << worker;
  }
  std::getline(lines, line);
  EXPECT_EQ(line, "1 of 1024 worker ids free under /t (1022 held, 1 cooling)");
  const auto json = nlohmann::json::parse(fleet_json(view.rows));
  ASSERT_EQ(json.size(), 1024u);
  EXPECT_EQ(json[1023]["worker_id"], 1023);
  EXPECT_EQ(json[1000]["state"], "cooling");

  // Without a recorded layout, or with --workers, the plan's range.
  Fixture plain;
  EXPECT_FALSE(read_fleet(plain.etcd, plain.clock, plain.plan, true).layout);
  EXPECT_EQ(read_fleet(plain.etcd, plain.clock, plain.plan, true).rows.size(), 4u);
  EXPECT_EQ(read_fleet(f.etcd, f.clock, f.plan, false).rows.size(), 4u);
  EXPECT_EQ(fleet_table(read_fleet(plain.etcd, plain.clock, plain.plan, true), "/t").substr(0, 70),
            "0 held, 0 cooling, 4 free of worker ids 0-3 under /t (layout 6+6, none");
}

TEST(FleetRelease, AsksTheHolderThroughItsOwnLeaseAndWaitsForTheIdToFree) {
  Fixture f;
  f.etcd.hold("/t/workers/02", 7);
  // The holder sees the request and gives the id back a second later.
  const Millis asked_at = f.clock.monotonic();
  f.etcd.after_step = [&] {
    // The lease check lets this happen once: after drop_lease the request is gone too, and the
    // expectations inside would fail on a later step.
    if (f.clock.monotonic() - asked_at >= Millis(1000) && f.etcd.leases.count(7) != 0) {
      EXPECT_EQ(f.etcd.value("/t/release/02"), "ops") << "no request while the holder ran";
      EXPECT_EQ(f.etcd.keys.at("/t/release/02").lease, 7);
      f.etcd.drop_lease(7);
    }
  };
  const ReleaseOutcome outcome = release_worker(f.etcd, f.clock, "/t", 2, "ops", Millis(5000));
  EXPECT_EQ(outcome.result, ReleaseOutcome::Result::released);
  EXPECT_EQ(outcome.holder, "other");
  EXPECT_GE(outcome.waited, Millis(1000));
  // The id frees at about 1000 ms, so this bound allows release_worker up to 400 ms to notice.
  EXPECT_LT(outcome.waited, Millis(1400));
  EXPECT_FALSE(f.etcd.value("/t/release/02")) << "the request outlived the claim";
}

TEST(FleetRelease, NeverFreesAnIdItselfAndNeverStopsTheNextHolder) {
  // A holder that does not answer: the id stays held, and the request with it.
  Fixture stuck;
  stuck.etcd.hold("/t/workers/02", 7);
  const ReleaseOutcome timed_out =
      release_worker(stuck.etcd, stuck.clock, "/t", 2, "ops", Millis(3000));
  EXPECT_EQ(timed_out.result, ReleaseOutcome::Result::timed_out);
  EXPECT_GE(timed_out.waited, Millis(3000));
  EXPECT_TRUE(stuck.etcd.value("/t/workers/02"));
  EXPECT_EQ(stuck.etcd.keys.at("/t/release/02").lease, 7);
  // Waiting ran out without any lease being revoked: only the holder, or the end of its lease,
  // frees the id.
  EXPECT_TRUE(stuck.etcd.revoked.empty());
  // Its lease ends: so does the request, before any new holder can see it.
  stuck.etcd.drop_lease(7);
  EXPECT_FALSE(stuck.etcd.value("/t/release/02"));

  Fixture free;
  EXPECT_EQ(release_worker(free.etcd, free.clock, "/t", 2, "ops", Millis(3000)).result,
            ReleaseOutcome::Result::already_free);
  // Nothing may be written for an id that is already free, or the next holder would find a request
  // meant for nobody.
  EXPECT_TRUE(free.etcd.keys.empty());
}

TEST(FleetRelease, AHolderThatEndsBetweenTheReadAndTheRequestCountsAsFreed) {
  // The holder's claim ends, and a new holder takes the id, right after the
  // read: the request must not reach the new holder.
  Fixture f;
  f.etcd.hold("/t/workers/02", 7);
  int steps = 0;
  f.etcd.after_step = [&] {
    // The count ties this to the order of calls in release_worker: a call added or removed before
    // the request is written would move the handover, and the 2 would have to follow.
    if (++steps == 2) {
      f.etcd.drop_lease(7);
      f.etcd.hold("/t/workers/02", 8);
    }
  };
  // Success means that the claim first read has ended, not that the key is absent: worker 02 is
  // held again, now under lease 8, and that claim must be left alone.
  EXPECT_EQ(release_worker(f.etcd, f.clock, "/t", 2, "ops", Millis(3000)).result,
            ReleaseOutcome::Result::released);
  EXPECT_FALSE(f.etcd.value("/t/release/02"));
  EXPECT_TRUE(f.etcd.value("/t/workers/02"));
}

}  // namespace
}  // namespace tickmint::lease
