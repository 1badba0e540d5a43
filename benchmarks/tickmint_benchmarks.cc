// How close each way of drawing an identifier comes to what it cannot avoid.
//
// An identifier costs at least one read of the real-time clock and one
// uncontended lock and unlock; the library adds an increment and a decrement
// of its instance's reference count. The "floor" benchmarks measure exactly
// those compositions, so that every path below can be set against the floor
// of its own road in the same run:
//
//   floor_*            the clock read alone, plus a lock, plus the two atomics
//   clock_*            the two clock policies and the uncached local conversion
//   library_next_id    NextId of the built shared library, loaded by dlopen
//   library_worker_*   the library's worker on its own: fresh, and after
//                      hundreds of changes of layout have left as many
//                      ranges of values reserved
//   bench_*            idgen_bench's workers through ISnowWorker
//   contended_*        1 to 16 threads sharing one generator: NextId, and the
//                      generator's least critical section under std::mutex
//                      and under the library's lock; ids per second, CPU
//                      time per id and the least- against the most-served
//                      thread; back to back and with 1 or 4 clock reads of
//                      work in each caller between its calls
//   latency_*          the same, timing every call
//   sustained_*        the steady rate of the default layouts when the caller
//                      never pauses, against the layout's limit per tick
//   peer_*             libuuid's time-based UUIDs
//
// benchmarks/compare.sh builds this binary, runs it with repetitions and
// prints the ratios.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nuvgen/contract/i_snow_worker.h"
#include "nuvgen/core/clock.h"
#include "nuvgen/core/generator_options.h"
#include "nuvgen/core/lease_record_file.h"
#include "nuvgen/core/snow_worker_m1.h"
#include "nuvgen/gen/default_id_generator.h"
#include "nuvgen/gen/park_lock.h"

#ifndef TICKMINT_LIBRARY_PATH
#error "TICKMINT_LIBRARY_PATH must name the built shared library"
#endif

namespace {

// Minimum measuring time of each run of a fast benchmark.
constexpr double kMinTime = 0.1;

// A call that takes this long has waited for the clock at the end of a drift
// episode: far longer than any preemption, far shorter than the 2000-tick
// budget it pays back.
constexpr std::chrono::milliseconds kWaitThreshold{500};

// ---------------------------------------------------------------------------
// The floor: what every identifier costs.

timespec read_realtime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The least the library's instance can be: a reference count beside the lock,
// together on one cache line of their own.
struct alignas(64) FloorInstance {
  std::atomic<std::uint64_t> references{1};
  std::mutex lock;
};
FloorInstance g_floor;

void floor_clock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_realtime());
}

void floor_clock_lock(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(g_floor.lock);
    benchmark::DoNotOptimize(read_realtime());
  }
}

// The library's road: count a reference, take the lock, read the clock.
void floor_clock_lock_atomics(benchmark::State& state) {
  for (auto _ : state) {
    g_floor.references.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> guard(g_floor.lock);
      benchmark::DoNotOptimize(read_realtime());
    }
    g_floor.references.fetch_sub(1, std::memory_order_release);
  }
}

// The bench workers' road: the lock and idgen_bench's own clock.
void floor_local_clock_lock(benchmark::State& state) {
  nuvgen::LocalAsUtcClock clock;
  std::mutex lock;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    benchmark::DoNotOptimize(clock.now_ms());
  }
}

// ---------------------------------------------------------------------------
// The clocks.

void clock_utc(benchmark::State& state) {
  const nuvgen::UtcClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.now_ms());
}

void clock_local_as_utc(benchmark::State& state) {
  nuvgen::LocalAsUtcClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.now_ms());
}

// The conversion done at every reading, for reference.
void clock_local_as_utc_uncached(benchmark::State& state) {
  for (auto _ : state) {
    const timespec ts = read_realtime();
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const std::int64_t seconds = timegm(&local);
    benchmark::DoNotOptimize(nuvgen::to_milliseconds(seconds, ts.tv_nsec));
  }
}

// ---------------------------------------------------------------------------
// The shared library, loaded the way a user loads it.

class Library {
 public:
  using SetOptionsFn = void (*)(std::uint32_t, std::uint8_t, std::uint8_t);
  using SetWorkerIdFn = void (*)(std::uint32_t);
  using NextIdFn = std::int64_t (*)();

