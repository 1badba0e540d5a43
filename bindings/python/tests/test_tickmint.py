"""Tests of the tickmint package against the real library.

Needs TICKMINT_LIBRARY (the library to test) and tickmint on the import
path. Every scenario runs in its own interpreter (scenarios.py); they are all
started at once, since each pays the library's 500 ms pauses.
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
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

    def test_a_value_the_library_refuses_is_refused_naming_its_range(self) -> None:
        cases = [
            ("rejected_layout", "ValueError: workerid_bitlength + seq_bitlength must be at most 22, not 10 + 13"),
            ("rejected_worker_id", "ValueError: worker_id must be 0 to 63, not 64"),
        ]
        for name, message in cases:
            with self.subTest(name):
                done = scenario(name)
                self.assertNotEqual(done.returncode, 0)
                # The library was not called, so it reported nothing.
                self.assertNotIn("tickmint: ", done.stderr)
                self.assertEqual(done.stderr.splitlines()[-1], message)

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


ARGUMENT_CASES = json.loads((REPOSITORY / "bindings" / "tests" / "argument_cases.json").read_text())


def argument_case(call: str, args: list[int]) -> Future:
    return _pool.submit(run_python, [str(SCENARIOS), "argument_case", call, json.dumps(args)])


class CheckBeforeCalling(unittest.TestCase):
    def test_the_binding_refuses_exactly_what_the_library_refuses(self) -> None:
        runs = [(call, args, argument_case(call, args)) for call in ("set_worker_id", "set_options")
                for args in ARGUMENT_CASES[call]]
        for call, args, run in runs:
            with self.subTest(call=call, args=args):
                done = run.result()
                self.assertEqual(done.returncode, 0, done.stderr)
                case = json.loads(done.stdout)
                identifier = case["next_id"]
                self.assertIsInstance(identifier, int, "the generator is unusable: the binding let it through")
                if case["refused"] is None:
                    # The values reached the library as given: the next id
                    # has this worker id, and its tick is now under this layout.
                    layout = args if call == "set_options" else (6, 6)
                    fields = tickmint.decode(identifier, *layout)
                    self.assertEqual(fields.worker_id, args[0] if call == "set_worker_id" else 1)
                    self.assertLess(abs(fields.unix_ms - case["utc_ms"]), 60_000)
                    continue
                self.assertEqual(case["refused"], "ValueError")
                self.assertEqual(case.get("library", "rejected"), "rejected", "the library accepts it")
                self.assertRegex(case["message"], r"^(worker_id|workerid_bitlength|seq_bitlength)\b.* must be ")

    def test_a_clock_before_the_base_time_is_refused_and_leaves_the_generator_usable(self) -> None:
        faketime = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
        if not faketime.exists():
            self.skipTest("libfaketime is not installed")
        with tempfile.NamedTemporaryFile("w", suffix=".faketime") as clock:
            clock.write("+0")
            clock.flush()
            env = dict(os.environ, LD_PRELOAD=str(faketime), FAKETIME_TIMESTAMP_FILE=clock.name,
                       FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
            done = run_python([str(SCENARIOS), "clock_behind"], env)
        self.assertEqual(done.returncode, 0, done.stderr)
        outcome = json.loads(done.stdout)
        self.assertRegex(outcome["binding"], r"^tickmint: the system clock reads [0-9]+ ms since 1970, before the base time")
        self.assertGreater(outcome["after_binding"], outcome["first"])
        self.assertEqual(outcome["after_library"], 0)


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


# The build's lease_record_run (tests/lease_record_run.cc), which runs a
# program under a lease record of its own, as `tickmint lease` runs COMMAND.
LEASE_RECORD_RUN = os.environ.get("TICKMINT_LEASE_RECORD_RUN")
LEASE_DEADLINE_LINE = "tickmint: Lease error: worker id 9 is held only until its lease's deadline, "
LEASE_WORKER_ID_LINE = (
    "tickmint: Lease error: this process draws under the lease on worker id 9 (TICKMINT_LEASE_FD); "
    "SetWorkerId(8) would draw under a worker id that another process may hold."
)
LEASE_OPTIONS_LINE = (
    "tickmint: Lease error: this process draws under the lease on worker id 9 with layout 6+6 "
    "(TICKMINT_LEASE_FD); SetOptions with layout 10+10 would draw as worker id 1 in it, which "
    "another process may hold."
)


def under_lease(lease: list[str], name: str) -> subprocess.CompletedProcess:
    """The scenario in an interpreter of its own, under a lease on worker id
    9: LEASE is WORKER_ID DEADLINE_MS for lease_record_run."""
    return subprocess.run(
        [LEASE_RECORD_RUN, *lease, "--", sys.executable, str(SCENARIOS), name],
        capture_output=True,
        text=True,
        timeout=60,
    )


@unittest.skipUnless(LEASE_RECORD_RUN, "TICKMINT_LEASE_RECORD_RUN is not set")
class UnderLease(unittest.TestCase):
    """A process that `tickmint lease` started: the library reads the lease
    record that TICKMINT_LEASE_FD names, and the package needs nothing."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.runs = {
            name: _pool.submit(under_lease, lease, name)
            for name, lease in [
                ("leased_draw", ["9", "600000"]),
                ("lapsed_lease", ["9", "-5"]),
                ("refused_off_lease", ["9", "600000"]),
            ]
        }

    def result(self, name: str) -> tuple[dict, list[str]]:
        done = self.runs[name].result()
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout), done.stderr.splitlines()

    # Slip caught: a leased process that never calls set_worker_id drawing
    # as worker 1 (the record not reaching the generator).
    def test_draws_as_the_leased_worker_without_set_worker_id(self) -> None:
        drawn, lines = self.result("leased_draw")
        self.assertEqual([tickmint.decode(i).worker_id for i in drawn["ids"]], [9, 9, 9])
        self.assertEqual(lines, [])

    # Slip caught: a lapsed lease that still lets ids out, or a failure that
    # the package turns into anything but its usual TickmintError.
    def test_a_lapsed_lease_makes_next_id_raise_tickmint_error(self) -> None:
        outcome, lines = self.result("lapsed_lease")
        self.assertEqual(outcome["next_id"], {
            "type": "TickmintError",
            "message": "tickmint: NextId failed; the library wrote the reason to standard error",
        })
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(LEASE_DEADLINE_LINE), lines)

    # SetWorkerId and SetOptions return nothing in C, so the package cannot
    # tell that the library refused them: the call returns, the library's
    # line is on standard error, and the generator goes on as worker 9,
    # unpoisoned. Slip caught: a refusal that moves the process off the
    # leased id or leaves the generator unusable.
    def test_another_worker_id_or_layout_is_refused_by_the_library(self) -> None:
        outcome, lines = self.result("refused_off_lease")
        self.assertIsNone(outcome["set_worker_id"])
        self.assertIsNone(outcome["set_options"])
        for key in ("first", "after_set_worker_id", "after_set_options"):
            self.assertEqual(tickmint.decode(outcome[key]).worker_id, 9, key)
        self.assertLess(outcome["first"], outcome["after_set_worker_id"])
        self.assertLess(outcome["after_set_worker_id"], outcome["after_set_options"])
        self.assertEqual(lines, [LEASE_WORKER_ID_LINE, LEASE_OPTIONS_LINE])


