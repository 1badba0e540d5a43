// Draws ids from many threads at once through a tickmint shared library that
// it loads at run time, and checks every one of them. One scenario per
// process, since the library keeps one generator per process.
//
//   tickmint_stress LIBRARY draw LAYOUT IDS [THREADS]
//       LAYOUT is "default" (no reconfiguration: worker id 1, 6 + 6 bits) or
//       W,S (SetOptions(0, W, S) first: worker id 1, W + S bits). THREADS
//       threads (16 by default) released together draw IDS ids in all.
//       Checks: no id is issued twice, each thread's ids strictly increase,
//       every id carries worker id 1 and a tick no earlier than the UTC clock
//       before its call and no more than the drift budget (2000 ms) past the
//       clock after it.
//   tickmint_stress LIBRARY reconfigure CHANGES [THREADS]
//       THREADS threads (8 by default) draw while one more thread calls
//       SetWorkerId CHANGES times, with the worker ids 2, 2, 3, 3, 2, 2, ...:
//       each id is set twice in a row, and set again after another. Before
//       each change the drawing threads draw kDrawsBetweenChanges ids, which
//       takes the generator far ahead of the clock, so that most changes come
//       while it is ahead of the clock even after their pause. The drawing
//       goes on until the last change is over. Checks: no id is
//       issued twice, NextId never fails (returns 0), every id carries one
//       of the worker ids set so far. That no call failed at all, the caller
//       sees on standard error, where the library reports each failure.
//   tickmint_stress LIBRARY clock-step LAYOUT OFFSET IDS [THREADS]
//       Under libfaketime in file mode (FAKETIME_TIMESTAMP_FILE, re-read at
//       every clock read), THREADS threads (4 by default) draw IDS ids each
//       in every phase: with the file at "+0"; then at OFFSET (such as
//       "-10" or "+31536000" seconds); then, after a step back, at "+0" again
//       once the clock has passed every tick issued so far. Checks: no id is
//       issued twice, every id carries worker id 1, and the ids of the
//       phases at "+0", and after a step forward, are ordinary ids (sequence
//       5 and up) on ticks within the drift budget of the clock that
//       strictly increase per thread; at a step back each id is a rollback
//       id below the last tick issued before it (sequence 1 to 4) or an
//       ordinary id above every id issued before it, and the last phase's ids
//       are above every earlier one.
//
// Prints what it checked, and how long the drawing took, on standard output;
// each fault found on standard error. Exits 0 when every check passed, 1 when
// one failed, 2 on a usage or set-up error.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "thread_sync.h"

namespace {

using SetOptionsFn = void(std::uint32_t, std::uint8_t, std::uint8_t);
using SetWorkerIdFn = void(std::uint32_t);
using NextIdFn = std::int64_t();

constexpr std::int64_t kBaseTime = 1582136402000;  // 2020-02-19 18:20:02 UTC
constexpr std::int64_t kDriftBudgetMs = 2000;
// Ids between two readings of the UTC clock around a thread's calls.
constexpr std::size_t kChunk = 256;
// Ids drawn between two worker-id changes: some 850 ticks of the default
// layout, borrowed ahead of the clock in far less than a millisecond each.
constexpr std::uint64_t kDrawsBetweenChanges = 50000;
// Faults reported in detail; the rest are only counted.
constexpr int kShownFaults = 10;

struct Library {
  SetOptionsFn* set_options = nullptr;
  SetWorkerIdFn* set_worker_id = nullptr;
  NextIdFn* next_id = nullptr;
};

[[noreturn]] void fail_setup(const std::string& what) {
  std::fprintf(stderr, "tickmint_stress: %s\n", what.c_str());
  std::exit(2);
}

template <typename Function>
Function* resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) fail_setup(std::string("dlsym ") + name);
  Function* function = nullptr;
  std::memcpy(&function, &symbol, sizeof symbol);
  return function;
}

Library load_library(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail_setup(std::string("dlopen: ") + dlerror());
  return {resolve<SetOptionsFn>(handle, "SetOptions"),
          resolve<SetWorkerIdFn>(handle, "SetWorkerId"), resolve<NextIdFn>(handle, "NextId")};
}

std::uint64_t parse_number(const char* text, std::uint64_t low, std::uint64_t high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    fail_setup(std::string("bad number: ") + text);
  }
  return value;
}

std::int64_t utc_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

struct Layout {
  int worker_bits = 6;
  int seq_bits = 6;

  std::int64_t tick(std::int64_t id) const { return id >> (worker_bits + seq_bits); }
  std::int64_t worker(std::int64_t id) const {
    return (id >> seq_bits) & ((std::int64_t{1} << worker_bits) - 1);
  }
};