  // The layouts the benchmarks use. Switching costs the 500 ms pause of a
  // reconfiguration, so it happens only when the layout differs.
  enum class Layout { kUnset, kWide, kDefault };

  static Library& get() {
    static Library library(TICKMINT_LIBRARY_PATH);
    return library;
  }

  // A second instance of the library, in the same process, whose generator
  // was created under a lease as `tickmint lease` hands COMMAND one (worker
  // id 1 in the wide layout, a deadline a day ahead), so that leased and
  // unleased calls are measured side by side. The loader keeps one instance
  // per file, so this one is loaded from a copy.
  static Library& leased() {
    static Library library = load_leased();
    return library;
  }

  bool loaded() const { return next_id != nullptr; }
  const char* error() const { return error_; }

  // 1 bit of worker id and 21 of sequence: two million identifiers per tick,
  // so no tick runs out while a benchmark measures.
  void use_wide_layout() {
    if (layout_ == Layout::kWide) return;
    set_options(0, 1, 21);
    layout_ = Layout::kWide;
  }

  // Worker id 1 with 6 + 6 bits, the layout a process starts with.
  void use_default_layout() {
    if (layout_ == Layout::kDefault) return;
    set_worker_id(1);
    layout_ = Layout::kDefault;
  }

  SetOptionsFn set_options = nullptr;
  SetWorkerIdFn set_worker_id = nullptr;
  NextIdFn next_id = nullptr;

 private:
  explicit Library(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error_ = dlerror();
      return;
    }
    set_options = reinterpret_cast<SetOptionsFn>(dlsym(handle, "SetOptions"));
    set_worker_id = reinterpret_cast<SetWorkerIdFn>(dlsym(handle, "SetWorkerId"));
    next_id = reinterpret_cast<NextIdFn>(dlsym(handle, "NextId"));
    if (set_options == nullptr || set_worker_id == nullptr || next_id == nullptr) {
      error_ = "the library lacks one of its three functions";
      next_id = nullptr;
    }
  }

  static Library load_leased() {
    // The ordinary instance is created first, so that it sees no lease.
    if (get().loaded()) get().use_wide_layout();
    static nuvgen::LeaseRecordFile record;
    record.hold(1, 1, 21, nuvgen::boottime_ms() + 24 * 3600 * 1000);
    const std::filesystem::path copy =
        std::filesystem::temp_directory_path() /
        ("tickmint_benchmarks_leased_" + std::to_string(getpid()) + ".so");
    std::filesystem::copy_file(TICKMINT_LIBRARY_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing);
    setenv(nuvgen::kLeaseFdVariable, std::to_string(record.fd()).c_str(), 1);
    Library library(copy.c_str());
    if (library.loaded()) library.next_id();  // creates the generator, under the lease
    unsetenv(nuvgen::kLeaseFdVariable);
    std::filesystem::remove(copy);
    library.layout_ = Layout::kWide;
    return library;
  }

  const char* error_ = "";
  Layout layout_ = Layout::kUnset;
};

bool library_ready(benchmark::State& state) {
  if (Library::get().loaded()) return true;
  state.SkipWithError(Library::get().error());
  return false;
}

void use_wide_library_layout(const benchmark::State&) {
  if (Library::get().loaded()) Library::get().use_wide_layout();
}

void use_default_library_layout(const benchmark::State&) {
  if (Library::get().loaded()) Library::get().use_default_layout();
}

void library_next_id(benchmark::State& state) {
  if (!library_ready(state)) return;
  const Library::NextIdFn next_id = Library::get().next_id;
  for (auto _ : state) benchmark::DoNotOptimize(next_id());
  state.SetItemsProcessed(state.iterations());
}

bool leased_library_ready(benchmark::State& state) {
  if (!library_ready(state)) return false;
  if (Library::leased().loaded()) return true;
  state.SkipWithError(Library::leased().error());
  return false;
}

