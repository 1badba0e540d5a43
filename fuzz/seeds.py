#!/usr/bin/env python3
"""Writes the hand-made seed inputs of both fuzz targets into fuzz/corpus/.

Each seed is a readable script encoded the way the targets decode their
input with libFuzzer's FuzzedDataProvider: integers are taken from the end of
the input, most significant byte first, in as many bytes as their range
needs. Run it after changing how a target reads its input:

    python3 fuzz/seeds.py

The files named finding-* are inputs that the fuzzer itself found, each of
a fault since mended; this script leaves them as they are.
"""
import os

EARLIEST_BASE_TIME = 631123200000
LATEST_READING = (1 << 41) - (1 << 34)
NOW = 1797811200000  # 2026-12-21 00:00:00 UTC
MAX_BURST = 256


class Input:
    """Collects values in the order the target consumes them."""

    def __init__(self):
        self.taken = []

    def range(self, low, high, value):
        assert low <= value <= high, (low, high, value)
        span, offset, count = high - low, 0, 0
        while offset < 64 and (span >> offset) > 0:
            offset += 8
            count += 1
        self.taken += (value - low).to_bytes(count, "big") if count else b""
        return self

    def boolean(self, value):
        return self.range(0, 255, 1 if value else 0)

    def u32(self, value):
        return self.range(0, (1 << 32) - 1, value)

    def data(self):
        return bytes(reversed(self.taken))


# ---- the worker target ----------------------------------------------------


def small_or_any(i, value):
    if value <= 40:
        i.boolean(True).range(0, 40, value)
    else:
        i.boolean(False).u32(value)


def limit(bits):
    return (1 << min(bits, 31)) - 1


def worker_seed(start, base_back, wbits, sbits, worker, max_seq, min_seq, drift, steps, method=1):
    """`base_back` None takes base time 0 (the library's default base)."""
    i = Input().range(EARLIEST_BASE_TIME, LATEST_READING, start)
    i.range(0, 2, method)
    if base_back is None:
        i.range(0, 4, 0)
    else:
        i.range(0, 4, 2).range(0, 100000, base_back)
    i.range(0, 23, wbits).range(0, 23, sbits)
    i.range(0, limit(wbits), worker)
    i.range(0, limit(sbits), max_seq).range(0, limit(sbits), min_seq)
    small_or_any(i, drift)
    for step in steps:
        step(i)
    return i.data()


def same(i):
    i.range(0, 9, 0)


def plus_one(i):
    i.range(0, 9, 1)


def back(ms):
    return lambda i: i.range(0, 9, 3).range(1, 16, ms)


def far_back(ms):
    return lambda i: i.range(0, 9, 4).range(1, LATEST_READING, ms)


def gap(ms):
    return lambda i: i.range(0, 9, 5).range(16, 1 << 36, ms)


def burst(calls, forward=False):
    return lambda i: i.range(0, 9, 7 if forward else 6).range(2, MAX_BURST, calls)


CHANGES = ["nothing", "worker_id", "min_seq", "max_seq", "drift", "layout", "base_time", "method"]


def reconfigure(change, value=0, second=0):
    def step(i):
        i.range(0, 9, 8).range(0, len(CHANGES) - 1, CHANGES.index(change))
        small_or_any(i, value)
        i.u32(second)

    return step


def one_bit_layout_second(seq_bits):
    """The second value of a layout change to 1+seq_bits with worker id 1, as
    SetOptions(0, 1, seq_bits) sets it: the sequence bits are 3 plus the
    value modulo 19, and the worker id the value modulo 2."""
    second = seq_bits - 3
    return second if second % 2 == 1 else second + 19


# A layout change to 6+6 with worker id 7, as SetWorkerId(7) sets it (with a
# first value of 5): sequence bits 3 + 199 % 14, worker id 199 % 64.
SIX_SIX_WORKER_7 = 199


NINE_LAYOUTS = (
    [s for seq in (3, 13, 14, 15, 16, 17, 18, 19, 20)
     for s in (reconfigure("layout", 0, one_bit_layout_second(seq)), gap(500))]
    + [reconfigure("layout", 5, SIX_SIX_WORKER_7), gap(500), burst(250), burst(250)])


def default_record(steps, drift=2000):
    return worker_seed(NOW, 5000, 6, 6, 1, 0, 5, drift, steps)


