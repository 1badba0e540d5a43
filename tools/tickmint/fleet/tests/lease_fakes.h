// A scripted clock and an in-memory etcd for the lease logic's tests.
//
// FakeClock moves only when told to or when the code under test sleeps.
// FakeBackend keeps keys, leases and revisions as etcd does for the calls
// that the lease logic makes, can take time per call (advancing the clock)
// and can be told to fail calls.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lease_backend.h"
#include "lease_clock.h"

namespace tickmint::lease::testing {

class FakeClock final : public LeaseClock {
 public:
  explicit FakeClock(std::int64_t utc_ms) : utc_(utc_ms) {}
  Millis monotonic() override { return mono_; }
  std::int64_t utc_ms() override { return utc_; }
  void sleep_for(Millis duration) override {
    sleeps.push_back(duration);
    advance(duration);
  }
  // Steps the UTC clock alone, as a clock that someone sets.
  void set_utc(std::int64_t utc_ms) { utc_ = utc_ms; }
  void advance(Millis duration) {
    mono_ += duration;
    utc_ += duration.count();
  }
  std::vector<Millis> sleeps;

 private:
  Millis mono_{100000};
  std::int64_t utc_;
};

class FakeBackend final : public LeaseBackend {
 public:
  struct Entry {
    std::string value;
    std::int64_t lease = 0;
    std::int64_t create_revision = 0;
  };

  explicit FakeBackend(FakeClock& clock) : clock_(clock) {}

  Millis latency{0};  // how long every call takes
  // An endpoint that takes connections but never answers: every call
  // spends its whole budget and fails as unreachable.
  bool silent = false;
  std::vector<Millis> budgets;  // of every call, in order
  int failing_calls = 0;        // so many next calls throw `failure`
  FailureKind failure = FailureKind::unreachable;
  std::function<void()> on_scan;  // runs at every keys_with_prefix
  // Runs at the start of every call, after its latency: another process
  // acting meanwhile.
  std::function<void()> after_step;
  // Runs at every create_if_absent before it looks, as a racing claimant.
  std::function<void(const std::string& key)> on_create;
  // Renewals numbered from 1 that throw `failure`.
  std::set<std::size_t> failing_keep_alives;
  // Runs at every keep_alive with its number (from 1), before it answers.
  std::function<void(std::size_t)> on_keep_alive;
  std::vector<Millis> keep_alive_budgets;
  std::vector<Millis> keep_alive_times;
  std::vector<std::int64_t> revoked;

  std::map<std::string, Entry> keys;
  std::set<std::int64_t> leases;
  std::map<std::int64_t, Millis> time_left_of;  // what time_left answers for a lease
  // The server's clock runs this far ahead of `clock`'s UTC; nothing: its
  // answers carry no date.
  std::optional<std::int64_t> server_ahead_ms = 0;
  int transactions = 0;  // create_if_absent calls
  // So many next scans see no key at all: a claimant that looked before
  // the others took their ids.
  int stale_scans = 0;

  // Another process's claim.
  void hold(const std::string& key, std::int64_t lease = 999) {
    leases.insert(lease);
    keys[key] = Entry{"other", lease, ++revision_};
  }
  // A key with no lease, as a mark or the layout.
  void put(const std::string& key, const std::string& value) {
    keys[key] = Entry{value, 0, ++revision_};
  }
  void drop_lease(std::int64_t lease) {
    leases.erase(lease);
    for (auto it = keys.begin(); it != keys.end();) {
      it = it->second.lease == lease ? keys.erase(it) : std::next(it);
    }
  }
  std::optional<std::string> value(const std::string& key) const {
    const auto found = keys.find(key);
    if (found == keys.end()) return std::nullopt;
    return found->second.value;
  }

