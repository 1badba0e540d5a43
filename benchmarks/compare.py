#!/usr/bin/env python3
"""Prints the comparison table of one run of tickmint_benchmarks.

Usage: compare.py [--chart FILE.svg] RESULTS.json

RESULTS.json is the --benchmark_out (JSON format) of one run. The fast
benchmarks run in rounds (--tickmint_rounds), each round measuring a path and
its floor moments apart: a figure is the median over the rounds, and a ratio
is the median over the rounds of the two figures of the same round. With
--chart it also draws millions of ids per second against threads, NextId and
the std::mutex floor, back to back and with work, as an SVG file.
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
    ("library_worker_fresh", "library SnowWorkerM1 alone", "floor_clock", None, None),
    ("library_worker_relaid", "  after 380 layout changes", "library_worker_fresh", 1.10, None),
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
# std::mutex and under the library's lock, each caller doing WORK clock reads
# between its calls (0: back to back).
CONTENDED = ("next_id", "mutex_floor", "park_floor")
CONTENDED_THREADS = (1, 2, 4, 8, 16)
WORK = (0, 1, 4)
WORK_LABELS = {0: "back to back", 1: "1 clock read of work per id", 4: "4 clock reads of work per id"}
# Least ratio of NextId's ids/s to the std::mutex floor's, by (work, threads).
# One thread: cost at most 1.10x the floor's. Four reads: above what the lock
# gave before its spinners looked at it every 4 us instead of every 1 us:
# 1.31 and 1.48 at 8 and 16 threads in two runs on this machine, which agreed.
THROUGHPUT_TARGETS = {}
for _work in WORK:
    THROUGHPUT_TARGETS[(_work, 1)] = 1 / 1.10
for _threads in (8, 16):
    THROUGHPUT_TARGETS[(0, _threads)] = 1.8
    THROUGHPUT_TARGETS[(1, _threads)] = 1.8
THROUGHPUT_ABOVE = {(4, 8): 1.31, (4, 16): 1.48}
# Most ratio of NextId's 99.9th percentile to the std::mutex floor's.
P999_TARGETS = {(work, 16): 1.5 for work in WORK}
# Least share of the least-served thread against the most-served one.
FAIRNESS_TARGETS = {(work, 16): 0.5 for work in WORK}
# Most ratio of NextId's CPU time per id to the std::mutex floor's.
CPU_TARGET = 1.0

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
        if "work_reads" in b:
            key += (int(b["work_reads"]),)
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
    args = sys.argv[1:]
    chart = None
    if len(args) == 3 and args[0] == "--chart":
        chart, args = args[1], args[2:]
    if len(args) != 1:
        sys.exit(__doc__.strip())
    context, runs = load(args[0])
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

    missed = print_contended(runs)
    if chart:
        draw_chart(runs, chart, context)
        print(f"\nchart: {chart}")
    if missed:
        print(f"\nMISSED: {len(missed)} goal(s) of the threaded runs: " + "; ".join(missed))
    else:
        print("\nEvery goal of the threaded runs met")


def contended_key(kind, path, threads, work):
    return (f"{kind}_{path}", threads, work)


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


class Goals:
    """Formats each goal with its verdict and keeps the missed ones."""

    def __init__(self):
        self.missed = []

    def check(self, what, value, ok, text):
        if value is None:
            return f"{text} ?"
        if not ok:
            self.missed.append(what)
        return f"{text} {verdict(ok)}"


def print_contended(runs):
    next_id, mutex, lock = CONTENDED
    goals = Goals()
    for work in WORK:
        label = WORK_LABELS[work]
        rows = []
        for threads in CONTENDED_THREADS:
            keys = [contended_key("contended", p, threads, work) for p in CONTENDED]
            rates = [median(runs, k, "ids_per_second") for k in keys]
            if None in rates:
                continue
            vs_mutex = paired_ratio(runs, keys[0], keys[1], "ids_per_second")
            lock_vs_mutex = paired_ratio(runs, keys[2], keys[1], "ids_per_second")
            target = "-"
            if (work, threads) in THROUGHPUT_TARGETS:
                goal = THROUGHPUT_TARGETS[(work, threads)]
                target = goals.check(f"throughput {label}, {threads} threads", vs_mutex,
                                     vs_mutex is not None and vs_mutex >= goal, f">={goal:.2f}")
            elif (work, threads) in THROUGHPUT_ABOVE:
                goal = THROUGHPUT_ABOVE[(work, threads)]
                target = goals.check(f"throughput {label}, {threads} threads", vs_mutex,
                                     vs_mutex is not None and vs_mutex > goal, f">{goal:.2f}")
            rows.append([str(threads)] + [f"{r / 1e6:.2f}" for r in rates] +
                        [fmt(vs_mutex), fmt(lock_vs_mutex), target])
        if rows:
            print(f"Threads sharing one generator (1+21 bits), {label}: "
                  "aggregate millions of ids per second")
            print("  floor: reference count, lock, clock read, last tick and sequence updated")
            table(rows, ["threads", "NextId", "std::mutex floor", "park-lock floor",
                         "NextId/mutex floor", "park/mutex floor", "target"])
            print()

        rows = []
        for threads in CONTENDED_THREADS:
            keys = [contended_key("contended", p, threads, work) for p in CONTENDED]
            cpu = [median(runs, k, "cpu_ns_per_id") for k in keys]
            fair = [median(runs, k, "fairness") for k in keys]
            if None in cpu:
                continue
            cpu_vs_mutex = paired_ratio(runs, keys[0], keys[1], "cpu_ns_per_id")
            cpu_target = "-"
            if threads > 1:
                cpu_target = goals.check(f"CPU per id {label}, {threads} threads", cpu_vs_mutex,
                                         cpu_vs_mutex is not None and cpu_vs_mutex <= CPU_TARGET,
                                         f"<={CPU_TARGET:.2f}")
            fair_target = "-"
            if (work, threads) in FAIRNESS_TARGETS:
                goal = FAIRNESS_TARGETS[(work, threads)]
                fair_target = goals.check(f"fairness {label}, {threads} threads", fair[0],
                                          fair[0] is not None and fair[0] >= goal, f">={goal:.2f}")
            rows.append([str(threads)] + [f"{c:.0f}" for c in cpu] +
                        [fmt(cpu_vs_mutex), cpu_target] + [fmt(f) for f in fair] + [fair_target])
        if rows:
            print(f"CPU time per id (user + system, getrusage), ns, and least/most ids per "
                  f"thread, {label}")
            table(rows, ["threads", "NextId", "mutex floor", "park floor", "NextId/mutex",
                         "target", "fair NextId", "fair mutex", "fair park", "target"])
            print()

        rows = []
        for threads in CONTENDED_THREADS:
            mutex_key = contended_key("latency", mutex, threads, work)
            for path, name in ((next_id, "NextId"), (mutex, "std::mutex floor"),
                               (lock, "park-lock floor")):
                key = contended_key("latency", path, threads, work)
                q = [median(runs, key, f) for f in ("p50_ns", "p99_ns", "p999_ns")]
                if None in q:
                    continue
                ratios = [paired_ratio(runs, key, mutex_key, f)
                          for f in ("p50_ns", "p99_ns", "p999_ns")]
                target = "-"
                if path == next_id and (work, threads) in P999_TARGETS:
                    goal = P999_TARGETS[(work, threads)]
                    target = goals.check(f"p99.9 {label}, {threads} threads", ratios[2],
                                         ratios[2] is not None and ratios[2] <= goal,
                                         f"p99.9<={goal:.2f}")
                rows.append([str(threads), name] + [f"{x / 1e3:.2f}" for x in q] +
                            ["/".join(fmt(r) for r in ratios), target])
        if rows:
            print(f"Latency of one call, every call timed, {label}: percentiles in microseconds")
            table(rows, ["threads", "path", "p50", "p99", "p99.9", "x mutex p50/p99/p99.9",
                         "target"])
            print()
    return goals.missed


def draw_chart(runs, path, context):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams["svg.hashsalt"] = "tickmint"
    fig, ax = plt.subplots(figsize=(10, 4.8))
    colours = {0: "tab:blue", 1: "tab:orange", 4: "tab:green"}
    for work in WORK:
        for path_name, style, name in (("next_id", "-", "NextId"),
                                       ("mutex_floor", "--", "std::mutex floor")):
            xs, ys = [], []
            for threads in CONTENDED_THREADS:
                rate = median(runs, contended_key("contended", path_name, threads, work),
                              "ids_per_second")
                if rate is not None:
                    xs.append(threads)
                    ys.append(rate / 1e6)
            if xs:
                ax.plot(xs, ys, style, marker="o", color=colours[work],
                        label=f"{name}, {WORK_LABELS[work]}")
    ax.set_xscale("log", base=2)
    ax.set_xticks(CONTENDED_THREADS)
    ax.set_xticklabels([str(t) for t in CONTENDED_THREADS])
    ax.set_xlabel("threads sharing one generator")
    ax.set_ylabel("millions of ids per second")
    ax.set_ylim(bottom=0)
    load_avg = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    ax.set_title("NextId and the same critical section under std::mutex, 1+21 bits\n"
                 f"{context.get('num_cpus', '?')} CPUs, load averages {load_avg or '?'} "
                 "at the start", fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.savefig(path, bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)


if __name__ == "__main__":
    main()
