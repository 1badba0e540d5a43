// The lease logic of `tickmint lease`: claiming a worker id, keeping the
// claim alive, the fencing deadline and the clock guard. It talks to etcd
// only through LeaseBackend and reads time only through LeaseClock, so the
// whole of it runs in tests on a fake store and a scripted clock. The keys
// and their values are those of lease_store.h.
//
// Why ids stay unique: etcd's transaction lets one claimant create
// P/workers/NN; the holder's COMMAND is stopped before its lease can expire
// on the server (fencing), so the key frees only once COMMAND is gone; and a
// new holder starts only once its own clock has passed the previous holder's
// mark (clock guard), so its ids begin above every id issued before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lease_backend.h"
#include "lease_clock.h"
#include "lease_store.h"

namespace tickmint::lease {

// How far ahead of its clock the library may issue ids.
Millis drift_budget();

// The shortest TTL: renewing every third of it must leave room for a retry.
inline constexpr std::int64_t kMinTtlSeconds = 2;
// No leader election is shorter than etcd's default election timeout: a
// holder must survive a stall this long at least.
inline constexpr Millis kShortestElection{1000};
// The budget of each etcd call while claiming (with --wait, never past
// --timeout) and releasing.
inline constexpr Millis kCallBudget{5000};
// How often a waiting claimant looks for a free id, and the pause before a
// failed renewal is tried again.
inline constexpr Millis kPollInterval{200};
// While etcd cannot be reached, a waiting claimant tries again after a pause
// that doubles from the first to the longest, and says so on standard error
// at the first failure and then every kNoticeEvery.
inline constexpr Millis kFirstRetry{200};
inline constexpr Millis kLongestRetry{5000};
inline constexpr Millis kNoticeEvery{10000};

// When to renew and when to stop COMMAND, from the TTL and the grace.
struct Timing {
  Millis ttl;
  Millis grace;

  Millis renew_every() const { return ttl / 3; }
  // Time kept in hand for a slow kill and for clocks that run at slightly
  // different rates on the server and here.
  Millis safety_margin() const;
  // From the start of the last successful renewal to the SIGTERM; SIGKILL
  // follows `grace` later, still `safety_margin` before the lease can expire.
  Millis fence_after() const { return ttl - grace - safety_margin(); }
  // False when the grace leaves no time to retry a failed renewal.
  bool leaves_room_to_renew() const { return fence_after() > renew_every(); }
  // The longest etcd stall that a holder always survives: one that begins
  // just when a renewal is due and lasts until the SIGTERM.
  Millis longest_stall() const { return fence_after() - renew_every(); }
};

// The Date header of etcd's replies has whole seconds, so the clock check
// lets a clock run up to this much more than --max-skew ahead of etcd's.
inline constexpr Millis kDateResolution{1000};

// The longest a new holder waits for the previous holder's mark: a holder
// whose clock passed the check ran up to `max_skew` + kDateResolution ahead
// of etcd's, and its release mark lies the drift budget beyond its clock.
// A mark further ahead than that was not written by such a holder.
Millis longest_mark_wait(Millis max_skew);

// What a new holder does, given the previous holder's mark.
struct GuardDecision {
  enum class Verdict { start, wait, give_up };
  Verdict verdict;
  Millis wait;  // how long until this clock passes the mark
};
GuardDecision clock_guard(std::optional<std::int64_t> mark_ms, std::int64_t utc_now_ms,
                          Millis max_skew);

struct LeasePlan {
  std::string prefix = "/tickmint";
  int first_worker = 0;
  int last_worker = 63;
  std::int64_t ttl_seconds = 10;
  Millis grace{1000};
  bool wait = false;
  Millis timeout{60000};
  Millis max_skew{5000};
  std::string holder;  // the value written under the worker key
  // Gets a line for standard error while the claimant waits for etcd.
  std::function<void(const std::string&)> notice;
  // The bit layout of the ids COMMAND draws; every wrapper under the
  // prefix must have the same (P/layout). The range lies within
  // 0..layout.highest_worker().
  IdLayout layout;
  // Which of the free ids the search tries first: the one at this place
  // among them, in id order (taken modulo their number). Claimants that
  // start at different places seldom race for the same id; after a lost
  // race the next try is at a place drawn from this one.
  int search_offset = 0;

