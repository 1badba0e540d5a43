"""The Python row of the bindings' contract (docs/bindings.md), checked
against the package: each name in backquotes is what the package takes or
raises. Catches a table and a package that have drifted apart."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

import tickmint

TABLE = Path(__file__).resolve().parents[3] / "docs" / "bindings.md"
MISSING = "/nonexistent/libtickmint.so.1"


def row(binding: str) -> dict[str, list[str]]:
    """The cells of BINDING's row, each as the names in backquotes in it."""
    lines = TABLE.read_text(encoding="utf-8").splitlines()
    header = next(line for line in lines if line.startswith("| binding |"))
    found = next(line for line in lines if line.startswith(f"| {binding} |"))
    columns = [cell.strip() for cell in header.strip("|").split("|")]
    cells = [cell.strip() for cell in found.strip("|").split("|")]
    return {column: re.findall(r"`([^`]+)`", cell) for column, cell in zip(columns, cells)}


def run(code: str, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **env})  # fmt: skip


class Contract(unittest.TestCase):
    cells = row("Python")

    def test_a_refused_argument_raises_the_types_of_the_table(self) -> None:
        out_of_range, not_an_int = self.cells["a refused argument"]
        for value, expected in ((64, out_of_range), ("7", not_an_int)):
            with self.subTest(value=value):
                with self.assertRaises(Exception) as raised:
                    tickmint.set_worker_id(value)
                self.assertEqual(type(raised.exception).__name__, expected)

    def test_the_variable_of_the_table_names_the_library_and_is_not_replaced(self) -> None:
        failure = self.cells["the library's failure"][0]
        (variable,) = [name for name in self.cells["where the library comes from"] if name.isupper()]
        done = run("import tickmint\ntry:\n    tickmint.next_id()\nexcept Exception as error:\n"
                   "    print(type(error).__name__, error)\n", {variable: MISSING})  # fmt: skip
        self.assertTrue(done.stdout.startswith(f"{failure} tickmint: cannot load {variable}='{MISSING}'"),
                        done.stdout + done.stderr)  # fmt: skip

    def test_a_forked_child_refuses_as_the_table_says(self) -> None:
        failure, call = self.cells["after `fork()`"]
        self.assertEqual(call, "set_worker_id()")
        done = run(
            "import os, tickmint\n"
            "tickmint.next_id()\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    try:\n"
            "        tickmint.next_id()\n"
            "        print('drew')\n"
            "    except Exception as error:\n"
            "        print(type(error).__name__)\n"
            "    tickmint.set_worker_id(9)\n"
            "    print((tickmint.next_id() >> 6) & 63, flush=True)\n"
            "    os._exit(0)\n"
            "os.waitpid(pid, 0)\n",
            {},
        )
        self.assertEqual(done.stdout.split(), [failure, "9"], done.stderr)


if __name__ == "__main__":
    unittest.main()