LOADED_COPIES = """
import ctypes, os, sys
if sys.argv[1]:
    ctypes.CDLL(sys.argv[1])
import tickmint
print(tickmint.decode(883402553307205).worker_id)
try:
    tickmint.next_id()
except tickmint.TickmintError as error:
    print(error)
    raise SystemExit(1)
print(sorted({os.path.realpath(line.split()[-1]) for line in open("/proc/self/maps") if "libtickmint" in line}))
"""


class Loading(unittest.TestCase):
    """Which copy of the library the package loads. Every copy here is a file
    of its own, so the loader would map each one it is given."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.folder = tempfile.TemporaryDirectory(prefix="tickmint-load-")
        root = Path(cls.folder.name)
        library = Path(os.environ["TICKMINT_LIBRARY"])
        cls.copies = {}
        for name in ("preloaded", "explicit", "system"):
            (root / name).mkdir()
            cls.copies[name] = str(shutil.copy(library, root / name / "libtickmint.so.1"))
        installed = Path(tickmint.__file__).parent
        for name in ("bundled", "unbundled"):
            shutil.copytree(installed, root / name / "tickmint",
                            ignore=shutil.ignore_patterns("__pycache__", "libtickmint.so.1"))
        cls.copies["bundled"] = str(shutil.copy(library, root / "bundled" / "tickmint" / "libtickmint.so.1"))
        cls.root = root

    @classmethod
    def tearDownClass(cls) -> None:
        cls.folder.cleanup()

    def load(self, preloaded: bool, explicit: str | None, bundled: bool, system: bool) -> subprocess.CompletedProcess:
        env = {key: value for key, value in os.environ.items() if key not in ("TICKMINT_LIBRARY", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = str(self.root / ("bundled" if bundled else "unbundled"))
        if explicit is not None:
            env["TICKMINT_LIBRARY"] = self.copies.get(explicit, explicit)
        if system:
            env["LD_LIBRARY_PATH"] = str(self.root / "system")
        return run_python(["-c", LOADED_COPIES, self.copies["preloaded"] if preloaded else ""], env)

    def test_the_first_copy_in_order_is_the_only_one_loaded(self) -> None:
        cases = [
            # preloaded, TICKMINT_LIBRARY, bundled, on LD_LIBRARY_PATH -> loaded
            (True, "explicit", True, True, "preloaded"),
            (False, "explicit", True, True, "explicit"),
            (False, None, True, True, "bundled"),
            (False, None, False, True, "system"),
        ]
        for preloaded, explicit, bundled, system, expected in cases:
            with self.subTest(expected=expected):
                done = self.load(preloaded, explicit, bundled, system)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines()[-1], str([self.copies[expected]]))

    def test_a_tickmint_library_that_cannot_be_loaded_is_not_replaced(self) -> None:
        done = self.load(False, "/nonexistent/libtickmint.so.1", True, True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(
            done.stdout,
            r"^1\ntickmint: cannot load TICKMINT_LIBRARY='/nonexistent/libtickmint.so.1': .*"
            r"Set TICKMINT_LIBRARY to the path of a libtickmint.so.1 .*or unset it",
        )

    def test_without_any_library_decode_works_and_the_error_says_what_to_do(self) -> None:
        probe = self.load(False, None, False, False)
        if "cannot load" not in probe.stdout:
            self.skipTest("a libtickmint is installed on this machine")
        self.assertEqual(probe.returncode, 1, probe.stderr)
        lines = probe.stdout.splitlines()
        self.assertEqual(lines[0], "1")  # decode needs no library
        self.assertRegex(lines[1], r"^tickmint: cannot load libtickmint.so.1 \(the system's: .*\)\. ")
        self.assertIn("set TICKMINT_LIBRARY to the path of libtickmint.so.1", lines[1])
        self.assertIn("run 'sudo ldconfig'", lines[1])


class Package(unittest.TestCase):
    def test_the_namespace_shows_only_the_api(self) -> None:
        self.assertEqual(dir(tickmint), sorted([*tickmint.__all__, "__version__"]))
        for name in tickmint.__all__:
            self.assertTrue(hasattr(tickmint, name), name)

    def test_the_version_is_the_projects(self) -> None:
        if tickmint.__version__ == "0+source":
            self.skipTest("tickmint is imported from the source tree, not installed")
        text = (REPOSITORY / "CMakeLists.txt").read_text(encoding="utf-8")
        project = re.search(r"project\(tickmint VERSION ([0-9.]+)", text).group(1)
        self.assertEqual(tickmint.__version__, project)


class SourceArchive(unittest.TestCase):
    def test_it_carries_the_library_sources_and_builds_a_wheel_that_carries_the_library(self) -> None:
        backend = REPOSITORY / "bindings" / "python" / "build_backend"
        with tempfile.TemporaryDirectory(prefix="tickmint-sdist-") as folder:
            build = run_python(["-c", f"import sys; sys.path.insert(0, {str(backend)!r}); "
                                f"import tickmint_build; print(tickmint_build.build_sdist({folder!r}))"])
            self.assertEqual(build.returncode, 0, build.stderr)
            archive = Path(folder) / build.stdout.strip()
            env = {key: value for key, value in os.environ.items() if key != "TICKMINT_BUNDLE_LIBRARY"}
            env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_ROOT_USER_ACTION="ignore")
            installed = Path(folder) / "installed"
            done = run_python(["-m", "pip", "install", "-q", "--no-index", "--no-cache-dir", "--target",
                               str(installed), str(archive)], env)
            self.assertEqual(done.returncode, 0, done.stderr)
            # Built from the archive's own sources to load on older systems:
            # it needs only the C library and the C++ runtime, and the wheel
            # is tagged manylinux2014 for them.
            library = installed / "tickmint" / "libtickmint.so.1"
            needed = subprocess.run(["objdump", "-p", str(library)], capture_output=True, text=True, check=True)
            libraries = re.findall(r"NEEDED\s+(\S+)", needed.stdout)
            self.assertEqual(sorted(libraries), ["libc.so.6", "libgcc_s.so.1", "libpthread.so.0", "libstdc++.so.6"])
            (wheel,) = installed.glob("tickmint-*.dist-info/WHEEL")
            self.assertIn(f"Tag: py3-none-manylinux2014_{platform.machine()}\n", wheel.read_text())


class Decode(unittest.TestCase):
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
        ]
        for args, error in cases:
            with self.subTest(args=args):
                with self.assertRaises(error):
                    tickmint.decode(*args)


ID_TABLE = json.loads((REPOSITORY / "tests" / "data" / "id_table.json").read_text())["ids"]
# The last millisecond that datetime can hold: 9999-12-31T23:59:59.999Z.
LAST_DATETIME_MS = 253402300799999


class MatchesIdTable(unittest.TestCase):
    """decode against the table of ids that every decoder is tested against
    (tests/data/id_table.json, written by tests/make_id_table.c)."""

    def test_decode_gives_the_fields_of_the_table(self) -> None:
        self.assertTrue(ID_TABLE)
        for row in ID_TABLE:
            identifier, w, s = int(row["id"]), row["workerid_bitlength"], row["seq_bitlength"]
            with self.subTest(id=identifier, layout=(w, s)):
                if int(row["unix_ms"]) > LAST_DATETIME_MS:
                    with self.assertRaises(ValueError):
                        tickmint.decode(identifier, w, s)
                    continue
                self.assertEqual(
                    tickmint.decode(identifier, w, s),
                    (
                        int(row["tick"]),
                        int(row["unix_ms"]),
                        datetime.datetime.fromisoformat(row["time"].replace("Z", "+00:00")),
                        row["worker_id"],
                        row["sequence"],
                        row["kind"],
                    ),
                )


class MatchesHeaderLayouts(unittest.TestCase):
    """Compares the layouts that the binding accepts with those that the C
    header's tickmint_layout_is_valid() accepts, out of every pair of uint8_t
    values; the suite writes the header's to the file named by
    TICKMINT_HEADER_LAYOUTS (header_layouts.c). set_options and decode share
    one check, tried here through decode, which calls no library."""

    def test_the_binding_accepts_exactly_the_headers_layouts(self) -> None:
        path = os.environ.get("TICKMINT_HEADER_LAYOUTS")
        if not path:
            self.skipTest("TICKMINT_HEADER_LAYOUTS is not set")
        header = {tuple(int(field) for field in line.split()) for line in Path(path).read_text().splitlines()}
        self.assertTrue(header)
        accepted = set()
        for w in range(256):
            for s in range(256):
                try:
                    tickmint.decode(1, w, s)
                    accepted.add((w, s))
                except ValueError:
                    pass
        self.assertEqual(accepted, header)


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
