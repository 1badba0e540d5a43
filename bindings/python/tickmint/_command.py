"""``python -m tickmint ARGUMENTS...``: runs the tickmint command that the
wheel carries (``tickmint/bin/tickmint``, the program that the wheel also
installs as the environment's ``bin/tickmint``).

The process becomes the command (``os.execv``): its arguments, standard
streams, signals and exit status are the command's own, and nothing of
Python stays in between. Python ignores SIGPIPE and SIGXFSZ before any code
of a program runs; the command gets both back at their defaults, as a shell
starts it, so that output into a closed pipe ends it as it ends the command.
Python also refuses to start on some standard streams that the command
reads or reports on itself (a directory as standard input): the script
``tickmint`` has no such limit.
"""

from __future__ import annotations

import os
import signal
import sys
from pathlib import Path
from typing import NoReturn, Optional, Sequence

COMMAND = Path(__file__).resolve().parent / "bin" / "tickmint"
# A shell's status for a command that is not there.
EXIT_NOT_FOUND = 127


def main(argv: Optional[Sequence[str]] = None) -> NoReturn:
    """Replaces this process with ``tickmint ARGUMENTS...``."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not os.access(COMMAND, os.X_OK):
        sys.stderr.write(
            f"tickmint: this tickmint package carries no tickmint command ({COMMAND}); "
            "install the tickmint wheel for this platform\n"
        )
        sys.exit(EXIT_NOT_FOUND)
    for name in ("SIGPIPE", "SIGXFSZ"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:  # None: the descriptor was closed
            stream.flush()
    os.execv(COMMAND, [str(COMMAND), *arguments])
