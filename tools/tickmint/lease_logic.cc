#include "lease_logic.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "command.h"
#include "lease_status.h"
#include "nuvgen/core/generator_options.h"

namespace tickmint::lease {
namespace {

constexpr Millis kShortestMargin{200};

std::string two_digits(int worker) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", worker);
  return text;
}

std::string milliseconds_text(Millis duration) { return std::to_string(duration.count()) + " ms"; }

std::optional<std::int64_t> parse_mark(const std::optional<std::string>& value, int worker) {
  if (!value) return std::nullopt;
  std::size_t used = 0;
  try {
    const long long mark = std::stoll(*value, &used);
    if (used == value->size()) return mark;
  } catch (const std::exception&) {
  }
  throw LeaseExit(kServerFailure, "the mark of worker id " + two_digits(worker) +
                                      " is not a number of milliseconds: " + *value);
}

void revoke_quietly(LeaseBackend& backend, std::int64_t lease, Millis budget = kCallBudget) {
  try {
    backend.revoke(lease, budget);
  } catch (const BackendError&) {
    // The lease expires after its TTL anyway.
  }
}

// Holds a granted lease through the claiming steps: renews it when due, and
// grants a fresh one if the server let it go while this process waited.
class PendingLease {
 public:
  PendingLease(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan)
      : backend_(backend), clock_(clock), plan_(plan) {
    grant();
  }

  // Renews the lease once a third of the TTL has passed since the last
  // time; grants a fresh one if the server let it go.
  void refresh_if_due() {
    const Millis start = clock_.monotonic();
    if (start - refreshed_at_ < plan_.timing().renew_every()) return;
    if (backend_.keep_alive(id_, kCallBudget)) {
      refreshed_at_ = start;
    } else {
      grant();
    }
  }

  // Renews the lease now. Once a key hangs on it, a lease the server let go
  // cannot be replaced: the key went with it.
  void refresh_holding_key() {
    const Millis start = clock_.monotonic();
    if (!backend_.keep_alive(id_, kCallBudget)) {
      throw BackendError(FailureKind::unreachable,
                         "the lease expired while claiming: etcd answered too slowly");
    }
    refreshed_at_ = start;
  }

  // Sleeps `duration`, renewing the lease on time meanwhile.
  void sleep_for(Millis duration) {
    const Millis until = clock_.monotonic() + duration;
    for (Millis now = clock_.monotonic(); now < until; now = clock_.monotonic()) {
      const Millis renew_at = refreshed_at_ + plan_.timing().renew_every();
      clock_.sleep_for(std::max(Millis(1), std::min(until, renew_at) - now));
      refresh_if_due();
    }
  }

  std::int64_t id() const { return id_; }
  Millis refreshed_at() const { return refreshed_at_; }

 private:
  void grant() {
    const Millis start = clock_.monotonic();
    id_ = backend_.grant(plan_.ttl_seconds, kCallBudget);
    refreshed_at_ = start;
  }

