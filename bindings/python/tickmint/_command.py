"""``python -m tickmint next|decode``: the tickmint command's next and decode.

Their options, output, messages and exit statuses are the command's own, and
both are tested against the command's cases (tests/data/cli_cases.json).
Options are read as the command reads them (GNU getopt_long): they may come
after the ids, long ones may be shortened to any unique start, and ``--``
ends them. Standard output is written in blocks (each line at once on a
terminal); a write that fails stops the command with exit status 1, a
closed pipe included, as the command does when SIGPIPE is ignored.
"""

from __future__ import annotations

import errno
import json
import os
import sys
import time
from typing import Callable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from ._layout import (
    BASE_TIME_MS,
    DEFAULT_SEQ_BITLENGTH,
    DEFAULT_WORKERID_BITLENGTH,
    checked_layout,
    split,
)

EXIT_OK = 0
# The library failed, or standard output could not be written.
EXIT_FAILURE = 1
# Bad usage or bad input.
EXIT_USAGE = 2

_QUOTED_BYTES = 40
_LONGEST_ID_TEXT = 64
_LARGEST_ID = 0x7FFFFFFFFFFFFFFF
_BLANKS = b" \t\r"
_MS_PER_DAY = 86_400_000
# An id read under another layout than its own decodes without complaint,
# but mostly to a time far from the clock (a 10+10 id read as 6+6 lies in
# the 38th century); ids are drawn on the clock, so one that lies more than
# this far ahead of it gets a note.
_FAR_AHEAD_MS = _MS_PER_DAY
_OUTPUT_BLOCK = 8192

_MAIN_HELP = """\
Usage: tickmint COMMAND [OPTION]... [ARGUMENT]...
Draws unique, time-ordered 64-bit ids from the tickmint library and
decodes them.

Commands:
  next     draw ids from the library and print them
  decode   print the tick, time, worker id, sequence and kind of ids

  -h, --help     print this help and exit
  -V, --version  print the version and exit

'tickmint COMMAND --help' describes a command.
"""

_NEXT_HELP = """\
Usage: tickmint next [-n COUNT] [-w N] [--json]
Draws COUNT ids from the tickmint library and prints one per line.

  -n, --count=COUNT      how many ids to draw (default 1)
  -w, --worker-id=N      draw them as worker N (0 to 63, layout 6+6);
                         without it the library's first-use worker id 1
      --json             print each id as a JSON object, as decode --json
  -h, --help             print this help and exit

The ids come from the library itself, so the command pauses as the library
does: 0.5 s to create the generator and 0.5 s more for --worker-id. A
millisecond holds 59 ids; faster draws borrow up to 2000 ms ahead of the
clock, and once that is spent the next id waits about 2 s for the clock.
Two processes with the same worker id can draw the same ids.

Exit status: 0 when every id was printed, 1 when the library failed (an
id of another worker than -w asked for included) or the output could not
be written, 2 for bad usage.
"""

_DECODE_HELP = """\
Usage: tickmint decode [-l W+S] [--json] [ID...]
Prints one line per id: the id, its tick (milliseconds since
2020-02-19T18:20:02.000Z), its UTC time, worker id, sequence value and
kind (ordinary, or rollback for sequence values 1 to 4). Without an ID it
reads ids from standard input, one per line.

  -l, --layout=W+S       the layout the ids were drawn under: W bits of
                         worker id, S bits of sequence (default 6+6)
      --json             print one JSON object per id with the keys id (a
                         string), tick, unix_ms, time, worker_id, sequence
                         and kind
  -h, --help             print this help and exit

An id is 1 to 9223372036854775807 in decimal digits; blanks before and
after it are ignored, in arguments and on standard input alike, and
blank lines of standard input are skipped. An argument or line of more
than 64 bytes is refused. Ids given as arguments are all checked before
anything is printed; on standard input each line is printed as it is
read, up to the first bad one.

An id whose time lies more than a day ahead of the clock gets one note on
standard error, since an id drawn under another layout decodes so; the
output and the exit status stay the same.

Exit status: 0 when every id was printed, 1 when the output could not be
written, 2 for bad usage or an id that is not one.
"""