  Timing timing() const { return {std::chrono::seconds(ttl_seconds), grace}; }
  std::string range_text() const;
};

// Compares this clock with the server's, given a reply dated `server_date_ms`
// (whole seconds, so the server's clock read anything from that to 999 ms
// later) that arrived between `sent_utc_ms` and `received_utc_ms` on this
// clock. A message when the clocks differ by more than `max_skew` for
// certain; nothing when they may not.
std::optional<std::string> clock_skew_problem(std::optional<std::int64_t> server_date_ms,
                                              std::int64_t sent_utc_ms,
                                              std::int64_t received_utc_ms, Millis max_skew);

// A claimed worker id.
struct Claim {
  int worker = -1;
  std::int64_t lease = 0;
  std::int64_t revision = 0;  // create revision of the worker key
  Millis refreshed_at{0};     // monotonic start of the last successful grant or renewal
  Millis mark_wait{0};        // how long the claimant waited for the previous mark
};

// Keeps one claim alive and says when to stop COMMAND. (The keeper is
// another thing: the process that holds COMMAND's tree, subreaper.h.)
class ClaimRenewer {
 public:
  // `skewed`: this clock and etcd's differ by more than --max-skew;
  // `release_requested`: renewed, and an operator asked for the id back.
  enum class Renewal { renewed, failed, lost, skewed, release_requested };

  ClaimRenewer(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan, Claim claim);

  // One renewal now: renews the lease, then writes the mark that covers
  // every id COMMAND can issue before it would be fenced. `lost` when the
  // lease or the key is gone; `failed` when etcd did not answer in time,
  // the renewal then due again at once (a poll after this try began at the
  // soonest). A try with two seconds or more to the fencing deadline takes
  // half of that time, a try with less two thirds, so that one that fails
  // is reported and tried again while there is time; no try runs past the
  // deadline.
  // The mark is not written when the clocks are found `skewed`.
  Renewal renew();
  // Gives the id back after COMMAND has ended: a mark at this clock plus the
  // drift budget, then the lease revoked. Throws BackendError.
  // With `clock_trusted` false (the clock check failed), the mark never
  // goes below the last renewal's: the ids already issued may lie above
  // what this clock reads now.
  void release(bool clock_trusted = true);
  // Revokes the lease within a third of the TTL, ignoring failures (it
  // expires anyway).
  void abandon();

  Millis next_renewal() const { return next_renewal_; }
  // When COMMAND gets SIGTERM, and when SIGKILL.
  Millis fence_deadline() const { return claim_.refreshed_at + timing_.fence_after(); }
  Millis kill_deadline() const { return fence_deadline() + timing_.grace; }
  // The earliest moment the server may expire the lease.
  Millis earliest_expiry() const { return claim_.refreshed_at + timing_.ttl; }
  const Claim& claim() const { return claim_; }
  const std::string& last_error() const { return last_error_; }
  FailureKind last_failure() const { return last_failure_; }
  // How long the last renewal took, how many renewals have failed in all,
  // and the release request that the last renewal found.
  Millis last_latency() const { return last_latency_; }
  int failed_renewals() const { return failed_renewals_; }
  const std::string& release_request() const { return release_request_; }

 private:
  // The latest UTC time this machine's clock can have shown: the largest
  // reading so far, carried forward on the monotonic clock. A clock that
  // stepped back reads less, but COMMAND's ids may already carry ticks of
  // the time it read before the step; a mark starts from this instead.
  std::int64_t latest_utc();
  // The budget of a renewal's try, `left` before the fencing deadline.
  Millis first_try(Millis left) const;
  // The clock check after a renewal that etcd answered.
  bool clocks_agree(std::int64_t sent_utc);

  LeaseBackend& backend_;
  LeaseClock& clock_;
  std::string prefix_;
  std::string holder_;
  Millis max_skew_;
  Timing timing_;
  Claim claim_;
  Millis next_renewal_;
  std::string last_error_;
  FailureKind last_failure_ = FailureKind::unreachable;
  Millis last_latency_{0};
  int failed_renewals_ = 0;
  std::int64_t last_mark_ = 0;
  std::int64_t utc_ahead_of_monotonic_;  // the largest UTC minus monotonic reading
  std::string release_request_;
};

// Checks the plan's layout against the prefix's (writing it there on the
// first claim), claims a free worker id of the plan's range (one read of the
// held ids, then a try at the free one at `search_offset`), waits for one
// with `plan.wait`, applies the clock guard and makes the first renewal,
// which writes this holder's mark. With `plan.wait` it also waits, up to
// `plan.timeout` in all, for an etcd that cannot be reached. A claim whose
// key goes before COMMAND starts (its lease let go while it waited for the
// previous holder's mark) is made again, up to five times in a row; after a
// first renewal that could not succeed in time (a link too slow for the
// TTL) it waits two TTLs before it claims again, so that claimants on a
// better link take the id meanwhile. Throws LeaseExit (status and message)
// when it gives up, and BackendError when etcd fails; either way no id is
// held.
ClaimRenewer claim_worker(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan);

}  // namespace tickmint::lease
