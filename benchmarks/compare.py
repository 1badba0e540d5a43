#!/usr/bin/env python3
"""Prints the comparison table of one run of tickmint_benchmarks.

Usage: compare.py RESULTS.json

RESULTS.json is the --benchmark_out (JSON format) of one run. The fast
benchmarks run in rounds (--tickmint_rounds), each round measuring a path and
its floor moments apart: a figure is the median over the rounds, and a ratio
is the median over the rounds of the two figures of the same round.
"""

import json
import statistics
import sys

# Each path, the floor of its own road and the most it may cost against it.
PATHS = [
    # name, label, floor, target against the floor, target against the bare read
    ("floor_clock", "bare clock read (clock_gettime REALTIME)", None, None, None),
    ("floor_clock_lock", "  + uncontended std::mutex", None, None, None),
    ("floor_clock_lock_atomics", "  + reference count inc/dec", None, None, None),
    ("floor_local_clock_lock", "local-as-UTC clock + std::mutex", None, None, None),
    ("clock_utc", "UtcClock::now_ms", "floor_clock", None, None),
    ("clock_local_as_utc", "LocalAsUtcClock::now_ms", "floor_clock", 1.3, None),
    ("clock_local_as_utc_uncached", "local-as-UTC, converted every read", "floor_clock", None,
     None),
    ("library_next_id", "library NextId (dlopen)", "floor_clock_lock_atomics", 1.15, 2.2),
    ("bench_m1_worker", "bench SnowWorkerM1 via ISnowWorker", "floor_local_clock_lock", 1.2,
     None),
    ("bench_m1_facade", "bench DefaultIdGenerator method 1", "floor_local_clock_lock", None,
     None),
    ("bench_m2_facade", "bench DefaultIdGenerator method 2", "floor_local_clock_lock", None,
     None),
    ("peer_uuid_generate_time", "libuuid uuid_generate_time", "floor_clock", None, None),
]

SUSTAINED = [
    ("sustained_library", "library, 6+6 bits, seq 5..63"),
    ("sustained_bench_m1", "idgen_bench M1, 6+6 bits, seq 0..63"),
    ("sustained_bench_m2", "idgen_bench M2, 6+6 bits, seq 0..63"),
]
SUSTAINED_TARGET = 0.95

# Threads sharing one generator: NextId and the floor critical section under
# std::mutex and under the library's lock.
CONTENDED = ("next_id", "mutex_floor", "park_floor")
CONTENDED_THREADS = (1, 2, 4, 8, 16)
LATENCY_THREADS = (8, 16)
# Least ratio of NextId's ids/s to the std::mutex floor's, by thread count.
THROUGHPUT_TARGETS = {1: 0.95, 8: 1.8, 16: 1.8}
# Most ratio of NextId's 99.9th percentile to the std::mutex floor's.
P999_TARGETS = {16: 1.5}

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        threads = b.get("contenders", b.get("threads", 1))
        key = (b["run_name"].split("/")[0], int(threads))
        runs.setdefault(key, []).append(b)
    return data.get("context", {}), runs


def values(runs, key, field):
    out = []
    for r in runs.get(key, []):
        if field == "ns":
            out.append(r["real_time"] * TO_NS[r["time_unit"]])
        elif field in r:
            out.append(r[field])
    return out


def median(runs, key, field):
    v = values(runs, key, field)
    return statistics.median(v) if v else None


def median_ns(runs, name, threads=1):
    return median(runs, (name, threads), "ns")


def paired_ratio(runs, a, b, field="ns"):
    """Median over the rounds of a / b, both measured in the same round."""
    pairs = list(zip(values(runs, a, field), values(runs, b, field)))
    ratios = [x / y for x, y in pairs if y]
    return statistics.median(ratios) if ratios else None


def verdict(ok):
    return "met" if ok else "MISSED"