// NextId of a process under a lease: the deadline read and compared at
// every call.
void library_next_id_leased(benchmark::State& state) {
  if (!leased_library_ready(state)) return;
  const Library::NextIdFn next_id = Library::leased().next_id;
  for (auto _ : state) benchmark::DoNotOptimize(next_id());
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// The library's worker on its own, with the wide layout.

using LibraryWorker = nuvgen::SnowWorkerM1<nuvgen::LibraryPolicy>;

// A record as SetOptions fills it, without the pause.
nuvgen::LibraryOptions library_record(std::uint8_t workerid_bitlength, std::uint8_t seq_bitlength) {
  nuvgen::LibraryOptions options;
  options.method = 0;
  options.worker_id = 1;
  options.workerid_bitlength = workerid_bitlength;
  options.seq_bitlength = seq_bitlength;
  options.min_seq_number = nuvgen::kLibraryMinSeqNumber;
  return options;
}

void draw_from(benchmark::State& state, LibraryWorker& worker) {
  for (auto _ : state) benchmark::DoNotOptimize(worker.next_id());
  state.SetItemsProcessed(state.iterations());
  state.counters["reserved_ranges"] = static_cast<double>(worker.state().reserved.size());
}

void library_worker_fresh(benchmark::State& state) {
  LibraryWorker worker(library_record(1, 21));
  draw_from(state, worker);
}

// Twenty rounds of the nineteen bit sums 4 to 22, one id under each and a
// round every 2 ms, so that each layout's ticks stay apart from those of the
// same sum a round before: each change reserves a range of its own.
void library_worker_relaid(benchmark::State& state) {
  LibraryWorker worker(library_record(6, 6));
  const nuvgen::UtcClock clock;
  for (int round = 0; round < 20; ++round) {
    const std::int64_t start = clock.now_ms();
    for (std::uint8_t sum = 4; sum <= 22; ++sum) {
      worker.set_options(library_record(1, static_cast<std::uint8_t>(sum - 1)));
      benchmark::DoNotOptimize(worker.next_id());
    }
    while (clock.now_ms() < start + 2) {
    }
  }
  worker.set_options(library_record(1, 21));
  draw_from(state, worker);
}

// ---------------------------------------------------------------------------
// idgen_bench's workers, with the wide layout.

nuvgen::BenchOptions bench_options(std::uint16_t method, std::uint8_t workerid_bitlength,
                                   std::uint8_t seq_bitlength) {
  nuvgen::BenchOptions options;
  options.method = method;
  options.base_time = nuvgen::kDefaultBaseTime;
  options.worker_id = 1;
  options.workerid_bitlength = workerid_bitlength;
  options.seq_bitlength = seq_bitlength;
  options.max_seq_number = 0;
  options.min_seq_number = 0;
  options.max_drift_ticks = 2000;
  return options;
}

void bench_m1_worker(benchmark::State& state) {
  const std::unique_ptr<nuvgen::ISnowWorker> worker = nuvgen::make_sf_m1(bench_options(1, 1, 21));
  // Through a reference the optimiser cannot see into, as the facade calls it.
  nuvgen::ISnowWorker* const through = worker.get();
  benchmark::DoNotOptimize(through);
  for (auto _ : state) benchmark::DoNotOptimize(through->next_id());
  state.SetItemsProcessed(state.iterations());
}

void bench_facade(benchmark::State& state, std::uint16_t method) {
  nuvgen::DefaultIdGenerator generator(bench_options(method, 1, 21));
  for (auto _ : state) benchmark::DoNotOptimize(generator.new_long());
  state.SetItemsProcessed(state.iterations());
}

void bench_m1_facade(benchmark::State& state) { bench_facade(state, 1); }
void bench_m2_facade(benchmark::State& state) { bench_facade(state, 2); }

// ---------------------------------------------------------------------------
// Several threads at once.
//
// Each run starts its threads, lets them call for a fixed time and counts
// what they drew; the process's user + system CPU time over the same window
// comes from getrusage. The critical section of the floors is the least a
// generator does under its lock: read the clock, then update a last tick and
// a sequence. Its state sits on the cache line after the lock's, as the
// library's worker state must, so the line moves to every new holder.

template <typename Lock>
struct alignas(64) FloorGenerator {
  std::atomic<std::uint64_t> references{1};
  Lock lock;
  alignas(64) std::int64_t last_tick = 0;
  std::uint32_t seq = 0;
};
FloorGenerator<std::mutex> g_mutex_generator;
FloorGenerator<nuvgen::ParkLock> g_park_generator;

template <typename Lock>
std::uint64_t floor_generator_id(FloorGenerator<Lock>& g) {
  g.references.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t id;
  {
    std::lock_guard<Lock> guard(g.lock);
    const timespec ts = read_realtime();
    const std::int64_t now =
        nuvgen::to_milliseconds(ts.tv_sec, ts.tv_nsec) - nuvgen::kDefaultBaseTime;
    if (now > g.last_tick) {
      g.last_tick = now;
      g.seq = 0;
    } else {
      ++g.seq;
    }
    id = (static_cast<std::uint64_t>(g.last_tick) << 22) | g.seq;
  }
  g.references.fetch_sub(1, std::memory_order_release);
  return id;
}

// Call latencies in nanoseconds, in buckets of at most 1/64 of their value.
class LatencyHistogram {
 public:
  void add(std::uint64_t ns) { ++counts_[index(ns)]; }
  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  }
  // The smallest latency that `share` of the calls did not exceed.
  double quantile(double share) const {
    std::uint64_t total = 0;
    for (std::uint64_t c : counts_) total += c;
    const auto rank = static_cast<std::uint64_t>(share * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return static_cast<double>(upper_bound(i));
    }
    return 0;
  }

 private:
  static constexpr int kSubBits = 6;
  static constexpr std::uint64_t kSub = 1u << kSubBits;

  static std::size_t index(std::uint64_t ns) {
    if (ns < kSub) return ns;
    const int exponent = std::bit_width(ns) - 1;
    const std::uint64_t sub = (ns >> (exponent - kSubBits)) & (kSub - 1);
    return static_cast<std::size_t>((exponent - kSubBits + 1) * kSub + sub);
  }
  static std::uint64_t upper_bound(std::size_t i) {
    if (i < kSub) return i;
    const int exponent = static_cast<int>(i / kSub) + kSubBits - 1;
    const std::uint64_t sub = i % kSub;
    return ((kSub + sub + 1) << (exponent - kSubBits)) - 1;
  }

  std::array<std::uint64_t, (64 - kSubBits + 1) * kSub> counts_{};
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr std::chrono::milliseconds kContendedWindow{100};
constexpr std::chrono::milliseconds kLatencyWindow{150};

// What a caller does between two calls: `reads` readings of the real-time
// clock, some 25 ns each, standing for the work a real caller does per id.
void work_between_calls(int reads) {
  for (int i = 0; i < reads; ++i) benchmark::DoNotOptimize(read_realtime());
}

// Runs `draw` from `threads` threads for `window`, each doing `state.range(1)`
// clock reads of work between its calls; with `timed`, every call's latency
// goes into the histogram. Back to back a call is timed from the end of the
// one before (one clock read per call); with work, from its start.
template <typename Draw>
void run_contended(benchmark::State& state, Draw draw, bool timed,
                   std::chrono::milliseconds window) {
  const int threads = static_cast<int>(state.range(0));
  const int work = static_cast<int>(state.range(1));
  struct alignas(64) Worker {
    std::uint64_t ids = 0;
    LatencyHistogram latencies;
  };
  for (auto _ : state) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, worker = workers[i].get()] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) {
        }
        std::uint64_t ids = 0;
        auto last = std::chrono::steady_clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
          work_between_calls(work);
          if (timed && work != 0) last = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(draw());
          ++ids;
          if (timed) {
            const auto now = std::chrono::steady_clock::now();
            worker->latencies.add(static_cast<std::uint64_t>((now - last).count()));
            last = now;
          }
        }
        worker->ids = ids;
      });
    }
    while (ready.load() != threads) std::this_thread::yield();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(window);
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : pool) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;

    std::uint64_t ids = 0;
    std::uint64_t least = UINT64_MAX;
    std::uint64_t most = 0;
    LatencyHistogram latencies;
    for (const auto& worker : workers) {
      ids += worker->ids;
      least = std::min(least, worker->ids);
      most = std::max(most, worker->ids);
      latencies.merge(worker->latencies);
    }
    state.SetIterationTime(seconds);
    state.counters["contenders"] = threads;
    state.counters["work_reads"] = work;
    state.counters["ids_per_second"] = static_cast<double>(ids) / seconds;
    state.counters["cpu_ns_per_id"] = cpu * 1e9 / static_cast<double>(ids);
    state.counters["fairness"] = most != 0 ? static_cast<double>(least) / most : 0;
    if (timed) {
      state.counters["p50_ns"] = latencies.quantile(0.5);
      state.counters["p99_ns"] = latencies.quantile(0.99);
      state.counters["p999_ns"] = latencies.quantile(0.999);
    }
  }
}

