"""Unique, time-ordered 64-bit identifiers from the tickmint library.

The package loads ``libtickmint`` with :mod:`ctypes` when it is imported:
from the path in the environment variable ``TICKMINT_LIBRARY`` when it is
set, otherwise from wherever ``ctypes.util.find_library("tickmint")`` finds
it (the loader's paths, ``LD_LIBRARY_PATH`` included). Importing fails with
an :class:`ImportError` that names both when neither gives a library.

The library holds one generator per process. Its first use pauses 500 ms,
and every accepted :func:`set_worker_id` or :func:`set_options` pauses
500 ms more. All calls are thread-safe and release the GIL while the library
works, so threads draw identifiers concurrently.

A process made by ``fork()`` must give itself its own worker id with
:func:`set_worker_id` before it draws identifiers: until it does,
:func:`next_id` raises :class:`TickmintError` in the child, since the child
would otherwise go on from its parent's state and issue its parent's
identifiers.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import datetime
import os
from typing import NamedTuple

__all__ = [
    "BASE_TIME_MS",
    "DEFAULT_SEQ_BITLENGTH",
    "DEFAULT_WORKERID_BITLENGTH",
    "DecodedId",
    "TickmintError",
    "decode",
    "next_id",
    "set_options",
    "set_worker_id",
]

#: Milliseconds since the Unix epoch at tick 0: 2020-02-19 18:20:02 UTC.
BASE_TIME_MS = 1582136402000
#: Bit lengths of the layout that the library starts with.
DEFAULT_WORKERID_BITLENGTH = 6
DEFAULT_SEQ_BITLENGTH = 6

# The library starts every tick at this sequence value; the values below it
# (except 0) mark identifiers issued while the clock was set back.
_FIRST_ORDINARY_SEQUENCE = 5
_UINT8_MAX = 0xFF
_UINT32_MAX = 0xFFFFFFFF
_INT64_MAX = 0x7FFFFFFFFFFFFFFF
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class TickmintError(RuntimeError):
    """A call that the library could not complete, or may not make."""


def _find_library() -> str:
    explicit = os.environ.get("TICKMINT_LIBRARY")
    if explicit:
        return explicit
    found = ctypes.util.find_library("tickmint")
    if found:
        return found
    raise ImportError(
        "tickmint: no library to load: set TICKMINT_LIBRARY to the path of "
        "libtickmint.so, or install it where "
        'ctypes.util.find_library("tickmint") finds it (for example a '
        "directory in LD_LIBRARY_PATH)"
    )


def _load_library() -> ctypes.CDLL:
    path = _find_library()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"tickmint: cannot load {path!r} (found through TICKMINT_LIBRARY "
            f'or ctypes.util.find_library("tickmint")): {error}'
        ) from error
    # Without these declarations ctypes would pass and return C ints and
    # silently cut every identifier to 32 bits.
    library.SetOptions.argtypes = [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8]
    library.SetOptions.restype = None
    library.SetWorkerId.argtypes = [ctypes.c_uint32]
    library.SetWorkerId.restype = None
    library.NextId.argtypes = []
    library.NextId.restype = ctypes.c_int64
    return library


_library = _load_library()

# Set in a child process right after fork(), cleared by set_worker_id().
# A plain flag, not a lock: a lock held by another thread at fork() time
# would stay held for good in the child.
_forked_child_without_worker_id = False


def _mark_forked_child() -> None:
    global _forked_child_without_worker_id
    _forked_child_without_worker_id = True


os.register_at_fork(after_in_child=_mark_forked_child)


def _checked_int(name: str, value: object, maximum: int) -> int:
    # bool is an int subclass, but True as a worker id is a mistake.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= maximum:
        raise ValueError(f"{name} must be 0 to {maximum}, not {value}")
    return value


def next_id() -> int:
    """Return the next identifier, a positive int below 2**63.

    The process's first call creates the generator and pauses 500 ms.
    Calls that outrun the layout's sequence values per millisecond borrow up
    to 2000 ticks ahead of the clock; a burst at full speed spends that
    within tens of milliseconds, and the next call then waits about 2 s for
    the clock in a busy loop, holding the library's lock, so that every
    caller waits.

    Raises TickmintError when the library fails (it has written the reason
    to standard error), and in a child process made by fork() that has not
    called set_worker_id() yet.
    """
    if _forked_child_without_worker_id:
        raise TickmintError(
            "tickmint: this process was forked from one that shares the "
            "generator's state; call set_worker_id() with this process's own "
            "worker id before drawing identifiers, or they repeat the parent's"
        )
    identifier = _library.NextId()
    if identifier == 0:
        raise TickmintError(
            "tickmint: NextId failed; the library wrote the reason to "
            "standard error"
        )
    return identifier


def set_worker_id(worker_id: int) -> None:
    """Give this process worker id ``worker_id`` with the default layout.

    Both bit lengths go back to 6, so the library accepts 0 to 63. Pauses
    500 ms (1 s when this call creates the generator). A worker id outside
    0..63 is reported by the library on standard error and leaves the
    generator unusable: every later next_id() raises TickmintError.

    Raises TypeError when ``worker_id`` is not an int and ValueError when it
    does not fit an unsigned 32-bit value, before the library is called.
    """
    global _forked_child_without_worker_id
    checked = _checked_int("worker_id", worker_id, _UINT32_MAX)
    _library.SetWorkerId(checked)
    _forked_child_without_worker_id = False


def set_options(workerid_bitlength: int, seq_bitlength: int) -> None:
    """Switch to a layout of the given bit lengths, with worker id 1.

    The library accepts a workerid_bitlength of at least 1 and a
    seq_bitlength of 3 to 21 that add up to 22 or less. Every process that
    uses such a layout has worker id 1, so it is safe in one process only.
    Pauses 500 ms (1 s when this call creates the generator). A layout the
    library rejects is reported on standard error and leaves the generator
    unusable: every later next_id() raises TickmintError.

    Raises TypeError when an argument is not an int and ValueError when it
    does not fit an unsigned 8-bit value, before the library is called.
    """
    worker_bits = _checked_int("workerid_bitlength", workerid_bitlength, _UINT8_MAX)
    seq_bits = _checked_int("seq_bitlength", seq_bitlength, _UINT8_MAX)
    _library.SetOptions(0, worker_bits, seq_bits)


class DecodedId(NamedTuple):
    """The fields of one identifier."""

    tick: int
    """Milliseconds since BASE_TIME_MS."""
    unix_ms: int
    """Milliseconds since 1970-01-01 00:00:00 UTC."""
    time: datetime.datetime
    """unix_ms as an aware UTC datetime."""
    worker_id: int
    sequence: int
    kind: str
    """"rollback" for an identifier issued while the clock was set back
    (sequence 1 to 4), otherwise "ordinary"."""


def decode(
    identifier: int,
    workerid_bitlength: int = DEFAULT_WORKERID_BITLENGTH,
    seq_bitlength: int = DEFAULT_SEQ_BITLENGTH,
) -> DecodedId:
    """Split an identifier issued under the given layout into its fields.

    Raises TypeError for arguments that are not int, and ValueError for an
    identifier outside 1..2**63-1, a layout that the library rejects, or an
    identifier whose time lies past the year 9999 (which datetime cannot
    hold).
    """
    identifier = _checked_int("identifier", identifier, _INT64_MAX)
    if identifier == 0:
        raise ValueError("identifier must be 1 to 2**63-1, not 0")
    worker_bits = _checked_int("workerid_bitlength", workerid_bitlength, _UINT8_MAX)
    seq_bits = _checked_int("seq_bitlength", seq_bitlength, _UINT8_MAX)
    if worker_bits < 1 or not 3 <= seq_bits <= 21 or worker_bits + seq_bits > 22:
        raise ValueError(
            f"no such layout: {worker_bits}+{seq_bits} (worker id bits at "
            "least 1, sequence bits 3 to 21, 22 bits in all at most)"
        )
    tick = identifier >> (worker_bits + seq_bits)
    unix_ms = tick + BASE_TIME_MS
    sequence = identifier & ((1 << seq_bits) - 1)
    try:
        # Exact: a float of seconds would round the milliseconds.
        time = _EPOCH + datetime.timedelta(milliseconds=unix_ms)
    except OverflowError:
        raise ValueError(
            f"identifier {identifier} lies after the year 9999 under the "
            f"layout {worker_bits}+{seq_bits}"
        ) from None
    return DecodedId(
        tick=tick,
        unix_ms=unix_ms,
        time=time,
        worker_id=(identifier >> seq_bits) & ((1 << worker_bits) - 1),
        sequence=sequence,
        kind="rollback" if 0 < sequence < _FIRST_ORDINARY_SEQUENCE else "ordinary",
    )
