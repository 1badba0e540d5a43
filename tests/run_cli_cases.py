#!/usr/bin/env python3
"""Runs the tickmint command's cases (tests/data/cli_cases.json) against a
command given on the command line, as a user meets it: the packages'
commands (a wheel's console script, `python -m tickmint`, an npm package's
bin, `npx`), tickmint.exe under Wine, a cross-built command under qemu-user.

    python3 tests/run_cli_cases.py [--skip NAME=WHY]... -- COMMAND [ARG]...

Each case runs `COMMAND ARG... ARGS` in a process of its own, in the zone
Asia/Kolkata (far from UTC all year, so that a time taken from the local
clock shows), and its standard output (where the case gives one), standard
error and exit status are compared with the table's. A case named with
--skip is left out and reported with its reason: for a command that cannot
behave so by the nature of its platform (Windows has no SIGPIPE). Cases with
a clock are left out where libfaketime is not installed. Exit status 0 when
every case that ran passed, 1 otherwise. Standard library only.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TABLE = Path(__file__).resolve().parent / "data" / "cli_cases.json"
FAKETIME_PATHS = [
    Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"),
    Path("/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"),
]
ZONE = "Asia/Kolkata"


def faketime() -> Path | None:
    return next((path for path in FAKETIME_PATHS if path.exists()), None)


def run(case: dict, command: list[str]) -> subprocess.CompletedProcess:
    env = dict(os.environ, TZ=ZONE)
    if "clock" in case:
        env.update(LD_PRELOAD=str(faketime()), FAKETIME_FMT="%s", FAKETIME=f"@{case['clock']}",
                   FAKETIME_DONT_FAKE_MONOTONIC="1")
    argv = [*command, *case["args"]]
    if "shell" in case:
        argv = ["/bin/sh", "-c", case["shell"], "sh", "timeout", "20", *argv]
    stdin = case.get("stdin")
    try:
        return subprocess.run(argv, input=None if stdin is None else stdin.encode("latin-1"),
                              stdin=subprocess.DEVNULL if stdin is None else None,
                              capture_output=True, timeout=120, env=env)
    except subprocess.TimeoutExpired as timeout:
        return subprocess.CompletedProcess(argv, "timed out after 120 s", timeout.stdout or b"",
                                           timeout.stderr or b"")


def differences(case: dict, done: subprocess.CompletedProcess) -> list[str]:
    found = []
    got = {"out": done.stdout.decode("latin-1"), "err": done.stderr.decode("latin-1"),
           "status": done.returncode}
    for key in ("out", "err", "status"):
        if key in case and got[key] != case[key]:
            found.append(f"  {key}: expected {case[key]!r}\n  {' ' * len(key)}  got      {got[key]!r}")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--skip", action="append", default=[], metavar="NAME=WHY")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    cases = json.loads(TABLE.read_text(encoding="utf-8"))["cases"]
    skipped = dict(item.split("=", 1) for item in options.skip)
    unknown = set(skipped) - {case["name"] for case in cases}
    if unknown:
        parser.error(f"no such cases: {', '.join(sorted(unknown))}")
    if faketime() is None:
        skipped.update((case["name"], "no libfaketime") for case in cases if "clock" in case)
    chosen = [case for case in cases if case["name"] not in skipped]
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        runs = list(pool.map(lambda case: (case, run(case, options.command)), chosen))
    failed = 0
    for case, done in runs:
        found = differences(case, done)
        failed += bool(found)
        print(f"{'FAILED' if found else 'ok'} {case['name']}")
        for line in found:
            print(line)
    for name, why in skipped.items():
        print(f"skipped {name}: {why}")
    command = " ".join(options.command)
    print(f"run_cli_cases: {len(runs) - failed} passed, {failed} failed, {len(skipped)} skipped: {command}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
