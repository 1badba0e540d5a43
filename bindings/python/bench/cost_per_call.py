"""What one call of tickmint.next_id() costs, beside NextId called in a loop
in C, in one process, taking turns:

    python3 cost_per_call.py HELPER [ROUNDS [CALLS]]

HELPER is bindings/tests/cost_per_call.c built as a shared library against
the libtickmint that the package loads (bindings/python/bench.sh does both).
Uses a wide layout (1 bit of worker id, 21 of sequence: 2097147 ids per
millisecond), so that the ids per tick do not bound the rate. Prints the
median nanoseconds per call of each over ROUNDS rounds (default 15) of CALLS
calls (default 2000000).
"""

import ctypes
import statistics
import sys
import time

import tickmint


def per_call_ns(calls: int) -> float:
    next_id = tickmint.next_id
    start = time.perf_counter_ns()
    for _ in range(calls):
        last = next_id()
    elapsed = time.perf_counter_ns() - start
    assert last > 0
    return elapsed / calls


def main() -> None:
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 2_000_000
    tickmint.set_options(1, 21)
    tickmint.next_id()
    # Loaded after the package's copy, so that it binds to that copy.
    helper = ctypes.CDLL(sys.argv[1])
    c_loop = helper.tickmint_c_ns_per_call
    c_loop.argtypes = [ctypes.c_uint32]
    c_loop.restype = ctypes.c_double
    in_c, binding = [], []
    for _ in range(rounds):
        in_c.append(c_loop(calls))
        binding.append(per_call_ns(calls))
    base = statistics.median(in_c)
    value = statistics.median(binding)
    print(f"layout 1+21, {rounds} rounds of {calls} calls, median ns per call:")
    print(f"  NextId() in a C loop      {base:.1f}")
    print(f"  tickmint.next_id()        {value:.1f}  ({value / base:.2f}x)")


if __name__ == "__main__":
    main()
