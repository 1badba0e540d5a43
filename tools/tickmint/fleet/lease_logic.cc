#include "lease_logic.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "command.h"
#include "lease_status.h"
#include "nuvgen/core/generator_options.h"

namespace tickmint::lease {
namespace {

constexpr Millis kShortestMargin{200};
// A renewal with at least twice this long to its fencing deadline tries
// with half of that time first, a shorter one with two thirds of it: a try
// that fails is then reported while there is still time for another. The
// endpoint that answered last gets most of each try (etcd_client.h).
constexpr Millis kShortestHalf{1000};
// A try shorter than this would hardly reach etcd: the last one takes all
// the time left.
constexpr Millis kShortestTry{250};
// A claim whose key went before COMMAND started is made again at once, up
// to this many times in a row.
constexpr int kMostLostClaims = 5;

// The claim's key went before COMMAND started: its lease expired while the
// claimant waited, or another lease holds the key now. Nothing ran under
// the id, so claiming again is safe; `give_up` is what to throw once
// claims have been lost kMostLostClaims times in a row.
struct ClaimLost {
  std::exception_ptr give_up;
};

// The first renewal of a claim did not succeed before its fencing
// deadline: etcd answers, but too slowly for the TTL. The claimant gives
// the id back and waits before it claims again, so that claimants on a
// better link take the id meanwhile.
class FirstRenewalFailed : public BackendError {
 public:
  using BackendError::BackendError;
};

std::string milliseconds_text(Millis duration) { return std::to_string(duration.count()) + " ms"; }

std::optional<std::int64_t> parse_mark(const std::optional<std::string>& value, int worker) {
  if (!value) return std::nullopt;
  if (const auto mark = read_mark(*value)) return mark;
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
  PendingLease(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan, Millis give_up_at)
      : backend_(backend), clock_(clock), plan_(plan), give_up_at_(give_up_at) {
    grant();
  }

  // Renews the lease once a third of the TTL has passed since the last
  // time; grants a fresh one if the server let it go. Once a key hangs on
  // it, a lease the server let go took the key along: the claim is lost.
  void refresh_if_due() {
    const Millis start = clock_.monotonic();
    if (start - refreshed_at_ < plan_.timing().renew_every()) return;
    if (backend_.keep_alive(id_, budget())) {
      refreshed_at_ = start;
    } else if (worker_ >= 0) {
      throw ClaimLost{std::make_exception_ptr(
          LeaseExit(kLostBeforeStart, "lost worker id " + two_digits(worker_) +
                                          " before COMMAND started: etcd let its lease go while "
                                          "it waited for the previous holder's mark"))};
    } else {
      grant();
    }
  }

  // A fresh lease in place of one that the server let go.
  void replace() { grant(); }
  // Once a key is taken, --timeout no longer applies: the wait for the
  // previous holder's mark has --max-skew for its bound.
  void key_taken(int worker) {
    give_up_at_ = Millis::max();
    worker_ = worker;
  }

  // The budget of a call while looking for an id: with --wait it never
  // runs past --timeout, which bounds the whole wait, however slowly etcd
  // answers. Throws BackendError (unreachable) once that time has come.
  Millis budget() const {
    if (!plan_.wait) return kCallBudget;
    const Millis left = give_up_at_ - clock_.monotonic();
    if (left <= Millis::zero()) {
      throw BackendError(FailureKind::unreachable, "etcd did not answer within --timeout " +
                                                       milliseconds_text(plan_.timeout));
    }
    return std::min(kCallBudget, left);
  }

  // Renews the lease now. Once a key hangs on it, a lease the server let go
  // cannot be replaced: the key went with it.
  void refresh_holding_key() {
    const Millis start = clock_.monotonic();
    if (!backend_.keep_alive(id_, kCallBudget)) {
      throw ClaimLost{std::make_exception_ptr(BackendError(
          FailureKind::unreachable, "the lease expired while claiming: etcd answered too slowly"))};
    }
    refreshed_at_ = start;
  }

  // Sleeps `duration`, renewing the lease on time meanwhile.
  void sleep_for(Millis duration) {
    const Millis until = clock_.monotonic() + duration;
    for (Millis now = clock_.monotonic(); now < until; now = clock_.monotonic()) {
      const Millis renew_at = refreshed_at_ + plan_.timing().renew_every();
      clock_.sleep_for(std::max(Millis(1), std::min(until, renew_at) - now));
      // A renewal due just as the sleep ends is left to the caller's next
      // step, which may be to give up.
      if (clock_.monotonic() < until) refresh_if_due();
    }
  }

  std::int64_t id() const { return id_; }
  Millis refreshed_at() const { return refreshed_at_; }

 private:
  // The first answer of etcd also tells whether the clocks agree, before
  // any id is taken.
  void grant() {
    const Millis start = clock_.monotonic();
    const std::int64_t sent_utc = clock_.utc_ms();
    id_ = backend_.grant(plan_.ttl_seconds, budget());
    refreshed_at_ = start;
    if (const auto problem = clock_skew_problem(backend_.last_reply_date_ms(), sent_utc,
                                                clock_.utc_ms(), plan_.max_skew)) {
      revoke_quietly(backend_, id_);
      throw LeaseExit(kClockSkew, *problem + ": claimed no worker id");
    }
  }

  LeaseBackend& backend_;
  LeaseClock& clock_;
  const LeasePlan& plan_;
  Millis give_up_at_;
  int worker_ = -1;  // the worker key that hangs on the lease, once taken
  std::int64_t id_ = 0;
  Millis refreshed_at_{0};
};

struct Taken {
  int worker;
  CreateResult result;
};

struct Pass {
  std::optional<Taken> taken;
  bool lost_race = false;
};

// The place among the free ids where pass `pass` of a search that starts at
// `offset` tries: `offset` itself on the first pass, then a place mixed
// from both (splitmix64), so that claimants who lost a race for one id do
// not meet again at the next.
std::uint64_t search_place(int offset, int pass) {
  const auto start = static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset));
  if (pass == 0) return start;
  std::uint64_t mixed = start * 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(pass);
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
  return mixed ^ (mixed >> 31);
}