template <bool kTimed>
void contended_next_id(benchmark::State& state) {
  if (!library_ready(state)) return;
  const Library::NextIdFn next_id = Library::get().next_id;
  run_contended(state, next_id, kTimed, kTimed ? kLatencyWindow : kContendedWindow);
}

void contended_next_id_leased(benchmark::State& state) {
  if (!leased_library_ready(state)) return;
  run_contended(state, Library::leased().next_id, false, kContendedWindow);
}

template <bool kTimed, typename Lock>
void contended_floor(benchmark::State& state, FloorGenerator<Lock>& generator) {
  run_contended(
      state, [&generator] { return floor_generator_id(generator); }, kTimed,
      kTimed ? kLatencyWindow : kContendedWindow);
}

template <bool kTimed>
void contended_mutex_floor(benchmark::State& state) {
  contended_floor<kTimed>(state, g_mutex_generator);
}

template <bool kTimed>
void contended_park_floor(benchmark::State& state) {
  contended_floor<kTimed>(state, g_park_generator);
}

// ---------------------------------------------------------------------------
// Sustained rates of the default layouts.
//
// A caller that never pauses first spends the drift budget: the worker runs
// up to 2000 ticks ahead of the clock within a few milliseconds and then
// waits, holding its lock, until the clock has passed the last borrowed tick.
// From then on the same cycle repeats, so the steady rate is the number of
// identifiers from the end of one such wait to the end of the next, divided
// by the time between them. Each repetition measures one whole cycle; the end
// of one repetition's cycle is the start of the next one's, so the head start
// is spent once.

