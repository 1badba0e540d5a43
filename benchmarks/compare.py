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

THREADS = ("library_next_id_threads", "floor_clock_lock_atomics_threads",
           "floor_generator_threads")

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        key = (b["run_name"].split("/")[0], int(b.get("threads", 1)))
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

    rows = []
    library, composition, generator = THREADS
    for threads in (1, 2, 4, 8):
        lib = median(runs, (library, threads), "items_per_second")
        floor = median(runs, (composition, threads), "items_per_second")
        gen = median(runs, (generator, threads), "items_per_second")
        if lib is None or floor is None or gen is None:
            continue
        vs_floor = paired_ratio(runs, (library, threads), (composition, threads),
                                "items_per_second")
        vs_gen = paired_ratio(runs, (library, threads), (generator, threads),
                              "items_per_second")
        target = f">=1.00 {verdict(vs_floor >= 1.0)}" if threads == 8 else "-"
        rows.append([str(threads), f"{lib / 1e6:.2f}", f"{floor / 1e6:.2f}", f"{gen / 1e6:.2f}",
                     f"{vs_floor:.2f}", f"{vs_gen:.2f}", target])
    if rows:
        print("Threads sharing one generator: aggregate millions of ids per second")
        print("  floor: clock + lock + 2 atomics on one shared line; generator floor: the same")
        print("  plus a last tick and sequence updated under the lock, on the next line")
        table(rows, ["threads", "NextId", "floor", "generator floor", "NextId/floor",
                     "NextId/generator floor", "target"])


if __name__ == "__main__":
    main()