// The ids of the plan's range that no key under P/workers/ holds, in order,
// from one read of the held keys.
std::vector<int> free_ids(LeaseBackend& backend, const LeasePlan& plan, PendingLease& lease) {
  std::set<std::string> held;
  for (auto& key : backend.keys_with_prefix(workers_folder(plan.prefix), lease.budget())) {
    held.insert(std::move(key));
  }
  std::vector<int> free;
  for (int worker = plan.first_worker; worker <= plan.last_worker; ++worker) {
    if (held.count(worker_key(plan.prefix, worker)) == 0) free.push_back(worker);
  }
  return free;
}

// How many of the free ids of one read a claimant tries before it reads
// again. A lost race means the read is out of date, but at the start of a
// burst most of what it shows is still free; with 1024 ids a read of the
// held ones costs about three failed transactions (11 and 3.5 ms here).
constexpr int kTriesPerRead = 3;

// One pass: a read of the held ids, then tries at up to kTriesPerRead of
// the free ones, each at a place among them drawn afresh. Every id of the
// range is as likely to be tried first, whatever the pattern of held ids
// around it, so claimants that read the same ids seldom pick the same one,
// and those that lost a race to each other part ways at the next try.
Pass try_a_free_id(LeaseBackend& backend, const LeasePlan& plan, PendingLease& lease, int pass) {
  std::vector<int> free = free_ids(backend, plan, lease);
  if (free.empty()) return {};
  for (int attempt = 0; attempt < kTriesPerRead && !free.empty(); ++attempt) {
    const std::size_t place =
        search_place(plan.search_offset, pass * kTriesPerRead + attempt) % free.size();
    const int worker = free[place];
    // Many claimants at once make for many lost races: keep the lease alive.
    lease.refresh_if_due();
    CreateResult result =
        backend.create_if_absent(worker_key(plan.prefix, worker), plan.holder, lease.id(),
                                 mark_key(plan.prefix, worker), lease.budget());
    if (result.created) return {Taken{worker, std::move(result)}};
    // The lease expired between its last renewal and this transaction (an
    // etcd that stalled longer than the TTL): claim again under a fresh one.
    if (result.lease_gone) {
      lease.replace();
      return {std::nullopt, true};
    }
    free.erase(free.begin() + static_cast<std::ptrdiff_t>(place));
  }
  return {std::nullopt, true};
}