  LeaseBackend& backend_;
  LeaseClock& clock_;
  const LeasePlan& plan_;
  std::int64_t id_ = 0;
  Millis refreshed_at_{0};
};

struct Taken {
  int worker;
  CreateResult result;
};

// One pass over the range: the lowest id that this lease could create.
std::optional<Taken> try_each_free_id(LeaseBackend& backend, const LeasePlan& plan,
                                      PendingLease& lease) {
  std::set<std::string> held;
  for (auto& key : backend.keys_with_prefix(plan.prefix + "/workers/", kCallBudget)) {
    held.insert(std::move(key));
  }
  for (int worker = plan.first_worker; worker <= plan.last_worker; ++worker) {
    const std::string key = worker_key(plan.prefix, worker);
    if (held.count(key) != 0) continue;
    // Many claimants at once make for many lost races: keep the lease alive.
    lease.refresh_if_due();
    CreateResult result = backend.create_if_absent(key, plan.holder, lease.id(),
                                                   mark_key(plan.prefix, worker), kCallBudget);
    if (result.created) return Taken{worker, std::move(result)};
  }
  return std::nullopt;
}

Taken find_worker(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                  PendingLease& lease, Millis give_up_at) {
  for (;;) {
    if (auto taken = try_each_free_id(backend, plan, lease)) return std::move(*taken);
    if (!plan.wait) {
      throw LeaseExit(kNoFreeWorker, "every worker id in " + plan.range_text() + " under " +
                                         tickmint_cli::quoted(plan.prefix) +
                                         " is held (--wait waits for one)");
    }
    const Millis now = clock.monotonic();
    if (now >= give_up_at) {
      throw LeaseExit(kWaitTimedOut, "no worker id in " + plan.range_text() +
                                         " came free within --timeout " +
                                         milliseconds_text(plan.timeout));
    }
    lease.sleep_for(std::min(kPollInterval, give_up_at - now));
  }
}

// Waits until this clock has passed the previous holder's mark, or throws.
void pass_mark(LeaseClock& clock, const LeasePlan& plan, int worker,
               std::optional<std::int64_t> mark, PendingLease& lease) {
  const Millis give_up_at = clock.monotonic() + plan.max_skew;
  for (;;) {
    const GuardDecision decision = clock_guard(mark, clock.utc_ms(), plan.max_skew);
    if (decision.verdict == GuardDecision::Verdict::start) return;
    const Millis now = clock.monotonic();
    if (decision.verdict == GuardDecision::Verdict::give_up || now >= give_up_at) {
      throw LeaseExit(kClockSkew, "this clock is " + milliseconds_text(decision.wait) +
                                      " behind the mark of worker id " + two_digits(worker) +
                                      ", more than --max-skew " + milliseconds_text(plan.max_skew) +
                                      ": gave the id back");
    }
    lease.sleep_for(std::min(decision.wait, give_up_at - now));
  }
}

}  // namespace

Millis drift_budget() { return Millis(nuvgen::kDefaultMaxDriftTicks); }

Millis Timing::safety_margin() const { return std::max(kShortestMargin, ttl / 10); }

GuardDecision clock_guard(std::optional<std::int64_t> mark_ms, std::int64_t utc_now_ms,
                          Millis max_skew) {
  using Verdict = GuardDecision::Verdict;
  if (!mark_ms || utc_now_ms > *mark_ms) return {Verdict::start, Millis(0)};
  const Millis wait(*mark_ms - utc_now_ms + 1);
  return {wait > max_skew ? Verdict::give_up : Verdict::wait, wait};
}

std::string LeasePlan::range_text() const {
  return std::to_string(first_worker) + "-" + std::to_string(last_worker);
}

std::string worker_key(const std::string& prefix, int worker) {
  return prefix + "/workers/" + two_digits(worker);
}

std::string mark_key(const std::string& prefix, int worker) {
  return prefix + "/marks/" + two_digits(worker);
}

Keeper::Keeper(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan, Claim claim)
    : backend_(backend),
      clock_(clock),
      prefix_(plan.prefix),
      timing_(plan.timing()),
      claim_(claim),
      next_renewal_(claim.refreshed_at + timing_.renew_every()) {}