class _Stop(Exception):
    """Ends the command with an exit status, after its report."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def _hex(byte: int) -> str:
    return f"\\x{byte:02x}"


def quoted(text: bytes) -> str:
    """``text`` in single quotes, every byte that is not printable ASCII as
    \\xNN, at most its first 40 bytes."""
    shown = "".join(
        chr(byte) if 0x20 <= byte < 0x7F and byte != 0x5C else _hex(byte)
        for byte in text[:_QUOTED_BYTES]
    )
    return f"'{shown}'" + ("..." if len(text) > _QUOTED_BYTES else "")


class _Output:
    """Standard output, written in blocks; a failed write is reported once
    and stops the command."""

    def __init__(self, command: str) -> None:
        self.command = command
        self.pending = bytearray()
        self.at_once = os.isatty(1)

    def write(self, text: str) -> None:
        self.pending += text.encode("ascii")
        if self.at_once or len(self.pending) >= _OUTPUT_BLOCK:
            self.flush()

    def flush(self) -> None:
        try:
            while self.pending:
                del self.pending[: os.write(1, self.pending)]
        except OSError as error:
            self.pending.clear()
            report(self.command, f"standard output: {os.strerror(error.errno or errno.EIO)}")
            raise _Stop(EXIT_FAILURE) from None


_output: Optional[_Output] = None


def report(command: str, message: str) -> None:
    """Writes "tickmint COMMAND: MESSAGE" on one line to standard error,
    after what standard output holds."""
    if _output is not None and _output.pending:
        pending, _output.pending = bytes(_output.pending), bytearray()
        try:
            os.write(1, pending)
        except OSError:
            pass  # reported by the write that follows, if any
    line = "".join(_hex(ord(c)) if ord(c) < 0x20 or ord(c) == 0x7F else c for c in message)
    prefix = f"tickmint {command}" if command else "tickmint"
    sys.stderr.write(f"{prefix}: {line}\n")
    sys.stderr.flush()


def _usage_error(command: str, message: str) -> _Stop:
    report(command, message)
    return _Stop(EXIT_USAGE)


class _Option(NamedTuple):
    name: str  # the long name
    short: str  # the one-letter name, or ""
    takes_value: bool


_Parsed = Union[Tuple[_Option, Optional[str], str], str]


def _options(arguments: Sequence[bytes], options: Sequence[_Option]) -> Iterator[_Parsed]:
    """The options in the order given, each as (option, value, how it was
    named); then the operands, each as text. Bad usage is raised at the
    point where getopt_long would return it."""
    operands: List[bytes] = []
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        index += 1
        if argument == b"--":
            operands += arguments[index:]
            break
        if not argument.startswith(b"-") or argument == b"-":
            operands.append(argument)
        elif argument.startswith(b"--"):
            option, value, index = _long_option(arguments, index, options)
            yield option, value, "--" + option.name
        else:
            for letter, (option, value, index) in _short_options(arguments, index, options):
                yield option, value, "-" + letter
    for operand in operands:
        yield os.fsdecode(operand)


def _long_option(
    arguments: Sequence[bytes], index: int, options: Sequence[_Option]
) -> Tuple[_Option, Optional[str], int]:
    argument = arguments[index - 1]
    name, equals, value = argument[2:].partition(b"=")
    text = os.fsdecode(name)
    exact = [option for option in options if option.name == text]
    matches = exact or [option for option in options if option.name.startswith(text)]
    if len(matches) != 1 or (equals and not matches[0].takes_value):
        raise _Unknown(argument)
    option = matches[0]
    if not option.takes_value:
        return option, None, index
    if equals:
        return option, os.fsdecode(value), index
    if index < len(arguments):
        return option, os.fsdecode(arguments[index]), index + 1
    raise _NeedsValue(argument)


def _short_options(
    arguments: Sequence[bytes], index: int, options: Sequence[_Option]
) -> Iterator[Tuple[str, Tuple[_Option, Optional[str], int]]]:
    argument = arguments[index - 1]
    for position in range(1, len(argument)):
        byte = argument[position]
        letter = chr(byte)
        matches = [option for option in options if option.short and option.short == letter]
        if not matches:
            # A byte with no printable name is shown as the whole argument.
            raise _Unknown(b"-" + bytes([byte]) if 0x20 < byte < 0x7F else argument)
        option = matches[0]
        if not option.takes_value:
            yield letter, (option, None, index)
        elif position + 1 < len(argument):
            yield letter, (option, os.fsdecode(argument[position + 1 :]), index)
            return
        elif index < len(arguments):
            yield letter, (option, os.fsdecode(arguments[index]), index + 1)
            return
        else:
            raise _NeedsValue(b"-" + bytes([byte]))


class _Unknown(Exception):
    def __init__(self, named: bytes) -> None:
        super().__init__(f"unknown option {quoted(named)}")


class _NeedsValue(Exception):
    def __init__(self, named: bytes) -> None:
        super().__init__(f"option {quoted(named)} needs a value")


def _parse_decimal(text: bytes, minimum: int, maximum: int, noun: str = "number") -> int:
    """``text`` as a number from minimum to maximum, or raises ValueError
    with the message for it."""
    if not text or not text.isdigit():
        raise ValueError(f"{quoted(text)} is not a decimal {noun}")
    value = int(text)
    if not minimum <= value <= maximum:
        raise ValueError(f"{quoted(text)} is out of range ({minimum} to {maximum})")
    return value


def _parse_layout(text: bytes) -> Tuple[int, int]:
    not_a_layout = f"{quoted(text)} is not W+S, such as 6+6"
    worker_text, plus, seq_text = text.partition(b"+")
    try:
        if not plus:
            raise ValueError
        layout = (_parse_decimal(worker_text, 0, 255), _parse_decimal(seq_text, 0, 255))
    except ValueError:
        raise ValueError(not_a_layout) from None
    try:
        return checked_layout(*layout)
    except ValueError:
        raise ValueError(
            f"{quoted(text)} is not a layout the library accepts (1 or more worker id bits, "
            "3 to 21 sequence bits, 22 at most together)"
        ) from None


def _civil_from_days(days: int) -> Tuple[int, int, int]:
    """The proleptic Gregorian date ``days`` after 1970-01-01, for any day
    count (H. Hinnant's civil_from_days, on 400-year eras)."""
    days += 719468
    era = days // 146097
    day_of_era = days - era * 146097
    year_of_era = (
        day_of_era - day_of_era // 1460 + day_of_era // 36524 - day_of_era // 146096
    ) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    month_from_march = (5 * day_of_year + 2) // 153
    day = day_of_year - (153 * month_from_march + 2) // 5 + 1
    month = month_from_march + 3 if month_from_march < 10 else month_from_march - 9
    return year_of_era + era * 400 + (month <= 2), month, day


def iso8601_utc(unix_ms: int) -> str:
    """Such as 2020-02-19T18:20:02.000Z; years past 9999 carry a '+'."""
    days, ms_of_day = divmod(unix_ms, _MS_PER_DAY)
    year, month, day = _civil_from_days(days)
    shown_year = f"+{year}" if year > 9999 else f"{year:04d}"
    return (
        f"{shown_year}-{month:02d}-{day:02d}T{ms_of_day // 3600000:02d}:"
        f"{ms_of_day // 60000 % 60:02d}:{ms_of_day // 1000 % 60:02d}.{ms_of_day % 1000:03d}Z"
    )


def _line(identifier: int, layout: Tuple[int, int], as_json: bool) -> Tuple[str, int]:
    """The id's line as decode prints it, and its time in Unix ms."""
    tick, worker_id, sequence, kind = split(identifier, *layout)
    unix_ms = tick + BASE_TIME_MS
    fields = {"id": str(identifier), "tick": tick, "unix_ms": unix_ms,
              "time": iso8601_utc(unix_ms), "worker_id": worker_id, "sequence": sequence,
              "kind": kind}
    if as_json:
        return json.dumps(fields, separators=(",", ":")) + "\n", unix_ms
    del fields["unix_ms"]
    return " ".join(f"{key}={value}" for key, value in fields.items()) + "\n", unix_ms


_NEXT_OPTIONS = [
    _Option("count", "n", True),
    _Option("worker-id", "w", True),
    _Option("json", "", False),
    _Option("help", "h", False),
]

_DECODE_OPTIONS = [
    _Option("layout", "l", True),
    _Option("json", "", False),
    _Option("help", "h", False),
]


def _read_options(
    command: str,
    arguments: Sequence[bytes],
    options: Sequence[_Option],
    take: Callable[[_Option, Optional[str], bytes], None],
    help_text: str,
) -> List[bytes]:
    """Hands each option to ``take``, prints the help for --help, and gives
    the operands."""
    operands: List[bytes] = []
    try:
        for parsed in _options(arguments, options):
            if isinstance(parsed, str):
                operands.append(os.fsencode(parsed))
                continue
            option, value, named = parsed
            if option.name == "help":
                assert _output is not None
                _output.write(help_text)
                _output.flush()
                raise _Stop(EXIT_OK)
            try:
                take(option, value, os.fsencode(value) if value is not None else b"")
            except ValueError as error:
                raise _usage_error(command, f"{named}: {error}") from None
    except (_Unknown, _NeedsValue) as error:
        raise _usage_error(command, str(error)) from None
    return operands


def _run_next(arguments: Sequence[bytes]) -> int:
    settings: dict[str, object] = {"count": 1, "worker-id": None, "json": False}

    def take(option: _Option, value: Optional[str], raw: bytes) -> None:
        if option.name == "count":
            settings["count"] = _parse_decimal(raw, 1, 2**64 - 1)
        elif option.name == "worker-id":
            settings["worker-id"] = _parse_decimal(raw, 0, 63)
        else:
            settings["json"] = True

    operands = _read_options("next", arguments, _NEXT_OPTIONS, take, _NEXT_HELP)
    if operands:
        raise _usage_error("next", f"unexpected argument {quoted(operands[0])}")
    from ._library import TickmintError, _get, set_worker_id

    worker_id = settings["worker-id"]
    try:
        library = _get()
        if isinstance(worker_id, int):
            set_worker_id(worker_id)
    except TickmintError as error:
        sys.stderr.write(f"{error}\n")
        return EXIT_FAILURE
    layout = (DEFAULT_WORKERID_BITLENGTH, DEFAULT_SEQ_BITLENGTH)
    assert _output is not None and isinstance(settings["count"], int)
    for _ in range(settings["count"]):
        identifier = library.NextId()
        if identifier == 0:
            # The library has reported why on standard error.
            _output.flush()
            return EXIT_FAILURE
        drawn_as = split(identifier, *layout)[1]
        if isinstance(worker_id, int) and drawn_as != worker_id:
            report("next", f"the library drew id {identifier} as worker {drawn_as}, not as "
                   f"worker {worker_id}; the worker id was not set")
            return EXIT_FAILURE
        if settings["json"]:
            _output.write(_line(identifier, layout, True)[0])
        else:
            _output.write(f"{identifier}\n")
    _output.flush()
    return EXIT_OK


def _parse_id(text: bytes) -> int:
    if len(text) > _LONGEST_ID_TEXT:
        raise ValueError(
            f"{quoted(text)} is too long for an id (more than {_LONGEST_ID_TEXT} bytes)"
        )
    return _parse_decimal(text.strip(_BLANKS), 1, _LARGEST_ID, "id")


class _Decoder:
    """Prints ids' lines, and one note the first time an id lies far ahead
    of the clock."""

    def __init__(self, layout: Tuple[int, int], as_json: bool) -> None:
        self.layout = layout
        self.as_json = as_json
        self.noted = False

    def print(self, identifier: int) -> None:
        assert _output is not None
        line, unix_ms = _line(identifier, self.layout, self.as_json)
        _output.write(line)
        # The clock is read for each id, so that a decode that runs for days
        # at the end of a pipe holds each id against the time it arrives.
        if not self.noted and unix_ms - time.time_ns() // 1_000_000 > _FAR_AHEAD_MS:
            self.noted = True
            report("decode", f"note: id {identifier} lies more than a day ahead of the clock "
                   f"under the layout {self.layout[0]}+{self.layout[1]}; if it was drawn "
                   "under another layout, give that with --layout W+S")


def _lines(command: str) -> Iterator[bytes]:
    """Standard input's lines without their newlines, read as they come; of
    a line longer than an id can be, only its first 65 bytes."""
    pending = b""
    while True:
        try:
            block = os.read(0, 65536)
        except OSError as error:
            report(command, f"standard input: {os.strerror(error.errno or errno.EIO)}")
            raise _Stop(EXIT_FAILURE) from None
        pending += block
        while True:
            newline = pending.find(b"\n", 0, _LONGEST_ID_TEXT + 1)
            if newline >= 0:
                yield pending[:newline]
                pending = pending[newline + 1 :]
            elif len(pending) > _LONGEST_ID_TEXT:
                yield pending[: _LONGEST_ID_TEXT + 1]
                return  # decoding stops there; the rest stays unread
            else:
                break
        if not block:
            if pending:
                yield pending
            return


def _run_decode(arguments: Sequence[bytes]) -> int:
    settings: dict[str, object] = {"layout": (6, 6), "json": False}

    def take(option: _Option, value: Optional[str], raw: bytes) -> None:
        if option.name == "layout":
            settings["layout"] = _parse_layout(raw)
        else:
            settings["json"] = True

    operands = _read_options("decode", arguments, _DECODE_OPTIONS, take, _DECODE_HELP)
    layout = settings["layout"]
    assert isinstance(layout, tuple) and _output is not None
    decoder = _Decoder((int(layout[0]), int(layout[1])), bool(settings["json"]))
    if operands:
        identifiers = []
        for operand in operands:
            try:
                identifiers.append(_parse_id(operand))
            except ValueError as error:
                raise _usage_error("decode", str(error)) from None
        for identifier in identifiers:
            decoder.print(identifier)
    else:
        for number, line in enumerate(_lines("decode"), start=1):
            if len(line) <= _LONGEST_ID_TEXT and not line.strip(_BLANKS):
                continue
            try:
                identifier = _parse_id(line)
            except ValueError as error:
                raise _usage_error("decode", f"standard input line {number}: {error}") from None
            decoder.print(identifier)
    _output.flush()
    return EXIT_OK


def _version() -> str:
    package = sys.modules[__name__.rpartition(".")[0]]
    return f"tickmint {package.__version__}\n"


_COMMANDS = {"next": _run_next, "decode": _run_decode}


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs ``tickmint ARGUMENTS...`` and gives its exit status."""
    global _output
    arguments = [os.fsencode(a) for a in (sys.argv[1:] if argv is None else argv)]
    command = os.fsdecode(arguments[0]) if arguments else ""
    _output = _Output(command if command in _COMMANDS else "")
    try:
        if not arguments:
            raise _usage_error("", "no command given; 'tickmint --help' lists the commands")
        if command in ("-h", "--help", "-V", "--version"):
            _output.write(_MAIN_HELP if command in ("-h", "--help") else _version())
            _output.flush()
            return EXIT_OK
        if command not in _COMMANDS:
            what = "unknown option " if command.startswith("-") else "unknown command "
            raise _usage_error(
                "", what + quoted(arguments[0]) + "; 'tickmint --help' lists the commands"
            )
        return _COMMANDS[command](arguments[1:])
    except _Stop as stop:
        return stop.status
    except KeyboardInterrupt:
        return 130
