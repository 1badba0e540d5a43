"""Tests of the tickmint package against the real library.

Needs TICKMINT_LIBRARY (the library to test) and tickmint on the import
path. Every scenario runs in its own interpreter (scenarios.py); they are all
started at once, since each pays the library's 500 ms pauses.
"""

from __future__ import annotations

import datetime
import json
import os
import re
import subprocess
import sys
import unittest
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path

import tickmint

HERE = Path(__file__).resolve().parent
REPOSITORY = HERE.parent.parent.parent
SCENARIOS = HERE / "scenarios.py"
BASE_TIME_MS = 1582136402000
TWO_TO_53 = 2**53

sys.path.insert(0, str(HERE))
from scenarios import BAD_CALLS  # noqa: E402

_pool = ThreadPoolExecutor(max_workers=16)
_started: dict[str, Future] = {}


def run_python(args: list[str], env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, *args],
        capture_output=True,
        text=True,
        timeout=60,
        env=os.environ.copy() if env is None else env,
    )


def start_scenario(name: str) -> Future:
    if name not in _started:
        _started[name] = _pool.submit(run_python, [str(SCENARIOS), name])
    return _started[name]


def scenario(name: str) -> subprocess.CompletedProcess:
    return start_scenario(name).result()


def scenario_output(name: str) -> dict:
    done = scenario(name)
    if done.returncode != 0:
        raise AssertionError(f"scenario {name} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def setUpModule() -> None:
    for name in [
        "defaults",
        "reconfigure",
        "rejected_layout",
        "rejected_worker_id",
        "refused_arguments",
        "threads",
        "gil_released",
        "fork_guard",
    ]:
        start_scenario(name)


def tearDownModule() -> None:
    _pool.shutdown()


class FreshProcess(unittest.TestCase):
    def test_first_id_has_worker_1_sequence_5_and_the_utc_tick(self) -> None:
        first = scenario_output("defaults")
        self.assertEqual(first["id"] & 0xFFF, (1 << 6) | 5)
        tick = first["id"] >> 12
        self.assertGreaterEqual(tick, first["utc_before_ms"] - BASE_TIME_MS)
        self.assertLessEqual(tick, first["utc_after_ms"] - BASE_TIME_MS)
        self.assertGreaterEqual(first["elapsed_s"], 0.5)

    def test_reconfigured_ids_carry_the_new_worker_id_and_layout(self) -> None:
        drawn = scenario_output("reconfigure")
        narrow, wide = drawn["narrow"], drawn["wide"]
        self.assertEqual(narrow["id"] & 0xFFF, (42 << 6) | 5)
        # SetOptions puts the worker id back to 1; 10 + 10 bits lift the id
        # past 2**53, where a float or a JavaScript Number loses its low bits.
        self.assertGreater(wide["id"], TWO_TO_53)
        self.assertEqual(wide["id"] & 0xFFFFF, (1 << 10) | 5)
        tick = wide["id"] >> 20
        self.assertGreaterEqual(tick, narrow["utc_before_ms"] - BASE_TIME_MS)
        self.assertLessEqual(tick, wide["utc_after_ms"] - BASE_TIME_MS)

    def test_rejected_setting_reports_then_next_id_raises(self) -> None:
        cases = [
            ("rejected_layout", "tickmint: error\uff1aWorkerIdBitLength + SeqBitLength <= 22"),
            ("rejected_worker_id", "tickmint: WorkerId error. (range:[0, 63 ]"),
        ]
        for name, library_line in cases:
            with self.subTest(name):
                done = scenario(name)
                self.assertNotEqual(done.returncode, 0)
                lines = done.stderr.splitlines()
                self.assertEqual(lines[0], library_line)
                self.assertRegex(
                    lines[-1],
                    r"^tickmint\.TickmintError: tickmint: NextId failed; .*standard error$",
                )

    def test_arguments_that_do_not_fit_never_reach_the_library(self) -> None:
        done = scenario("refused_arguments")
        self.assertEqual(done.stderr, "")
        refused = json.loads(done.stdout)
        self.assertEqual(refused["outcomes"], [expected for _, _, expected in BAD_CALLS])
        # Any of them reaching the library would have changed worker id 7.
        self.assertEqual((refused["id"] >> 6) & 63, 7)

    def test_threads_draw_distinct_ids_each_in_increasing_order(self) -> None:
        drawn = scenario_output("threads")["threads"]
        every_id = [identifier for ids in drawn for identifier in ids]
        self.assertEqual(len(set(every_id)), len(every_id))
        for ids in drawn:
            self.assertEqual(ids, sorted(ids))
            self.assertEqual(len(set(ids)), len(ids))


    def test_a_call_into_the_library_lets_other_threads_run(self) -> None:
        # The main thread sleeps 10 ms per step while another spends about a
        # second in the library; with the GIL held it could take no step.
        self.assertGreater(scenario_output("gil_released")["steps"], 10)


class ForkGuard(unittest.TestCase):
    def test_child_must_set_its_worker_id_and_then_draws_its_own_ids(self) -> None:
        outcome = scenario_output("fork_guard")
        silent = outcome["silent_child"]
        self.assertIn("set_worker_id()", silent["first_draw"])
        configured = outcome["configured_child"]
        self.assertIn("set_worker_id()", configured["first_draw"])
        child_ids, parent_ids = configured["ids"], outcome["parent"]
        self.assertEqual({(i >> 6) & 63 for i in child_ids}, {9})
        self.assertEqual({(i >> 6) & 63 for i in parent_ids}, {1})
        self.assertEqual(parent_ids, sorted(set(parent_ids)))
        self.assertFalse(set(child_ids) & set(parent_ids))


class Loading(unittest.TestCase):
    def test_import_names_both_ways_of_finding_the_library(self) -> None:
        env = os.environ.copy()
        env["TICKMINT_LIBRARY"] = "/nonexistent/libtickmint.so.1"
        done = run_python(["-c", "import tickmint"], env)
        self.assertIn("ImportError: tickmint: cannot load '/nonexistent/libtickmint.so.1'", done.stderr)
        self.assertIn('find_library("tickmint")', done.stderr)
        self.assertIn("TICKMINT_LIBRARY", done.stderr)

    def test_without_tickmint_library_it_is_found_on_the_loader_path(self) -> None:
        env = os.environ.copy()
        library_dir = str(Path(env.pop("TICKMINT_LIBRARY")).parent)
        env["LD_LIBRARY_PATH"] = library_dir
        done = run_python(["-c", "import tickmint; print(tickmint._library._name)"], env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "libtickmint.so.1")

    def test_without_any_library_import_fails_naming_both(self) -> None:
        env = os.environ.copy()
        del env["TICKMINT_LIBRARY"]
        env.pop("LD_LIBRARY_PATH", None)
        probe = run_python(["-c", "import ctypes.util; print(ctypes.util.find_library('tickmint'))"], env)
        if probe.stdout.strip() != "None":
            self.skipTest("a libtickmint is installed on this machine")
        done = run_python(["-c", "import tickmint"], env)
        self.assertRegex(done.stderr, r"ImportError: tickmint: no library to load: set TICKMINT_LIBRARY .*find_library")


class Decode(unittest.TestCase):
    def test_fields_of_a_default_layout_id(self) -> None:
        # Worker 1, sequence 5, drawn on 2026-12-20 at 23:54:13.491 UTC.
        decoded = tickmint.decode(883402553307205)
        self.assertEqual(
            decoded,
            (
                215674451491,
                1797810853491,
                datetime.datetime(2026, 12, 20, 23, 54, 13, 491000, tzinfo=datetime.timezone.utc),
                1,
                5,
                "ordinary",
            ),
        )

    def test_sequence_1_to_4_marks_a_rollback_id(self) -> None:
        tick = 215674451491 << 12
        kinds = [tickmint.decode(tick | (3 << 6) | sequence).kind for sequence in range(7)]
        self.assertEqual(kinds, ["ordinary"] + ["rollback"] * 4 + ["ordinary"] * 2)

    def test_refuses_what_no_library_could_have_issued(self) -> None:
        cases = [
            ((0,), ValueError),
            ((-5,), ValueError),
            ((2**63,), ValueError),
            (("883402553307205",), TypeError),
            ((883402553307205.0,), TypeError),
            ((883402553307205, 0, 6), ValueError),
            ((883402553307205, 6, 2), ValueError),
            ((883402553307205, 11, 12), ValueError),
            ((2**63 - 1, 1, 3), ValueError),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                with self.assertRaises(error):
                    tickmint.decode(*args)


class MatchesHeader(unittest.TestCase):
    """Compares decode with the C header's helpers, whose fields the suite
    writes to the file named by TICKMINT_HEADER_FIELDS (header_fields.c)."""

    def test_decode_gives_the_header_helpers_fields(self) -> None:
        path = os.environ.get("TICKMINT_HEADER_FIELDS")
        if not path:
            self.skipTest("TICKMINT_HEADER_FIELDS is not set")
        rows = [[int(field) for field in line.split()] for line in Path(path).read_text().splitlines()]
        self.assertTrue(rows)
        for identifier, w, s, tick, unix_ms, worker_id, sequence, rollback in rows:
            with self.subTest(id=identifier, layout=(w, s)):
                if unix_ms > 253402300799999:  # after 9999-12-31, beyond datetime
                    with self.assertRaises(ValueError):
                        tickmint.decode(identifier, w, s)
                    continue
                decoded = tickmint.decode(identifier, w, s)
                self.assertEqual(
                    (decoded.tick, decoded.unix_ms, decoded.worker_id, decoded.sequence, decoded.kind),
                    (tick, unix_ms, worker_id, sequence, "rollback" if rollback else "ordinary"),
                )
                self.assertEqual(
                    (int(decoded.time.timestamp()), decoded.time.microsecond),
                    (unix_ms // 1000, unix_ms % 1000 * 1000),
                )


class DocExamples(unittest.TestCase):
    def test_every_python_example_in_the_docs_runs(self) -> None:
        page = (REPOSITORY / "docs" / "python.md").read_text(encoding="utf-8")
        examples = re.findall(r"^```python\n(.*?)^```$", page, flags=re.DOTALL | re.MULTILINE)
        self.assertTrue(examples, "docs/python.md holds no python example")
        runs = [_pool.submit(run_python, ["-c", example]) for example in examples]
        for example, run in zip(examples, runs):
            with self.subTest(example=example.splitlines()[0]):
                done = run.result()
                self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