class SustainedCycle {
 public:
  // Draws identifiers until a call has waited for the clock, then counts
  // those drawn up to the end of the next wait. `draw` draws one identifier.
  template <typename Draw>
  void measure(benchmark::State& state, Draw draw) {
    using Clock = std::chrono::steady_clock;
    if (!at_boundary_) {
      boundary_ = Clock::now();
      while (!draw_one(draw, boundary_)) {
      }
    }
    const Clock::time_point start = boundary_;
    std::uint64_t ids = 0;
    for (;;) {
      ++ids;
      if (draw_one(draw, boundary_)) break;
    }
    at_boundary_ = true;
    const double seconds = std::chrono::duration<double>(boundary_ - start).count();
    state.SetIterationTime(seconds);
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["ids_per_ms"] = static_cast<double>(ids) / (seconds * 1000.0);
  }

 private:
  // Draws one identifier; true when the call waited. `last` is the time the
  // previous call returned and becomes the time this one returned.
  template <typename Draw>
  static bool draw_one(Draw& draw, std::chrono::steady_clock::time_point& last) {
    benchmark::DoNotOptimize(draw());
    const auto now = std::chrono::steady_clock::now();
    const bool waited = now - last >= kWaitThreshold;
    last = now;
    return waited;
  }

  std::chrono::steady_clock::time_point boundary_{};
  bool at_boundary_ = false;
};

// The library with its default layout: 6 + 6 bits, sequence 5..63, so at
// most 59 identifiers per millisecond.
void sustained_library(benchmark::State& state) {
  if (!library_ready(state)) return;
  static SustainedCycle cycle;
  const Library::NextIdFn next_id = Library::get().next_id;
  for (auto _ : state) cycle.measure(state, next_id);
  state.counters["limit_per_ms"] = 59;
}

// idgen_bench's own options: 6 + 6 bits, sequence 0..63, 64 per millisecond.
void sustained_bench_m1(benchmark::State& state) {
  static nuvgen::DefaultIdGenerator generator(bench_options(1, 6, 6));
  static SustainedCycle cycle;
  for (auto _ : state) cycle.measure(state, [] { return generator.new_long(); });
  state.counters["limit_per_ms"] = 64;
}