// The refusal of a layout other than the one the prefix's ids are drawn in.
[[noreturn]] void refuse_layout(const LeasePlan& plan, const std::string& theirs) {
  throw LeaseExit(kUsage, "this wrapper's layout " + layout_text(plan.layout) + " differs from " +
                              theirs + " under " + tickmint_cli::quoted(plan.prefix) +
                              ": all wrappers under one prefix use one layout");
}

void compare_layout(const LeasePlan& plan, const std::string& stored) {
  const std::optional<IdLayout> theirs = read_layout(stored);
  if (!theirs) {
    throw LeaseExit(kServerFailure, "the layout under " +
                                        tickmint_cli::quoted(layout_key(plan.prefix)) +
                                        " is not W+S: " + tickmint_cli::quoted(stored));
  }
  if (*theirs != plan.layout) {
    refuse_layout(plan, layout_text(*theirs) + ", the layout of the ids (" +
                            tickmint_cli::quoted(layout_key(plan.prefix)) + ")");
  }
}

// Every holder under a prefix draws ids of one layout. The first claim
// writes it under P/layout, in a transaction that creates the key only if
// it is absent; every later claim, and a claimant that lost that race,
// compares with what is there. Ids held under a prefix without the key
// were claimed by wrappers that keep no layout, all of which draw 6+6.
// A claimant of this kind writes the key before its worker key, so a
// worker key seen while the key is absent is such a wrapper's only if the
// key is still absent when read again after it.
void agree_on_layout(LeaseBackend& backend, const LeasePlan& plan, PendingLease& lease) {
  const std::string key = layout_key(plan.prefix);
  if (const auto stored = backend.read(key, lease.budget()))
    return compare_layout(plan, stored->value);
  if (plan.layout != IdLayout{} &&
      !backend.keys_with_prefix(workers_folder(plan.prefix), lease.budget()).empty()) {
    if (const auto stored = backend.read(key, lease.budget())) {
      return compare_layout(plan, stored->value);
    }
    refuse_layout(plan, layout_text(IdLayout{}) + ", the layout of the ids held by wrappers that " +
                            "record none");
  }
  if (backend.create_if_absent(key, layout_text(plan.layout), 0, key, lease.budget()).created) {
    return;
  }
  const auto stored = backend.read(key, lease.budget());
  if (!stored) {
    throw LeaseExit(kServerFailure, tickmint_cli::quoted(key) +
                                        " was there and then gone: someone deletes it by hand");
  }
  compare_layout(plan, stored->value);
}

Taken find_worker(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                  PendingLease& lease, Millis give_up_at) {
  for (int passes = 0;; ++passes) {
    Pass pass = try_a_free_id(backend, plan, lease, passes);
    if (pass.taken) return std::move(*pass.taken);
    if (pass.lost_race) continue;
    const bool one_id = plan.first_worker == plan.last_worker;
    if (!plan.wait) {
      const std::string prefix = tickmint_cli::quoted(plan.prefix);
      throw LeaseExit(kNoFreeWorker, one_id
                                         ? "worker id " + two_digits(plan.first_worker) +
                                               " under " + prefix + " is held (--wait waits for it)"
                                         : "every worker id in " + plan.range_text() + " under " +
                                               prefix + " is held (--wait waits for one)");
    }
    const auto give_up_if_due = [&] {
      if (clock.monotonic() < give_up_at) return;
      throw LeaseExit(kWaitTimedOut, (one_id ? "worker id " + two_digits(plan.first_worker)
                                             : "every worker id in " + plan.range_text()) +
                                         " under " + tickmint_cli::quoted(plan.prefix) +
                                         " was still held after --timeout " +
                                         milliseconds_text(plan.timeout));
    };
    give_up_if_due();
    lease.sleep_for(std::min(kPollInterval, give_up_at - clock.monotonic()));
    // The last look was at most one poll ago: no call may run past --timeout.
    give_up_if_due();
  }
}

// Who wrote the mark of `worker`, as far as the store says.
// A writer's record names the mark it came with: a holder that writes
// marks but no record (an older wrapper) leaves a record that no longer
// matches, and is not taken for the writer.
std::string mark_writer(LeaseBackend& backend, const std::string& prefix, int worker,
                        std::int64_t mark) {
  const std::string unknown = "a holder that did not say who it was";
  try {
    const auto record = backend.read(marked_by_key(prefix, worker), kCallBudget);
    if (!record) return unknown;
    return mark_writer_text(record->value, mark).value_or(unknown);
  } catch (const BackendError&) {
    return "a holder that etcd could not name now";
  }
}

