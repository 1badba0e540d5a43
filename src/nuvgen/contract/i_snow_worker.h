// The worker interface through which the generator facade draws identifiers.
#pragma once

#include <cstdint>
#include <utility>

namespace nuvgen {

// A source of identifiers. Implementations guard their own state: `next_id`
// is safe to call from several threads at once.
class ISnowWorker {
 public:
  virtual ~ISnowWorker() = default;

  // The next identifier. Never fails; may wait for the clock.
  virtual std::int64_t next_id() = 0;
};

// Puts a worker type behind ISnowWorker. The call through the interface runs
// the worker's own `next_id` and adds no lock, check or conversion; the class
// is final, so that call is resolved and inlined here.
template <typename Worker>
class SnowWorkerOf final : public ISnowWorker {
 public:
  template <typename... Args>
  explicit SnowWorkerOf(Args&&... args) : worker_(std::forward<Args>(args)...) {}

  std::int64_t next_id() override { return worker_.next_id(); }

  const Worker& worker() const { return worker_; }

 private:
  Worker worker_;
};

}  // namespace nuvgen
