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

  Millis latency{0};      // how long every call takes
  int failing_calls = 0;  // so many next calls throw `failure`
  FailureKind failure = FailureKind::unreachable;
  std::function<void()> on_scan;  // runs at every keys_with_prefix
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

  // Another process's claim.
  void hold(const std::string& key, std::int64_t lease = 999) {
    leases.insert(lease);
    keys[key] = Entry{"other", lease, ++revision_};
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

  std::int64_t grant(std::int64_t, Millis) override {
    step();
    leases.insert(next_lease_);
    return next_lease_++;
  }
  bool keep_alive(std::int64_t lease, Millis budget) override {
    keep_alive_budgets.push_back(budget);
    keep_alive_times.push_back(clock_.monotonic());
    step();
    if (on_keep_alive) on_keep_alive(keep_alive_times.size());
    if (failing_keep_alives.count(keep_alive_times.size()) != 0) {
      throw BackendError(failure, "scripted failure");
    }
    return leases.count(lease) != 0;
  }
  void revoke(std::int64_t lease, Millis) override {
    step();
    revoked.push_back(lease);
    drop_lease(lease);
  }
  std::vector<std::string> keys_with_prefix(const std::string& prefix, Millis) override {
    if (on_scan) on_scan();
    step();
    std::vector<std::string> found;
    for (const auto& [key, entry] : keys) {
      if (key.rfind(prefix, 0) == 0) found.push_back(key);
    }
    return found;
  }
  CreateResult create_if_absent(const std::string& key, const std::string& value,
                                std::int64_t lease, const std::string& also_read, Millis) override {
    if (on_create) on_create(key);
    step();
    CreateResult result;
    if (keys.count(key) != 0) return result;
    result.created = true;
    result.revision = ++revision_;
    keys[key] = Entry{value, lease, result.revision};
    result.also_read = this->value(also_read);
    return result;
  }
  bool put_if_created_at(const std::string& guard_key, std::int64_t revision,
                         const std::string& key, const std::string& value, Millis) override {
    step();
    const auto guard = keys.find(guard_key);
    if (guard == keys.end() || guard->second.create_revision != revision) return false;
    keys[key] = Entry{value, 0, ++revision_};
    return true;
  }

 private:
  void step() {
    clock_.advance(latency);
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
