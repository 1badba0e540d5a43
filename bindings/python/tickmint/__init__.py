"""Unique, time-ordered 64-bit identifiers from the tickmint library.

The package calls ``libtickmint`` through :mod:`ctypes`. It loads the
library at the first call that needs it: a copy already loaded in this
process, else the file named by ``TICKMINT_LIBRARY``, else the copy that a
platform wheel carries inside the package, else the system's. :func:`decode`
needs no library.

The library holds one generator per process. Its first use pauses 500 ms,
and every accepted :func:`set_worker_id` or :func:`set_options` pauses
500 ms more. All calls are thread-safe and release the GIL while the library
works, so threads draw identifiers concurrently. A value the library would
refuse is refused before the call, since the library's refusal would leave
the generator unusable for the rest of the process.

A process made by ``fork()`` must give itself its own worker id with
:func:`set_worker_id` before it draws identifiers: until it does,
:func:`next_id` raises :class:`TickmintError` in the child, since the child
would otherwise go on from its parent's state and issue its parent's
identifiers.
"""

from __future__ import annotations

from ._layout import (
    BASE_TIME_MS,
    DEFAULT_SEQ_BITLENGTH,
    DEFAULT_WORKERID_BITLENGTH,
    DecodedId,
    decode,
)
from ._library import TickmintError, next_id, set_options, set_worker_id

try:
    from ._version import version as __version__
except ImportError:  # imported from the source tree, not from a built wheel
    __version__ = "0+source"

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


def __dir__() -> list[str]:
    return sorted([*__all__, "__version__"])
