"""One scenario per process against the real library: python scenarios.py NAME.

The generator is process-wide, so every scenario that depends on its state
runs in a fresh interpreter. Each prints one JSON object on standard output
for test_tickmint.py to check; a scenario that is meant to fail lets its
exception end the process.
"""

from __future__ import annotations

import ctypes
import json
import os
import sys
import threading
import time

import tickmint

# The widest value each C parameter holds: uint32_t worker id, uint8_t bit
# lengths. A value beyond it cannot be handed to the library unchanged.
C_MAXIMA = {"set_worker_id": [0xFFFFFFFF], "set_options": [0xFF, 0xFF]}


def utc_ms() -> int:
    return time.time_ns() // 1_000_000


def timed_next_id() -> dict:
    before = utc_ms()
    start = time.monotonic()
    identifier = tickmint.next_id()
    return {
        "id": identifier,
        "elapsed_s": time.monotonic() - start,
        "utc_before_ms": before,
        "utc_after_ms": utc_ms(),
    }


def defaults() -> dict:
    return timed_next_id()


def reconfigure() -> dict:
    tickmint.set_worker_id(42)
    narrow = timed_next_id()
    tickmint.set_options(10, 10)
    wide = timed_next_id()
    return {"narrow": narrow, "wide": wide}


def rejected_layout() -> dict:
    tickmint.set_options(10, 13)
    tickmint.next_id()
    return {}


def rejected_worker_id() -> dict:
    tickmint.set_worker_id(64)
    tickmint.next_id()
    return {}


# Calls the binding must refuse before they reach the library.
BAD_CALLS = [
    ("set_worker_id", ("7",), "TypeError"),
    ("set_worker_id", (7.0,), "TypeError"),
    ("set_worker_id", (True,), "TypeError"),
    ("set_worker_id", (-1,), "ValueError"),
    ("set_worker_id", (2**32 + 3,), "ValueError"),
    ("set_worker_id", (64,), "ValueError"),
    ("set_options", (6, 262), "ValueError"),
    ("set_options", (-6, 6), "ValueError"),
    ("set_options", (6, None), "TypeError"),
    ("set_options", (6.0, 6), "TypeError"),
    ("set_options", (10, 13), "ValueError"),
]


def raw_library() -> ctypes.CDLL:
    """The copy of the library that the binding loaded, called directly."""
    library = ctypes.CDLL("libtickmint.so.1", mode=os.RTLD_NOLOAD)
    library.SetOptions.argtypes = [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8]
    library.SetWorkerId.argtypes = [ctypes.c_uint32]
    library.NextId.restype = ctypes.c_int64
    return library


def library_verdict(call: str, args: list[int]) -> str:
    """Gives the library itself the arguments: "rejected" when its generator
    is unusable afterwards, else "accepted"."""
    library = raw_library()
    if call == "set_worker_id":
        library.SetWorkerId(*args)
    else:
        library.SetOptions(0, *args)
    return "rejected" if library.NextId() == 0 else "accepted"


def argument_case() -> dict:
    """One row of bindings/tests/argument_cases.json: what the binding made
    of it, whether the generator still gives ids, and, when the binding
    refused the row, what the library makes of it."""
    call, args = sys.argv[2], json.loads(sys.argv[3])
    report: dict = {"refused": None}
    try:
        getattr(tickmint, call)(*args)
    except (TypeError, ValueError) as error:
        report["refused"], report["message"] = type(error).__name__, str(error)
    report["utc_ms"] = utc_ms()
    try:
        report["next_id"] = tickmint.next_id()
    except tickmint.TickmintError as error:
        report["next_id"] = str(error)
    if report["refused"] and all(0 <= value <= top for value, top in zip(args, C_MAXIMA[call])):
        report["library"] = library_verdict(call, args)
    return report


def clock_behind() -> dict:
    """With the clock moved by libfaketime ($FAKETIME_TIMESTAMP_FILE): the
    binding refuses to reconfigure while the clock reads before the base
    time, and the generator goes on once it is right; the library given the
    same call is unusable afterwards."""
    clock = os.environ["FAKETIME_TIMESTAMP_FILE"]

    def set_clock(offset: str) -> None:
        with open(clock, "w") as file:
            file.write(offset)

    report = {"first": tickmint.next_id()}
    set_clock("-250000000")  # about 7.9 years back, before 2020-02-19
    try:
        tickmint.set_worker_id(5)
        report["binding"] = "accepted"
    except tickmint.TickmintError as error:
        report["binding"] = str(error)
    set_clock("+0")
    report["after_binding"] = tickmint.next_id()
    set_clock("-250000000")
    raw_library().SetWorkerId(5)
    set_clock("+0")
    report["after_library"] = raw_library().NextId()
    return report