// Waits until this clock has passed the previous holder's mark, or throws.
// Returns how long it waited.
Millis pass_mark(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan, int worker,
                 std::optional<std::int64_t> mark, PendingLease& lease) {
  const Millis began = clock.monotonic();
  const Millis give_up_at = began + longest_mark_wait(plan.max_skew);
  for (;;) {
    const std::int64_t utc = clock.utc_ms();
    const GuardDecision decision = clock_guard(mark, utc, plan.max_skew);
    if (decision.verdict == GuardDecision::Verdict::start) return clock.monotonic() - began;
    const Millis now = clock.monotonic();
    if (decision.verdict == GuardDecision::Verdict::give_up || now >= give_up_at) {
      // Say what was seen, not whose clock is wrong: the writer's clock may
      // have run ahead, or this one behind, or someone freed the id by hand.
      throw LeaseExit(kClockSkew,
                      "the mark of worker id " + two_digits(worker) + " is " + utc_text(*mark) +
                          ", written by " + mark_writer(backend, plan.prefix, worker, *mark) +
                          "; this clock reads " + utc_text(utc) + ", " +
                          milliseconds_text(decision.wait) + " before it, more than --max-skew " +
                          milliseconds_text(plan.max_skew) + " and the drift budget allow (" +
                          milliseconds_text(longest_mark_wait(plan.max_skew)) +
                          "): gave the id back");
    }
    lease.sleep_for(std::min(decision.wait, give_up_at - now));
  }
}

}  // namespace

Millis drift_budget() { return Millis(nuvgen::kDefaultMaxDriftTicks); }

Millis Timing::safety_margin() const { return std::max(kShortestMargin, ttl / 10); }

Millis longest_mark_wait(Millis max_skew) { return max_skew + kDateResolution + drift_budget(); }

GuardDecision clock_guard(std::optional<std::int64_t> mark_ms, std::int64_t utc_now_ms,
                          Millis max_skew) {
  using Verdict = GuardDecision::Verdict;
  if (!mark_ms || utc_now_ms > *mark_ms) return {Verdict::start, Millis(0)};
  const Millis wait(*mark_ms - utc_now_ms + 1);
  return {wait > longest_mark_wait(max_skew) ? Verdict::give_up : Verdict::wait, wait};
}

std::string LeasePlan::range_text() const {
  return std::to_string(first_worker) + "-" + std::to_string(last_worker);
}

std::optional<std::string> clock_skew_problem(std::optional<std::int64_t> server_date_ms,
                                              std::int64_t sent_utc_ms,
                                              std::int64_t received_utc_ms, Millis max_skew) {
  if (!server_date_ms) return std::nullopt;
  // The server's clock read [date, date + 999] while this one read
  // [sent, received]: the difference lies between these two bounds.
  const std::int64_t ahead_at_least = sent_utc_ms - (*server_date_ms + 999);
  const std::int64_t behind_at_least = *server_date_ms - received_utc_ms;
  const std::int64_t allowed = max_skew.count();
  if (ahead_at_least <= allowed && behind_at_least <= allowed) return std::nullopt;
  const bool ahead = ahead_at_least > allowed;
  return "this clock is at least " +
         milliseconds_text(Millis(ahead ? ahead_at_least : behind_at_least)) +
         (ahead ? " ahead of" : " behind") + " etcd's (a reply dated " + utc_text(*server_date_ms) +
         " came at " + utc_text(received_utc_ms) + " here), more than --max-skew " +
         milliseconds_text(max_skew);
}

ClaimRenewer::ClaimRenewer(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                           Claim claim)
    : backend_(backend),
      clock_(clock),
      prefix_(plan.prefix),
      holder_(plan.holder),
      max_skew_(plan.max_skew),
      timing_(plan.timing()),
      claim_(claim),
      next_renewal_(claim.refreshed_at + timing_.renew_every()),
      utc_ahead_of_monotonic_(clock.utc_ms() - clock.monotonic().count()) {}

