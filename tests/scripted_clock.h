// A clock that a test scripts reading by reading, for the workers and the
// library's instance. Copies share one script, so a test keeps a handle on
// the clock it gave away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nuvgen/core/call_failure.h"
#include "nuvgen/core/clock.h"
#include "nuvgen/core/policies.h"
#include "nuvgen/core/rule_message.h"

namespace nuvgen::testing {

// Scripted in place of a reading: the read fails as a clock before the epoch.
inline constexpr std::int64_t kClockFailure = std::numeric_limits<std::int64_t>::min();

class ScriptedClock {
 public:
  ScriptedClock() : script_(std::make_shared<Script>()) {}

  // Appends readings, in milliseconds since the epoch.
  void then(std::initializer_list<std::int64_t> readings) {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->readings.insert(script_->readings.end(), readings);
  }

  // Every reading once the script has run out; without one, running out fails
  // the test.
  void hold_at(std::int64_t reading) {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->held = reading;
    script_->holding = true;
  }

  std::int64_t now_ms() {
    std::lock_guard<std::mutex> guard(script_->mutex);
    ++script_->reads;
    std::int64_t reading = script_->held;
    if (!script_->readings.empty()) {
      reading = script_->readings.front();
      script_->readings.pop_front();
    } else if (!script_->holding) {
      ADD_FAILURE() << "the clock was read more often than scripted";
      throw std::logic_error("clock script ran out");
    }
    if (reading == kClockFailure) throw CallFailure(kClockBeforeEpochMessage);
    return reading;
  }

  // Records the pause instead of taking it, then runs the hook, if any.
  void sleep_for(std::chrono::nanoseconds duration) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(script_->mutex);
      script_->sleeps.push_back(duration);
      hook = script_->on_sleep;
    }
    if (hook) hook();
  }

  // Runs `hook` inside every later pause, e.g. to hold a pause open while
  // other threads arrive.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->on_sleep = std::move(hook);
  }

  int reads() const {
    std::lock_guard<std::mutex> guard(script_->mutex);
    return script_->reads;
  }
  std::size_t unread() const {
    std::lock_guard<std::mutex> guard(script_->mutex);
    return script_->readings.size();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> guard(script_->mutex);
    return script_->sleeps;
  }

 private:
  struct Script {
    mutable std::mutex mutex;
    std::deque<std::int64_t> readings;
    std::int64_t held = 0;
    bool holding = false;
    int reads = 0;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> on_sleep;
  };
  std::shared_ptr<Script> script_;
};

// The deliverables' workers on a scripted clock.
using ScriptedLibraryPolicy = BasicLibraryPolicy<ScriptedClock>;
using ScriptedBenchPolicy = BasicBenchPolicy<ScriptedClock>;

}  // namespace nuvgen::testing