Keeper::Renewal Keeper::renew() {
  const Millis start = clock_.monotonic();
  const std::int64_t utc = clock_.utc_ms();
  const Millis left = fence_deadline() - start;
  if (left <= Millis::zero()) {
    // Too late to save the claim: COMMAND is being fenced, nothing to renew.
    next_renewal_ = Millis::max();
    if (last_error_.empty()) last_error_ = "the fencing deadline passed";
    return Renewal::failed;
  }
  try {
    if (!backend_.keep_alive(claim_.lease, std::min(timing_.renew_every(), left))) {
      last_error_ = "etcd no longer has the lease";
      return Renewal::lost;
    }
    // COMMAND runs at most one TTL past this renewal, and its ids may run
    // the drift budget ahead of its clock.
    const std::int64_t mark = utc + (timing_.ttl + drift_budget()).count();
    const Millis budget = std::max(Millis(1), fence_deadline() - clock_.monotonic());
    if (!backend_.put_if_created_at(worker_key(prefix_, claim_.worker), claim_.revision,
                                    mark_key(prefix_, claim_.worker), std::to_string(mark),
                                    std::min(timing_.renew_every(), budget))) {
      last_error_ = "the worker key now belongs to another lease";
      return Renewal::lost;
    }
  } catch (const BackendError& error) {
    last_error_ = error.what();
    last_failure_ = error.kind();
    next_renewal_ = clock_.monotonic() + kPollInterval;
    return Renewal::failed;
  }
  claim_.refreshed_at = start;
  next_renewal_ = start + timing_.renew_every();
  return Renewal::renewed;
}

void Keeper::release() {
  const std::int64_t mark = clock_.utc_ms() + drift_budget().count();
  backend_.put_if_created_at(worker_key(prefix_, claim_.worker), claim_.revision,
                             mark_key(prefix_, claim_.worker), std::to_string(mark), kCallBudget);
  backend_.revoke(claim_.lease, kCallBudget);
}

void Keeper::abandon() { revoke_quietly(backend_, claim_.lease, timing_.renew_every()); }

namespace {

// One attempt at a claim, giving up waiting for a free id at `give_up_at`.
Keeper claim_once(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                  Millis give_up_at) {
  PendingLease lease(backend, clock, plan);
  try {
    const Taken taken = find_worker(backend, clock, plan, lease, give_up_at);
    pass_mark(clock, plan, taken.worker, parse_mark(taken.result.also_read, taken.worker), lease);
    // The first renewal writes this holder's mark. Like every later one it
    // may be retried until the fencing deadline.
    lease.refresh_holding_key();
    Keeper keeper(backend, clock, plan,
                  Claim{taken.worker, lease.id(), taken.result.revision, lease.refreshed_at()});
    for (;;) {
      switch (keeper.renew()) {
        case Keeper::Renewal::renewed:
          return keeper;
        case Keeper::Renewal::lost:
          throw LeaseExit(kLostBeforeStart, "lost worker id " + two_digits(taken.worker) +
                                                " before COMMAND started: " + keeper.last_error());
        case Keeper::Renewal::failed:
          break;
      }
      const Millis now = clock.monotonic();
      if (now >= keeper.fence_deadline()) {
        throw BackendError(keeper.last_failure(), keeper.last_error());
      }
      clock.sleep_for(std::max(Millis(1), keeper.next_renewal() - now));
    }
  } catch (...) {
    revoke_quietly(backend, lease.id());
    throw;
  }
}

}  // namespace

Keeper claim_worker(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan) {
  const Millis give_up_at = clock.monotonic() + plan.timeout;
  Millis pause = kFirstRetry;
  std::optional<Millis> noticed_at;
  for (;;) {
    try {
      return claim_once(backend, clock, plan, give_up_at);
    } catch (const BackendError& error) {
      // Refused credentials or certificates will not mend by waiting.
      if (!plan.wait || error.kind() != FailureKind::unreachable) throw;
      const Millis now = clock.monotonic();
      if (now >= give_up_at) {
        throw BackendError(error.kind(), std::string(error.what()) + " (tried for --timeout " +
                                             milliseconds_text(plan.timeout) + ")");
      }
      if (plan.notice && (!noticed_at || now - *noticed_at >= kNoticeEvery)) {
        plan.notice(std::string(error.what()) + "; trying every endpoint again until --timeout " +
                    milliseconds_text(plan.timeout) + " has passed");
        noticed_at = now;
      }
      clock.sleep_for(std::min(pause, give_up_at - now));
      pause = std::min(pause * 2, kLongestRetry);
    }
  }
}

}  // namespace tickmint::lease
