"""One scenario per process against the real library: python scenarios.py NAME.

The generator is process-wide, so every scenario that depends on its state
runs in a fresh interpreter. Each prints one JSON object on standard output
for test_tickmint.py to check; a scenario that is meant to fail lets its
exception end the process.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time

import tickmint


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
    ("set_options", (6, 262), "ValueError"),
    ("set_options", (-6, 6), "ValueError"),
    ("set_options", (6, None), "TypeError"),
    ("set_options", (6.0, 6), "TypeError"),
]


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


SCENARIOS = {
    function.__name__: function
    for function in [
        defaults,
        reconfigure,
        rejected_layout,
        rejected_worker_id,
        refused_arguments,
        threads,
        gil_released,
        fork_guard,
    ]
}

if __name__ == "__main__":
    print(json.dumps(SCENARIOS[sys.argv[1]]()))
