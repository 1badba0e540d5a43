"""``python -m tickmint`` against the tickmint command's own cases
(tests/data/cli_cases.json), each run as a user runs it, in a process of its
own, and what only the port has to show.

Needs TICKMINT_LIBRARY (the library that next draws from) and tickmint on
the import path.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent.parent.parent
CASES = json.loads((REPOSITORY / "tests" / "data" / "cli_cases.json").read_text())["cases"]
FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
COMMAND = [sys.executable, "-m", "tickmint"]
# Far from UTC all year: a time taken from the local clock shows.
ZONE = "Asia/Kolkata"


def run(case: dict) -> subprocess.CompletedProcess:
    env = dict(os.environ, TZ=ZONE)
    if "clock" in case:
        env.update(LD_PRELOAD=str(FAKETIME), FAKETIME_FMT="%s", FAKETIME=f"@{case['clock']}",
                   FAKETIME_DONT_FAKE_MONOTONIC="1")
    argv = [*COMMAND, *case["args"]]
    if "shell" in case:
        argv = ["/bin/sh", "-c", case["shell"], "sh", "timeout", "20", *argv]
    return subprocess.run(argv, input=case.get("stdin", "").encode("latin-1"),
                          capture_output=True, timeout=60, env=env)


class TheCommandsCases(unittest.TestCase):
    def test_each_case_gives_the_commands_output_and_status(self) -> None:
        self.assertTrue(CASES)
        with ThreadPoolExecutor(max_workers=8) as pool:
            runs = [(case, pool.submit(run, case)) for case in CASES
                    if "clock" not in case or FAKETIME.exists()]
            for case, future in runs:
                with self.subTest(case["name"]):
                    done = future.result()
                    if "out" in case:
                        self.assertEqual(done.stdout.decode("latin-1"), case["out"])
                    self.assertEqual(done.stderr.decode("latin-1"), case["err"])
                    self.assertEqual(done.returncode, case["status"])


class WhatThePortAdds(unittest.TestCase):
    def test_help_goes_to_standard_output(self) -> None:
        cases = [
            (["--help"], "Usage: tickmint COMMAND [OPTION]... [ARGUMENT]..."),
            (["next", "-h"], "Usage: tickmint next [-n COUNT] [-w N] [--json]"),
            (["decode", "--he"], "Usage: tickmint decode [-l W+S] [--json] [ID...]"),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                done = subprocess.run([*COMMAND, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stdout.splitlines()[0], first_line)
                self.assertEqual((done.stderr, done.returncode), ("", 0))

    def test_next_draws_ids_of_its_worker_that_decode_reads_back(self) -> None:
        drawn = subprocess.run([*COMMAND, "next", "-n", "3", "--worker-id=9"], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual((drawn.stderr, drawn.returncode), ("", 0))
        ids = [int(line) for line in drawn.stdout.splitlines()]
        self.assertEqual(len(ids), 3)
        self.assertEqual(ids, sorted(set(ids)))
        decoded = subprocess.run([*COMMAND, "decode", "--json"], input=drawn.stdout,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((decoded.stderr, decoded.returncode), ("", 0))
        rows = [json.loads(line) for line in decoded.stdout.splitlines()]
        self.assertEqual([row["id"] for row in rows], [str(i) for i in ids])
        self.assertEqual({row["worker_id"] for row in rows}, {9})


if __name__ == "__main__":
    unittest.main()