def refused_arguments() -> dict:
    tickmint.set_worker_id(7)
    outcomes = []
    for name, args, _ in BAD_CALLS:
        try:
            getattr(tickmint, name)(*args)
            outcomes.append("accepted")
        except (TypeError, ValueError) as error:
            outcomes.append(type(error).__name__)
    return {"outcomes": outcomes, "id": tickmint.next_id()}


def threads() -> dict:
    count, per_thread = 8, 5000
    drawn: list[list[int]] = [[] for _ in range(count)]
    start = threading.Barrier(count)

    def draw(index: int) -> None:
        start.wait()
        drawn[index] = [tickmint.next_id() for _ in range(per_thread)]

    workers = [threading.Thread(target=draw, args=(i,)) for i in range(count)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return {"threads": drawn}


def gil_released() -> dict:
    """Counts the main thread's steps while another thread is inside the
    library's 1 s first SetWorkerId; ctypes holding the GIL would allow none."""
    inside = threading.Event()

    def configure() -> None:
        inside.set()
        tickmint.set_worker_id(5)

    worker = threading.Thread(target=configure)
    worker.start()
    inside.wait()
    steps = 0
    while worker.is_alive():
        time.sleep(0.01)
        steps += 1
    worker.join()
    return {"steps": steps}


def draw_in_child(write_end: int, worker_id: int | None, count: int) -> None:
    """Runs in a forked child: reports the guard's verdict and its ids."""
    report: dict = {}
    try:
        tickmint.next_id()
        report["first_draw"] = "allowed"
    except tickmint.TickmintError as error:
        report["first_draw"] = str(error)
    if worker_id is not None:
        tickmint.set_worker_id(worker_id)
        report["ids"] = [tickmint.next_id() for _ in range(count)]
    os.write(write_end, json.dumps(report).encode())
    os._exit(0)


def fork_child(worker_id: int | None, count: int) -> tuple[int, int]:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        draw_in_child(write_end, worker_id, count)
    os.close(write_end)
    return pid, read_end


def read_child(pid: int, read_end: int) -> dict:
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    return json.loads(b"".join(chunks))


def fork_guard() -> dict:
    count = 3000
    before_fork = [tickmint.next_id() for _ in range(count)]
    silent = fork_child(None, 0)
    configured = fork_child(9, count)
    after_fork = [tickmint.next_id() for _ in range(count)]
    return {
        "parent": before_fork + after_fork,
        "silent_child": read_child(*silent),
        "configured_child": read_child(*configured),
    }


def failure(call) -> dict | None:
    """What the call raised, as the caller meets it; None when it returned."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the type is what is reported
        return {"type": type(error).__name__, "message": str(error)}
    return None


def leased_draw() -> dict:
    """Under a lease (lease_record_run): ids without a call of set_worker_id."""
    return {"ids": [tickmint.next_id() for _ in range(3)]}


def lapsed_lease() -> dict:
    """Under a lease whose deadline has passed: what next_id raises."""
    return {"next_id": failure(tickmint.next_id)}


def refused_off_lease() -> dict:
    """Under a lease on worker id 9: asking for another worker id or layout,
    then drawing."""
    report = {"first": tickmint.next_id()}
    report["set_worker_id"] = failure(lambda: tickmint.set_worker_id(8))
    report["after_set_worker_id"] = tickmint.next_id()
    report["set_options"] = failure(lambda: tickmint.set_options(10, 10))
    report["after_set_options"] = tickmint.next_id()
    return report


SCENARIOS = {
    function.__name__: function
    for function in [
        defaults,
        reconfigure,
        rejected_layout,
        rejected_worker_id,
        refused_arguments,
        argument_case,
        clock_behind,
        threads,
        gil_released,
        fork_guard,
        leased_draw,
        lapsed_lease,
        refused_off_lease,
    ]
}

if __name__ == "__main__":
    print(json.dumps(SCENARIOS[sys.argv[1]]()))
