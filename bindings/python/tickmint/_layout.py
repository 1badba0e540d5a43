"""The layout of an identifier and the values the library accepts.

Pure Python: nothing here needs the library, so decode() works on a machine
that has none.
"""

from __future__ import annotations

import datetime
from typing import NamedTuple

#: Milliseconds since the Unix epoch at tick 0: 2020-02-19 18:20:02 UTC.
BASE_TIME_MS = 1582136402000
#: Bit lengths of the layout that the library starts with.
DEFAULT_WORKERID_BITLENGTH = 6
DEFAULT_SEQ_BITLENGTH = 6

# The library starts every tick at this sequence value; the values below it
# (except 0) mark identifiers issued while the clock was set back.
_FIRST_ORDINARY_SEQUENCE = 5
# Worker id bits and sequence bits share this many bits below the tick.
_BIT_BUDGET = 22
# The largest sequence value must reach the first ordinary one, 5.
_MIN_SEQ_BITLENGTH = 3
_MAX_SEQ_BITLENGTH = 21
_MAX_WORKERID_BITLENGTH = _BIT_BUDGET - _MIN_SEQ_BITLENGTH
_UINT8_MAX = 0xFF
_UINT32_MAX = 0xFFFFFFFF
_INT64_MAX = 0x7FFFFFFFFFFFFFFF
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def checked_int(name: str, value: object, minimum: int, maximum: int) -> int:
    # bool is an int subclass, but True as a worker id is a mistake.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not minimum <= value <= maximum:
        raise ValueError(f"{name} must be {minimum} to {maximum}, not {value}")
    return int(value)


def checked_layout(workerid_bitlength: object, seq_bitlength: object) -> tuple[int, int]:
    """The two bit lengths as ints, when the library accepts the layout."""
    worker_bits = checked_int("workerid_bitlength", workerid_bitlength, 1, _MAX_WORKERID_BITLENGTH)
    seq_bits = checked_int("seq_bitlength", seq_bitlength, _MIN_SEQ_BITLENGTH, _MAX_SEQ_BITLENGTH)
    if worker_bits + seq_bits > _BIT_BUDGET:
        raise ValueError(
            f"workerid_bitlength + seq_bitlength must be at most {_BIT_BUDGET}, "
            f"not {worker_bits} + {seq_bits}"
        )
    return worker_bits, seq_bits


def checked_worker_id(worker_id: object) -> int:
    """worker_id as an int, when the library accepts it with the default layout."""
    return checked_int("worker_id", worker_id, 0, (1 << DEFAULT_WORKERID_BITLENGTH) - 1)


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

    Needs no library. Raises TypeError for arguments that are not int, and
    ValueError for an identifier outside 1..2**63-1, a layout that the
    library rejects, or an identifier whose time lies past the year 9999
    (which datetime cannot hold).
    """
    identifier = checked_int("identifier", identifier, 1, _INT64_MAX)
    worker_bits, seq_bits = checked_layout(workerid_bitlength, seq_bitlength)
    tick, worker_id, sequence, kind = split(identifier, worker_bits, seq_bits)
    unix_ms = tick + BASE_TIME_MS
    try:
        # Exact: a float of seconds would round the milliseconds.
        time_of_id = _EPOCH + datetime.timedelta(milliseconds=unix_ms)
    except OverflowError:
        raise ValueError(
            f"identifier {identifier} lies after the year 9999 under the "
            f"layout {worker_bits}+{seq_bits}"
        ) from None
    return DecodedId(
        tick=tick,
        unix_ms=unix_ms,
        time=time_of_id,
        worker_id=worker_id,
        sequence=sequence,
        kind=kind,
    )


def split(identifier: int, worker_bits: int, seq_bits: int) -> tuple[int, int, int, str]:
    """The tick, worker id, sequence value and kind of an identifier of a
    layout that checked_layout() has accepted."""
    sequence = identifier & ((1 << seq_bits) - 1)
    return (
        identifier >> (worker_bits + seq_bits),
        (identifier >> seq_bits) & ((1 << worker_bits) - 1),
        sequence,
        "rollback" if 0 < sequence < _FIRST_ORDINARY_SEQUENCE else "ordinary",
    )