// Counts the faults and shows the first few.
class Faults {
 public:
  template <typename... Args>
  void report(const char* format, Args... args) {
    if (++count_ <= kShownFaults) {
      std::fprintf(stderr, "tickmint_stress: ");
      std::fprintf(stderr, format, args...);
      std::fputc('\n', stderr);
    }
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// The ids one thread drew, in order, and the UTC clock read before and after
// each chunk of kChunk calls.
struct Drawn {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> chunk_before_ms;
  std::vector<std::int64_t> chunk_after_ms;
};

void draw_chunks(const Library& library, std::size_t count, Drawn& out) {
  out.ids.resize(count);
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t end = std::min(count, start + kChunk);
    out.chunk_before_ms.push_back(utc_ms());
    for (std::size_t i = start; i < end; ++i) out.ids[i] = library.next_id();
    out.chunk_after_ms.push_back(utc_ms());
  }
}

// Every id appears once among all threads' ids.
void check_no_repeats(const std::vector<Drawn>& drawn, Faults& faults) {
  std::vector<std::int64_t> all;
  for (const Drawn& thread : drawn) all.insert(all.end(), thread.ids.begin(), thread.ids.end());
  std::sort(all.begin(), all.end());
  for (auto it = std::adjacent_find(all.begin(), all.end()); it != all.end();
       it = std::adjacent_find(it + 1, all.end())) {
    faults.report("id %lld was issued more than once", static_cast<long long>(*it));
  }
}

void check_thread(const Drawn& thread, std::size_t index, Layout layout, Faults& faults) {
  for (std::size_t i = 0; i < thread.ids.size(); ++i) {
    const std::int64_t id = thread.ids[i];
    if (i > 0 && id <= thread.ids[i - 1]) {
      faults.report("thread %zu: id %lld followed %lld", index, static_cast<long long>(id),
                    static_cast<long long>(thread.ids[i - 1]));
    }
    if (layout.worker(id) != 1) {
      faults.report("thread %zu: id %lld carries worker id %lld", index, static_cast<long long>(id),
                    static_cast<long long>(layout.worker(id)));
    }
    const std::int64_t tick_utc = layout.tick(id) + kBaseTime;
    const std::int64_t before = thread.chunk_before_ms[i / kChunk];
    const std::int64_t after = thread.chunk_after_ms[i / kChunk];
    if (tick_utc < before || tick_utc > after + kDriftBudgetMs) {
      faults.report("thread %zu: id %lld has the tick of UTC %lld, drawn between %lld and %lld",
                    index, static_cast<long long>(id), static_cast<long long>(tick_utc),
                    static_cast<long long>(before), static_cast<long long>(after));
    }
  }
}

Layout parse_layout(const char* text) {
  if (std::strcmp(text, "default") == 0) return {};
  const char* comma = std::strchr(text, ',');
  if (comma == nullptr) fail_setup(std::string("bad layout: ") + text);
  const std::string worker(text, comma);
  return {static_cast<int>(parse_number(worker.c_str(), 1, 21)),
          static_cast<int>(parse_number(comma + 1, 1, 21))};
}

int run_draw(const Library& library, const char* layout_text, std::uint64_t ids, int threads) {
  const Layout layout = parse_layout(layout_text);
  if (std::strcmp(layout_text, "default") != 0) {
    library.set_options(0, static_cast<std::uint8_t>(layout.worker_bits),
                        static_cast<std::uint8_t>(layout.seq_bits));
  } else {
    library.next_id();  // creates the generator, so that its pause is not timed
  }
  std::vector<Drawn> drawn(static_cast<std::size_t>(threads));
  tickmint_test::Barrier start(threads);
  std::vector<std::thread> workers;
  const std::int64_t started = monotonic_ms();
  for (int t = 0; t < threads; ++t) {
    const std::size_t count = ids / threads + (static_cast<std::uint64_t>(t) < ids % threads);
    workers.emplace_back([&, t, count] {
      start.arrive_and_wait();
      draw_chunks(library, count, drawn[static_cast<std::size_t>(t)]);
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::int64_t took = monotonic_ms() - started;
  Faults faults;
  for (std::size_t t = 0; t < drawn.size(); ++t) check_thread(drawn[t], t, layout, faults);
  check_no_repeats(drawn, faults);
  std::printf("draw %s: %llu ids from %d threads in %lld ms, %llu faults\n", layout_text,
              static_cast<unsigned long long>(ids), threads, static_cast<long long>(took),
              static_cast<unsigned long long>(faults.count()));
  return faults.count() == 0 ? 0 : 1;
}

// The worker id of change `k`: 2, 2, 3, 3, 2, 2, ...
std::uint32_t worker_id_of_change(std::uint64_t k) {
  return 2 + static_cast<std::uint32_t>(k / 2 % 2);
}

int run_reconfigure(const Library& library, std::uint64_t changes, int threads) {
  library.next_id();  // creates the generator
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> drawn_so_far{0};
  std::vector<Drawn> drawn(static_cast<std::size_t>(threads));
  tickmint_test::Barrier start(threads + 1);
  std::vector<std::thread> workers;
  const std::int64_t started = monotonic_ms();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::int64_t>& ids = drawn[static_cast<std::size_t>(t)].ids;
      start.arrive_and_wait();
      while (!done.load(std::memory_order_relaxed)) {
        ids.push_back(library.next_id());
        drawn_so_far.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  start.arrive_and_wait();
  for (std::uint64_t k = 0; k < changes; ++k) {
    const std::uint64_t target = drawn_so_far.load() + kDrawsBetweenChanges;
    while (drawn_so_far.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    library.set_worker_id(worker_id_of_change(k));
  }
  done.store(true, std::memory_order_relaxed);
  for (std::thread& worker : workers) worker.join();
  const std::int64_t took = monotonic_ms() - started;
  Faults faults;
  std::uint64_t total = 0;
  const Layout layout;
  for (std::size_t t = 0; t < drawn.size(); ++t) {
    total += drawn[t].ids.size();
    for (std::int64_t id : drawn[t].ids) {
      const std::int64_t worker = layout.worker(id);
      if (id == 0) {
        faults.report("thread %zu: NextId failed", t);
      } else if (worker != 1 && worker != 2 && worker != 3) {
        faults.report("thread %zu: id %lld carries worker id %lld, which was never set", t,
                      static_cast<long long>(id), static_cast<long long>(worker));
      }
    }
  }
  check_no_repeats(drawn, faults);
  std::printf(
      "reconfigure: %llu worker-id changes while %d threads drew %llu ids in %lld ms, "
      "%llu faults\n",
      static_cast<unsigned long long>(changes), threads, static_cast<unsigned long long>(total),
      static_cast<long long>(took), static_cast<unsigned long long>(faults.count()));
  return faults.count() == 0 ? 0 : 1;
}

// Rewrites the fake clock's offset; the threads wait at a barrier meanwhile,
// so no clock read sees the file half written.
void set_fake_offset(const std::string& offset) {
  const char* path = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (path == nullptr) fail_setup("clock-step needs FAKETIME_TIMESTAMP_FILE");
  std::ofstream file(path, std::ios::trunc);
  file << offset << "\n";
  if (!file.flush()) fail_setup(std::string("cannot write ") + path);
}

std::int64_t sequence_of(std::int64_t id, Layout layout) {
  return id & ((std::int64_t{1} << layout.seq_bits) - 1);
}

// The checks of a phase in which the clock reads the time it shows: ordinary
// ids within the drift budget, strictly increasing per thread.
void check_ordinary_phase(const std::vector<Drawn>& phase, const char* name, Layout layout,
                          Faults& faults) {
  for (std::size_t t = 0; t < phase.size(); ++t) {
    check_thread(phase[t], t, layout, faults);
    for (std::int64_t id : phase[t].ids) {
      if (sequence_of(id, layout) < 5) {
        faults.report("%s: id %lld is not an ordinary id", name, static_cast<long long>(id));
      }
    }
  }
}

std::int64_t highest_id(const std::vector<Drawn>& phase) {
  std::int64_t highest = 0;
  for (const Drawn& thread : phase) {
    for (std::int64_t id : thread.ids) highest = std::max(highest, id);
  }
  return highest;
}

std::int64_t lowest_id(const std::vector<Drawn>& phase) {
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (const Drawn& thread : phase) {
    for (std::int64_t id : thread.ids) lowest = std::min(lowest, id);
  }
  return lowest;
}

int run_clock_step(const Library& library, const char* layout_text, const std::string& offset,
                   std::uint64_t ids, int threads) {
  const Layout layout = parse_layout(layout_text);
  set_fake_offset("+0");
  if (std::strcmp(layout_text, "default") != 0) {
    library.set_options(0, static_cast<std::uint8_t>(layout.worker_bits),
                        static_cast<std::uint8_t>(layout.seq_bits));
  }
  const bool step_back = !offset.empty() && offset[0] == '-';
  std::vector<std::vector<Drawn>> phases(step_back ? 3 : 2,
                                         std::vector<Drawn>(static_cast<std::size_t>(threads)));
  // Between phases the main thread moves the clock while the others wait.
  std::size_t phase = 0;
  tickmint_test::Barrier boundary(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t p = 0; p < phases.size(); ++p) {
        boundary.arrive_and_wait();  // the clock is set for phase p
        draw_chunks(library, ids, phases[p][static_cast<std::size_t>(t)]);
        boundary.arrive_and_wait();  // phase p is over
      }
    });
  }
  const std::int64_t started = monotonic_ms();
  for (phase = 0; phase < phases.size(); ++phase) {
    if (phase == 1) set_fake_offset(offset);
    if (phase == 2) {
      set_fake_offset("+0");
      // Every tick issued so far lies at most the drift budget ahead.
      const std::int64_t last_tick_utc =
          layout.tick(std::max(highest_id(phases[0]), highest_id(phases[1]))) + kBaseTime;
      while (utc_ms() <= last_tick_utc) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    boundary.arrive_and_wait();
    boundary.arrive_and_wait();
  }
  for (std::thread& worker : workers) worker.join();
  const std::int64_t took = monotonic_ms() - started;
  Faults faults;
  check_ordinary_phase(phases[0], "before the step", layout, faults);
  if (step_back) {
    check_ordinary_phase(phases[2], "after the clock caught up", layout, faults);
    const std::int64_t earlier = std::max(highest_id(phases[0]), highest_id(phases[1]));
    if (lowest_id(phases[2]) <= earlier) {
      faults.report("after the clock caught up: id %lld is not above every earlier id %lld",
                    static_cast<long long>(lowest_id(phases[2])), static_cast<long long>(earlier));
    }
  } else {
    check_ordinary_phase(phases[1], "after the step", layout, faults);
  }
  std::vector<Drawn> all;
  for (const auto& p : phases) all.insert(all.end(), p.begin(), p.end());
  // At a step back an id is either a rollback id below the last tick issued
  // before it, or an ordinary id above every id issued before it.
  const std::int64_t before_step = highest_id(phases[0]);
  std::uint64_t rollback_ids = 0;
  for (const Drawn& thread : phases[1]) {
    for (std::int64_t id : thread.ids) {
      if (layout.worker(id) != 1) {
        faults.report("at the step: id %lld carries worker id %lld", static_cast<long long>(id),
                      static_cast<long long>(layout.worker(id)));
      }
      const bool rollback = sequence_of(id, layout) >= 1 && sequence_of(id, layout) <= 4;
      rollback_ids += rollback;
      if (step_back &&
          !(rollback ? layout.tick(id) < layout.tick(before_step) : id > before_step)) {
        faults.report(
            "at the step: id %lld is neither a rollback id below tick %lld nor above id "
            "%lld",
            static_cast<long long>(id), static_cast<long long>(layout.tick(before_step)),
            static_cast<long long>(before_step));
      }
    }
  }
  check_no_repeats(all, faults);
  std::printf(
      "clock-step %s %s: %zu phases of %llu ids from %d threads (%llu rollback ids at the "
      "step) in %lld ms, %llu faults\n",
      layout_text, offset.c_str(), phases.size(), static_cast<unsigned long long>(ids), threads,
      static_cast<unsigned long long>(rollback_ids), static_cast<long long>(took),
      static_cast<unsigned long long>(faults.count()));
  return faults.count() == 0 ? 0 : 1;
}

[[noreturn]] void usage() {
  fail_setup(
      "usage: tickmint_stress LIBRARY (draw LAYOUT IDS [THREADS] | reconfigure CHANGES "
      "[THREADS] | clock-step LAYOUT OFFSET IDS [THREADS])");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) usage();
  // The clock must not move before the first phase has begun.
  if (std::strcmp(argv[2], "clock-step") == 0) set_fake_offset("+0");
  const Library library = load_library(argv[1]);
  const std::string scenario = argv[2];
  int result = 2;
  if (scenario == "draw" && (argc == 5 || argc == 6)) {
    const int threads = argc == 6 ? static_cast<int>(parse_number(argv[5], 1, 256)) : 16;
    result = run_draw(library, argv[3], parse_number(argv[4], 1, 1000000000), threads);
  } else if (scenario == "reconfigure" && (argc == 4 || argc == 5)) {
    const int threads = argc == 5 ? static_cast<int>(parse_number(argv[4], 1, 256)) : 8;
    result = run_reconfigure(library, parse_number(argv[3], 1, 1000), threads);
  } else if (scenario == "clock-step" && (argc == 6 || argc == 7)) {
    const int threads = argc == 7 ? static_cast<int>(parse_number(argv[6], 1, 256)) : 4;
    result =
        run_clock_step(library, argv[3], argv[4], parse_number(argv[5], 1, 100000000), threads);
  } else {
    usage();
  }
  return std::fflush(stdout) == 0 ? result : 2;
}