WORKER_SEEDS = {
    # A busy millisecond: the worker borrows ticks and waits once the budget
    # of 3 is spent, then the clock moves on.
    "drift-and-wait": worker_seed(NOW, 5000, 6, 6, 1, 0, 5, 3,
                                  [burst(250), burst(250), plus_one, burst(60, True)]),
    # Steps back of a few milliseconds, each answered by a short rollback run
    # and followed by the clock's return to the last tick; more runs than
    # there are rollback slots.
    "six-step-backs": default_record(
        [same] + [s for _ in range(6) for s in (back(3), burst(3), plus_one, plus_one, plus_one)]),
    # Reconfigurations between calls within one millisecond: the same record
    # again, another worker id, another sequence range.
    "reconfigure-within-a-tick": default_record(
        [burst(3), reconfigure("nothing"), same, reconfigure("worker_id", 7), same,
         reconfigure("worker_id", 1), same, reconfigure("min_seq", 0), same,
         reconfigure("max_seq", 9), burst(8)]),
    # The clock steps back while the worker drifts, then the budget runs out.
    "step-back-while-drifting": worker_seed(NOW, 5000, 6, 6, 1, 0, 5, 2,
                                            [burst(62), back(12), burst(200)]),
    # Long idle gaps and a jump back of years.
    "gaps-and-far-back": default_record(
        [same, gap(1 << 30), burst(70), far_back(1 << 38), burst(5), gap(1 << 36), same]),
    # The library's default base time lies after this clock, whose ticks are
    # then negative.
    "clock-before-default-base": worker_seed(1500000000000, None, 6, 6, 3, 0, 5, 0,
                                             [burst(6), plus_one]),
    # A clock set back far behind a base time only 100 ms before the last
    # tick: four rollback runs use up the ticks down to 1, and the worker
    # must go on without waiting for the clock to come back.
    "far-back-near-base": worker_seed(NOW, 100, 6, 6, 1, 0, 5, 2,
                                      [same, far_back(10**6), burst(250), burst(250)]),
    # idgen_bench's own record (sequence from 0), and its narrowest layout:
    # no worker-id bits and two sequence bits.
    "bench-record": worker_seed(NOW, 5000, 6, 6, 1, 0, 0, 0,
                                [burst(70), back(2), burst(5), plus_one, plus_one]),
    "bench-narrowest": worker_seed(NOW, 100, 0, 2, 0, 0, 0, 1,
                                   [burst(9), back(4), burst(9), gap(100), burst(9)]),
    # New bit layouts, base times and methods mid-run.
    "relayout": default_record(
        [burst(70), reconfigure("layout", 3, 9), burst(20), reconfigure("base_time", 1, 700),
         burst(5), back(2), burst(5), reconfigure("method", 2), reconfigure("drift", 1),
         burst(40)], drift=4),
    # 5+7, then 6+6 with worker 3 and the clock 3 s back: the rollback ids of
    # 6+6 (worker part 192, slots 1..4) have the values of ordinary ids that
    # 5+7 issued on the same ticks (worker part 128, sequence 65..68).
    "same-sum-relayout-then-back": worker_seed(
        NOW, 5000, 5, 7, 1, 0, 5, 2000,
        [burst(250)] * 8 + [reconfigure("layout", 5, 3), far_back(3000)] + [burst(250)] * 2),
    # A base time 100 ms back and ids of 6+6 on the ticks 100, 200 and 400,
    # then 5+6: its ticks from 405 on, shifted by one bit less, hold the
    # values of the ticks from 202 on of 6+6, so the worker jumps ahead past
    # them; then steps back and returns to 6+6.
    "smaller-sum-relayout": worker_seed(
        NOW, 100, 6, 6, 1, 0, 5, 2000,
        [burst(250), gap(100), burst(250), gap(200), burst(250), reconfigure("layout", 4, 33),
         burst(250), back(5),
         burst(100), reconfigure("layout", 5, 3), far_back(2000), burst(250), plus_one,
         burst(50)]),
    # From 19+3 (a tick shift of 22) to 1+3 (4) after a long run: the worker
    # jumps ahead past the old values, to a last tick beyond what a shift of
    # 22 can compose, and back to 19+3, which then carries the last tick over
    # by value.
    "wide-relayout-swings": worker_seed(
        NOW, 100, 19, 3, 1, 0, 5, 2000,
        [burst(20), gap(1 << 26), burst(20), reconfigure("layout", 0, 0), burst(20), back(3),
         burst(20), reconfigure("layout", 18, 1), burst(20), far_back(5000), burst(20),
         plus_one, burst(20)]),
    # Nine layouts 1+S, S = 3 and 13 to 20, half a second apart with one id
    # each, then worker 7 of 6+6: its tick shift lies between theirs, and its
    # first id belongs on the clock's tick, where none of their values lie.
    # With the library's base time, and with one 5 s back.
    "nine-layouts-then-between": worker_seed(NOW, None, 6, 6, 1, 0, 5, 2000, NINE_LAYOUTS),
    "nine-layouts-then-between-near-base": default_record(NINE_LAYOUTS),
}