std::int64_t ClaimRenewer::latest_utc() {
  const Millis now = clock_.monotonic();
  utc_ahead_of_monotonic_ = std::max(utc_ahead_of_monotonic_, clock_.utc_ms() - now.count());
  return utc_ahead_of_monotonic_ + now.count();
}

ClaimRenewer::Renewal ClaimRenewer::renew() {
  const Millis start = clock_.monotonic();
  const std::int64_t utc = clock_.utc_ms();
  // Read with the renewal's start, from which the deadlines count.
  const std::int64_t latest = latest_utc();
  const Millis left = fence_deadline() - start;
  if (left <= Millis::zero()) {
    // Too late to save the claim: COMMAND is being fenced, nothing to renew.
    next_renewal_ = Millis::max();
    if (last_error_.empty()) last_error_ = "the fencing deadline passed";
    return Renewal::failed;
  }
  GuardedWrite written;
  try {
    if (!backend_.keep_alive(claim_.lease, first_try(left))) {
      last_error_ = "etcd no longer has the lease";
      return Renewal::lost;
    }
    if (!clocks_agree(utc)) return Renewal::skewed;
    // COMMAND runs at most one TTL past this renewal, and its ids may run
    // the drift budget ahead of its clock.
    const std::int64_t mark = latest + (timing_.ttl + drift_budget()).count();
    const Millis budget = std::max(Millis(1), fence_deadline() - clock_.monotonic());
    written = backend_.write_if_created_at(
        worker_key(prefix_, claim_.worker), claim_.revision,
        {{mark_key(prefix_, claim_.worker), mark_value(mark)},
         {marked_by_key(prefix_, claim_.worker), marked_by_value(mark, holder_)}},
        0, release_key(prefix_, claim_.worker), std::min(timing_.renew_every(), budget));
    if (!written.succeeded) {
      last_error_ = "the worker key now belongs to another lease";
      return Renewal::lost;
    }
    last_mark_ = mark;
  } catch (const BackendError& error) {
    last_error_ = error.what();
    last_failure_ = error.kind();
    last_latency_ = clock_.monotonic() - start;
    ++failed_renewals_;
    // Tried again at once, but never sooner than a poll after this try
    // began: an etcd that refuses at once is not asked in a tight loop.
    next_renewal_ = std::max(clock_.monotonic(), start + kPollInterval);
    return Renewal::failed;
  }
  claim_.refreshed_at = start;
  last_latency_ = clock_.monotonic() - start;
  next_renewal_ = start + timing_.renew_every();
  if (written.also_read) {
    release_request_ = *written.also_read;
    return Renewal::release_requested;
  }
  return Renewal::renewed;
}

Millis ClaimRenewer::first_try(Millis left) const {
  Millis budget = left >= 2 * kShortestHalf ? left / 2 : left * 2 / 3;
  if (budget < kShortestTry) budget = left;
  return std::min(timing_.renew_every(), budget);
}

bool ClaimRenewer::clocks_agree(std::int64_t sent_utc) {
  const auto problem =
      clock_skew_problem(backend_.last_reply_date_ms(), sent_utc, clock_.utc_ms(), max_skew_);
  if (problem) last_error_ = *problem;
  return !problem;
}

void ClaimRenewer::release(bool clock_trusted) {
  std::int64_t mark = latest_utc() + drift_budget().count();
  if (!clock_trusted) mark = std::max(mark, last_mark_);
  backend_.write_if_created_at(
      worker_key(prefix_, claim_.worker), claim_.revision,
      {{mark_key(prefix_, claim_.worker), mark_value(mark)},
       {marked_by_key(prefix_, claim_.worker), marked_by_value(mark, holder_)}},
      0, "", kCallBudget);
  backend_.revoke(claim_.lease, kCallBudget);
}

void ClaimRenewer::abandon() { revoke_quietly(backend_, claim_.lease, timing_.renew_every()); }