// The classic worker never runs ahead; it spins into the next millisecond
// once a tick's 64 values are used, so a fixed window shows its rate.
void sustained_bench_m2(benchmark::State& state) {
  static nuvgen::DefaultIdGenerator generator(bench_options(2, 6, 6));
  constexpr std::chrono::milliseconds kWindow{300};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kWindow;
    std::uint64_t ids = 0;
    auto now = start;
    while (now < end) {
      benchmark::DoNotOptimize(generator.new_long());
      ++ids;
      now = std::chrono::steady_clock::now();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    state.SetIterationTime(seconds);
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["ids_per_ms"] = static_cast<double>(ids) / (seconds * 1000.0);
  }
  state.counters["limit_per_ms"] = 64;
}

// ---------------------------------------------------------------------------
// A peer: libuuid's time-based UUIDs.

void peer_uuid_generate_time(benchmark::State& state) {
  uuid_t out;
  for (auto _ : state) {
    uuid_generate_time(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// Registration, in running order.
//
// The machine these run on is shared, so its speed drifts over seconds. The
// fast benchmarks therefore run in rounds: each round runs every one of them
// once, briefly, so that a path and its floor are measured moments apart in
// every round, and a comparison takes the median over the rounds.
//
// The library keeps one layout per process: the wide one serves every
// library benchmark until the sustained one puts the default layout back.

void register_all(int rounds) {
  const auto fast = [](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)->MinTime(kMinTime)->Unit(benchmark::kNanosecond);
  };
  for (int round = 0; round < rounds; ++round) {
    fast("floor_clock", floor_clock);
    fast("floor_clock_lock", floor_clock_lock);
    fast("floor_clock_lock_atomics", floor_clock_lock_atomics);
    fast("library_next_id", library_next_id)->Setup(use_wide_library_layout);
    fast("library_next_id_leased", library_next_id_leased);
    fast("library_worker_fresh", library_worker_fresh);
    fast("library_worker_relaid", library_worker_relaid);
    fast("floor_local_clock_lock", floor_local_clock_lock);
    fast("bench_m1_worker", bench_m1_worker);
    fast("bench_m1_facade", bench_m1_facade);
    fast("bench_m2_facade", bench_m2_facade);
    fast("clock_utc", clock_utc);
    fast("clock_local_as_utc", clock_local_as_utc);
    fast("clock_local_as_utc_uncached", clock_local_as_utc_uncached);
    fast("peer_uuid_generate_time", peer_uuid_generate_time);
  }
  // Each contended run is one window of every thread calling; a round runs,
  // for each amount of work between calls, every thread count for the three
  // paths, then the timed runs.
  const auto contended = [](const char* name, void (*fn)(benchmark::State&), int threads,
                            int work) {
    return benchmark::RegisterBenchmark(name, fn)
        ->Args({threads, work})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (int round = 0; round < rounds; ++round) {
    for (const int work : {0, 1, 4}) {
      for (const int threads : {1, 2, 4, 8, 16}) {
        contended("contended_mutex_floor", contended_mutex_floor<false>, threads, work);
        contended("contended_park_floor", contended_park_floor<false>, threads, work);
        contended("contended_next_id", contended_next_id<false>, threads, work)
            ->Setup(use_wide_library_layout);
        if (work == 0) contended("contended_next_id_leased", contended_next_id_leased, threads, 0);
      }
      for (const int threads : {1, 2, 4, 8, 16}) {
        contended("latency_mutex_floor", contended_mutex_floor<true>, threads, work);
        contended("latency_park_floor", contended_park_floor<true>, threads, work);
        contended("latency_next_id", contended_next_id<true>, threads, work)
            ->Setup(use_wide_library_layout);
      }
    }
  }

  // One drift cycle of about two seconds per repetition, whatever the
  // command line asks for.
  const auto sustained = [](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  sustained("sustained_library", sustained_library)->Setup(use_default_library_layout);
  sustained("sustained_bench_m1", sustained_bench_m1);
  sustained("sustained_bench_m2", sustained_bench_m2);
}

// Takes --tickmint_rounds=N (default 1) out of the arguments.
int take_rounds(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--tickmint_rounds=";
  int rounds = 1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kFlag.size()) == kFlag) {
      rounds = std::max(1, std::atoi(argv[i] + kFlag.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  // Start a thread before anything is measured, so that the process is
  // multi-threaded and every lock and atomic costs what it costs in a host
  // with threads.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  const int rounds = take_rounds(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all(rounds);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