# ---- the rules target -----------------------------------------------------


def near(i, low, high, value, bits):
    if low <= value <= high:
        i.boolean(True).range(low, high, value)
    else:
        i.boolean(False).range(-(1 << (bits - 1)) if low < 0 else 0,
                               (1 << (bits - 1)) - 1 if low < 0 else (1 << bits) - 1, value)


def base_choice(i, base, reading):
    if base == 0:
        i.range(0, 6, 0)
    elif base == EARLIEST_BASE_TIME - 1:
        i.range(0, 6, 1)
    elif base == reading + 1:
        i.range(0, 6, 4)
    else:
        i.range(0, 6, 5).range(EARLIEST_BASE_TIME, LATEST_READING, base)


def library_rules_seed(reading, base, wbits, sbits, worker, max_seq, min_seq, draws, method=1):
    i = Input().boolean(True).range(0, LATEST_READING, reading)
    near(i, 0, 2, method, 8)
    base_choice(i, base, reading)
    near(i, 0, 23, wbits, 8)
    near(i, 0, 23, sbits, 8)
    near(i, 0, 1 << 20, worker, 32)
    near(i, 0, 1 << 21, max_seq, 32)
    near(i, 0, 1 << 21, min_seq, 32)
    near(i, 0, 40, 3, 32)
    i.range(1, 300, draws)
    return i.data()


def facade_rules_seed(reading, base, wbits, sbits, worker, max_seq, min_seq, draws, method=1):
    i = Input().boolean(False).range(0, LATEST_READING, reading)
    near(i, 0, 3, method, 16)
    base_choice(i, base, reading)
    near(i, 0, 23, wbits, 8)
    near(i, 0, 23, sbits, 8)
    near(i, 0, 1024, worker, 16)
    near(i, -2, 1 << 21, max_seq, 32)
    near(i, -2, 1 << 21, min_seq, 32)
    near(i, -1, 40, 0, 32)
    i.range(1, 300, draws)
    return i.data()


B = NOW - 5000
RULES_SEEDS = {
    "library-default-record": library_rules_seed(NOW, B, 6, 6, 1, 0, 5, 150),
    "library-base-time-default": library_rules_seed(1500000000000, 0, 6, 6, 1, 0, 5, 20),
    "library-base-time-ahead": library_rules_seed(NOW, NOW + 1, 6, 6, 1, 0, 5, 1),
    "library-no-worker-bits": library_rules_seed(NOW, B, 0, 6, 0, 0, 5, 1),
    "library-bit-budget": library_rules_seed(NOW, B, 250, 10, 1, 0, 5, 1),
    "library-worker-id": library_rules_seed(NOW, B, 6, 6, 64, 0, 5, 1),
    "library-seq-bits": library_rules_seed(NOW, B, 21, 1, 1, 0, 5, 1),
    "library-max-seq": library_rules_seed(NOW, B, 6, 6, 1, 64, 5, 1),
    "library-min-seq": library_rules_seed(NOW, B, 6, 2, 1, 0, 5, 1),
    "library-min-above-max": library_rules_seed(NOW, B, 6, 6, 1, 10, 20, 60),
    "facade-bench-record": facade_rules_seed(NOW, B, 6, 6, 1, 0, 0, 150),
    "facade-classic-worker": facade_rules_seed(NOW, B, 6, 6, 1, 0, 0, 150, method=2),
    "facade-no-worker-bits": facade_rules_seed(NOW, B, 0, 2, 0, 0, 0, 40),
    "facade-base-time-zero": facade_rules_seed(NOW, 0, 6, 6, 1, 0, 0, 1),
    "facade-worker-id": facade_rules_seed(NOW, B, 6, 0, 100, 0, 0, 1),
    "facade-negative-min": facade_rules_seed(NOW, B, 6, 6, 1, 0, -1, 1),
}


def write(target, seeds):
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("worker_fuzzer", WORKER_SEEDS)
    write("rules_fuzzer", RULES_SEEDS)