  std::int64_t grant(std::int64_t ttl_seconds, Millis budget) override {
    step(budget);
    leases.insert(next_lease_);
    time_left_of[next_lease_] = std::chrono::seconds(ttl_seconds);
    return next_lease_++;
  }
  bool keep_alive(std::int64_t lease, Millis budget) override {
    keep_alive_budgets.push_back(budget);
    keep_alive_times.push_back(clock_.monotonic());
    step(budget);
    if (on_keep_alive) on_keep_alive(keep_alive_times.size());
    if (failing_keep_alives.count(keep_alive_times.size()) != 0) {
      throw BackendError(failure, "scripted failure");
    }
    return leases.count(lease) != 0;
  }
  void revoke(std::int64_t lease, Millis budget) override {
    step(budget);
    revoked.push_back(lease);
    drop_lease(lease);
  }
  std::vector<std::string> keys_with_prefix(const std::string& prefix, Millis budget) override {
    if (on_scan) on_scan();
    step(budget);
    std::vector<std::string> found;
    for (const auto& [key, entry] : keys) {
      if (key.rfind(prefix, 0) == 0) found.push_back(key);
    }
    if (stale_scans > 0) {
      --stale_scans;
      found.clear();
    }
    return found;
  }
  CreateResult create_if_absent(const std::string& key, const std::string& value,
                                std::int64_t lease, const std::string& also_read,
                                Millis budget) override {
    if (on_create) on_create(key);
    step(budget);
    ++transactions;
    CreateResult result;
    // etcd refuses a put attached to a lease it no longer has (0: none).
    if (lease != 0 && leases.count(lease) == 0) {
      result.lease_gone = true;
      return result;
    }
    if (keys.count(key) != 0) return result;
    result.created = true;
    result.revision = ++revision_;
    keys[key] = Entry{value, lease, result.revision};
    result.also_read = this->value(also_read);
    return result;
  }
  GuardedWrite write_if_created_at(const std::string& guard_key, std::int64_t revision,
                                   const KeyValues& puts, std::int64_t lease,
                                   const std::string& also_read, Millis budget) override {
    step(budget);
    GuardedWrite result;
    const auto guard = keys.find(guard_key);
    if (guard == keys.end() || guard->second.create_revision != revision) return result;
    if (lease != 0 && leases.count(lease) == 0) {
      throw BackendError(FailureKind::server, "etcd: etcdserver: requested lease not found");
    }
    ++revision_;
    for (const auto& [key, value] : puts) {
      const auto old = keys.find(key);
      keys[key] = Entry{value, lease, old == keys.end() ? revision_ : old->second.create_revision};
    }
    result.succeeded = true;
    if (!also_read.empty()) result.also_read = this->value(also_read);
    return result;
  }
  std::optional<StoredKey> read(const std::string& key, Millis budget) override {
    step(budget);
    const auto found = keys.find(key);
    if (found == keys.end()) return std::nullopt;
    return stored(*found);
  }
  std::vector<StoredKey> entries_with_prefix(const std::string& prefix, Millis budget) override {
    step(budget);
    std::vector<StoredKey> found;
    for (const auto& entry : keys) {
      if (entry.first.rfind(prefix, 0) == 0) found.push_back(stored(entry));
    }
    return found;
  }
  std::optional<Millis> time_left(std::int64_t lease, Millis budget) override {
    step(budget);
    if (leases.count(lease) == 0) return std::nullopt;
    return time_left_of[lease];
  }
  std::optional<std::int64_t> last_reply_date_ms() const override {
    if (!server_ahead_ms) return std::nullopt;
    const std::int64_t server = clock_.utc_ms() + *server_ahead_ms;
    return server - server % 1000;  // whole seconds, as the Date header
  }

 private:
  static StoredKey stored(const std::pair<const std::string, Entry>& entry) {
    return StoredKey{entry.first, entry.second.value, entry.second.lease,
                     entry.second.create_revision};
  }
  void step(Millis budget) {
    budgets.push_back(budget);
    if (silent) {
      clock_.advance(budget);
      throw BackendError(FailureKind::unreachable, "no answer");
    }
    clock_.advance(latency);
    if (after_step) after_step();
    if (failing_calls > 0) {
      --failing_calls;
      throw BackendError(failure, "scripted failure");
    }
  }

  FakeClock& clock_;
  std::int64_t next_lease_ = 1;
  std::int64_t revision_ = 0;
};

}  // namespace tickmint::lease::testing