namespace {

// One attempt at a claim, giving up waiting for a free id at `give_up_at`.
ClaimRenewer claim_once(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                        Millis give_up_at) {
  PendingLease lease(backend, clock, plan, give_up_at);
  try {
    agree_on_layout(backend, plan, lease);
    const Taken taken = find_worker(backend, clock, plan, lease, give_up_at);
    lease.key_taken(taken.worker);
    const Millis waited = pass_mark(backend, clock, plan, taken.worker,
                                    parse_mark(taken.result.also_read, taken.worker), lease);
    // The first renewal writes this holder's mark. Like every later one it
    // may be retried until the fencing deadline.
    lease.refresh_holding_key();
    ClaimRenewer renewer(
        backend, clock, plan,
        Claim{taken.worker, lease.id(), taken.result.revision, lease.refreshed_at(), waited});
    for (;;) {
      switch (renewer.renew()) {
        case ClaimRenewer::Renewal::renewed:
          return renewer;
        case ClaimRenewer::Renewal::lost:
          throw ClaimLost{std::make_exception_ptr(
              LeaseExit(kLostBeforeStart, "lost worker id " + two_digits(taken.worker) +
                                              " before COMMAND started: " + renewer.last_error()))};
        case ClaimRenewer::Renewal::skewed:
          throw LeaseExit(kClockSkew, renewer.last_error() + ": gave worker id " +
                                          two_digits(taken.worker) + " back");
        case ClaimRenewer::Renewal::release_requested:
          // Nothing ran under the id yet: the mark just written stands.
          throw LeaseExit(kLostBeforeStart, "worker id " + two_digits(taken.worker) +
                                                " was released on request before COMMAND started");
        case ClaimRenewer::Renewal::failed:
          break;
      }
      const Millis now = clock.monotonic();
      if (now >= renewer.fence_deadline()) {
        if (renewer.last_failure() != FailureKind::unreachable) {
          throw BackendError(renewer.last_failure(), renewer.last_error());
        }
        throw FirstRenewalFailed(
            FailureKind::unreachable,
            "the first renewal of worker id " + two_digits(taken.worker) +
                " did not succeed within the " + milliseconds_text(plan.timing().fence_after()) +
                " that --ttl " + std::to_string(plan.ttl_seconds) + "s and --grace " +
                milliseconds_text(plan.grace) + " leave it (" + renewer.last_error() +
                "); gave the id back: etcd answers too slowly for this TTL, a longer --ttl "
                "(docs/fleet.md gives the round trip each one survives) or a faster link to "
                "etcd mends it");
      }
      clock.sleep_for(std::max(Millis(1), renewer.next_renewal() - now));
    }
  } catch (...) {
    revoke_quietly(backend, lease.id());
    throw;
  }
}

}  // namespace

ClaimRenewer claim_worker(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan) {
  const Millis give_up_at = clock.monotonic() + plan.timeout;
  Millis pause = kFirstRetry;
  std::optional<Millis> noticed_at;
  int lost_in_a_row = 0;
  for (;;) {
    try {
      return claim_once(backend, clock, plan, give_up_at);
    } catch (const ClaimLost& lost) {
      if (++lost_in_a_row >= kMostLostClaims) std::rethrow_exception(lost.give_up);
      try {
        std::rethrow_exception(lost.give_up);
      } catch (const std::exception& error) {
        if (plan.notice) plan.notice(std::string(error.what()) + "; claiming again");
      }
    } catch (const BackendError& error) {
      // Refused credentials or certificates will not mend by waiting.
      if (!plan.wait || error.kind() != FailureKind::unreachable) throw;
      const auto give_up_if_due = [&] {
        if (clock.monotonic() < give_up_at) return;
        throw BackendError(error.kind(), std::string(error.what()) + " (tried for --timeout " +
                                             milliseconds_text(plan.timeout) + ")");
      };
      give_up_if_due();
      const Millis now = clock.monotonic();
      const bool too_slow = dynamic_cast<const FirstRenewalFailed*>(&error) != nullptr;
      // A claim that could not renew held the id from claimants that can:
      // the next waits two TTLs at least, and each says so.
      if (too_slow) pause = std::max(pause, 2 * plan.timing().ttl);
      if (plan.notice && (too_slow || !noticed_at || now - *noticed_at >= kNoticeEvery)) {
        plan.notice(std::string(error.what()) + "; trying every endpoint again until --timeout " +
                    milliseconds_text(plan.timeout) + " has passed");
        noticed_at = now;
      }
      clock.sleep_for(std::min(pause, give_up_at - now));
      give_up_if_due();
      pause = std::min(pause * 2, kLongestRetry);
    }
  }
}

}  // namespace tickmint::lease