def table(rows, header):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
    print(line(header))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    context, runs = load(sys.argv[1])
    rounds = len(runs.get(("floor_clock", 1), []))
    load_avg = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    print(f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load average {load_avg or '?'} at the start; {rounds} rounds")
    print("figures: medians over the rounds; ratios: medians of the ratios within each round")
    print()

    labels = dict((p[0], p[1]) for p in PATHS)
    rows = []
    for name, label, floor, floor_target, bare_target in PATHS:
        ns = median_ns(runs, name)
        if ns is None:
            continue
        vs_bare = paired_ratio(runs, (name, 1), ("floor_clock", 1))
        vs_floor = paired_ratio(runs, (name, 1), (floor, 1)) if floor else None
        target = []
        if floor_target is not None and vs_floor is not None:
            target.append(f"floor<={floor_target} {verdict(vs_floor <= floor_target)}")
        if bare_target is not None and vs_bare is not None:
            target.append(f"bare<={bare_target} {verdict(vs_bare <= bare_target)}")
        rows.append([label, f"{ns:.1f}", f"{vs_bare:.2f}" if vs_bare else "-",
                     f"{vs_floor:.2f}" if vs_floor else "-",
                     labels[floor].strip(" +") if floor else "-", ", ".join(target) or "-"])
    if rows:
        print("Cost per identifier, one thread")
        table(rows, ["path", "ns/id", "x bare", "x floor", "floor of the path", "target"])
        print()

    rows = []
    for name, label in SUSTAINED:
        rate = median(runs, (name, 1), "ids_per_ms")
        limit = median(runs, (name, 1), "limit_per_ms")
        if rate is None or not limit:
            continue
        share = rate / limit
        rows.append([label, f"{rate:.3f}", f"{limit:.0f}", f"{100 * share:.2f} %",
                     f">={100 * SUSTAINED_TARGET:.0f} % {verdict(share >= SUSTAINED_TARGET)}"])
    if rows:
        print("Sustained rate, caller never pauses (whole drift cycles, after the head start)")
        table(rows, ["layout", "ids/ms", "limit/ms", "of limit", "target"])
        print()

    print_contended(runs)


def contended_key(kind, path, threads):
    return (f"{kind}_{path}", threads)


def print_contended(runs):
    next_id, mutex, park = CONTENDED
    rows = []
    for threads in CONTENDED_THREADS:
        keys = [contended_key("contended", p, threads) for p in CONTENDED]
        rates = [median(runs, k, "ids_per_second") for k in keys]
        if None in rates:
            continue
        vs_mutex = paired_ratio(runs, keys[0], keys[1], "ids_per_second")
        park_vs_mutex = paired_ratio(runs, keys[2], keys[1], "ids_per_second")
        goal = THROUGHPUT_TARGETS.get(threads)
        target = f">={goal:.2f} {verdict(vs_mutex >= goal)}" if goal else "-"
        rows.append([str(threads)] + [f"{r / 1e6:.2f}" for r in rates] +
                    [f"{vs_mutex:.2f}", f"{park_vs_mutex:.2f}", target])
    if rows:
        print("Threads sharing one generator (1+21 bits): aggregate millions of ids per second")
        print("  floor: reference count, lock, clock read, last tick and sequence updated")
        table(rows, ["threads", "NextId", "std::mutex floor", "park-lock floor",
                     "NextId/mutex floor", "park/mutex floor", "target"])
        print()

    rows = []
    for threads in CONTENDED_THREADS:
        keys = [contended_key("contended", p, threads) for p in CONTENDED]
        cpu = [median(runs, k, "cpu_ns_per_id") for k in keys]
        if None in cpu:
            continue
        vs_mutex = paired_ratio(runs, keys[0], keys[1], "cpu_ns_per_id")
        target = f"<=1.00 {verdict(vs_mutex <= 1.0)}" if threads > 1 else "-"
        rows.append([str(threads)] + [f"{c:.0f}" for c in cpu] + [f"{vs_mutex:.2f}", target])
    if rows:
        print("CPU time per id (user + system, getrusage), ns")
        table(rows, ["threads", "NextId", "std::mutex floor", "park-lock floor",
                     "NextId/mutex floor", "target"])
        print()

    rows = []
    for threads in LATENCY_THREADS:
        mutex_key = contended_key("latency", mutex, threads)
        for path, label in ((next_id, "NextId"), (mutex, "std::mutex floor"),
                            (park, "park-lock floor")):
            key = contended_key("latency", path, threads)
            q = [median(runs, key, f) for f in ("p50_ns", "p99_ns", "p999_ns")]
            if None in q:
                continue
            vs_mutex = paired_ratio(runs, key, mutex_key, "p999_ns")
            goal = P999_TARGETS.get(threads) if path == next_id else None
            target = f"<={goal:.2f} {verdict(vs_mutex <= goal)}" if goal else "-"
            rows.append([str(threads), label] + [f"{x / 1e3:.2f}" for x in q] +
                        [f"{vs_mutex:.2f}", target])
    if rows:
        print("Latency of one call, every call timed: percentiles in microseconds")
        table(rows, ["threads", "path", "p50", "p99", "p99.9", "p99.9/mutex floor", "target"])

if __name__ == "__main__":
    main()
