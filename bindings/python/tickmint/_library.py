"""The library and the three calls into it, through ctypes.

The library is loaded at the first call that needs it, not at import, so
that decode() works without one. Where it comes from, in this order:

1. a copy that this process has loaded already (found by its soname,
   without loading anything): a second copy would be a second generator
   with its own state, and the two would issue the same identifiers;
2. the file named by the environment variable TICKMINT_LIBRARY, when set:
   the user's explicit choice;
3. the copy inside this package (libtickmint.so.1 beside this file), which
   a platform wheel carries;
4. the system's, as the dynamic loader finds libtickmint.so.1
   (LD_LIBRARY_PATH, then the loader's cache that ldconfig writes).
"""

from __future__ import annotations

import ctypes
import os
import threading
import time
from pathlib import Path

from ._layout import BASE_TIME_MS, checked_layout, checked_worker_id

SONAME = "libtickmint.so.1"
_BUNDLED = Path(__file__).resolve().parent / SONAME


class TickmintError(RuntimeError):
    """A call that the library could not complete, or may not make."""


def _already_loaded() -> ctypes.CDLL | None:
    try:
        return ctypes.CDLL(SONAME, mode=os.RTLD_NOLOAD)
    except OSError:
        return None


def _open() -> ctypes.CDLL:
    loaded = _already_loaded()
    if loaded is not None:
        return loaded
    explicit = os.environ.get("TICKMINT_LIBRARY")
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as error:
            raise TickmintError(
                f"tickmint: cannot load TICKMINT_LIBRARY={explicit!r}: {error}. Set "
                "TICKMINT_LIBRARY to the path of a libtickmint.so.1 built for this "
                "machine, or unset it to use the package's own copy or the system's"
            ) from None
    failures = []
    if _BUNDLED.exists():
        try:
            return ctypes.CDLL(str(_BUNDLED))
        except OSError as error:
            failures.append(f"the package's own copy: {error}")
    try:
        return ctypes.CDLL(SONAME)
    except OSError as error:
        failures.append(f"the system's: {error}")
    raise TickmintError(
        f"tickmint: cannot load {SONAME} ({'; '.join(failures)}). Install the tickmint "
        "wheel for this platform, which carries the library; or set TICKMINT_LIBRARY "
        "to the path of libtickmint.so.1; or, after installing the library under "
        "/usr/local, run 'sudo ldconfig' so that the loader finds it"
    )


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    # Without these declarations ctypes would pass and return C ints and
    # silently cut every identifier to 32 bits.
    library.SetOptions.argtypes = [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8]
    library.SetOptions.restype = None
    library.SetWorkerId.argtypes = [ctypes.c_uint32]
    library.SetWorkerId.restype = None
    library.NextId.argtypes = []
    library.NextId.restype = ctypes.c_int64
    return library


_library: ctypes.CDLL | None = None
_loading = threading.Lock()


def _get() -> ctypes.CDLL:
    global _library
    if _library is None:
        with _loading:
            if _library is None:
                _library = _declare(_open())
    return _library


# Set in a child process right after fork(), cleared by set_worker_id().
# A plain flag, not a lock: a lock held by another thread at fork() time
# would stay held for good in the child.
_forked_child_without_worker_id = False


def _after_fork_in_child() -> None:
    global _forked_child_without_worker_id, _loading
    _forked_child_without_worker_id = True
    _loading = threading.Lock()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _check_clock() -> None:
    # The library compares its base time with the clock at every
    # reconfiguration, and a refusal then is for good; the clock is read
    # here the same way, as whole milliseconds of UTC.
    now_ms = time.time_ns() // 1_000_000
    if now_ms < BASE_TIME_MS:
        raise TickmintError(
            f"tickmint: the system clock reads {now_ms} ms since 1970, before the base "
            f"time {BASE_TIME_MS} (2020-02-19 18:20:02 UTC), which the library would "
            "refuse for good; set the clock right first"
        )


def next_id() -> int:
    """Return the next identifier, a positive int below 2**63.

    The process's first call creates the generator and pauses 500 ms.
    Calls that outrun the layout's sequence values per millisecond borrow up
    to 2000 ticks ahead of the clock; a burst at full speed spends that
    within tens of milliseconds, and the next call then waits about 2 s for
    the clock in a busy loop, holding the library's lock, so that every
    caller waits.

    Raises TickmintError when no library can be loaded, when the library
    fails (it has written the reason to standard error), and in a child
    process made by fork() that has not called set_worker_id() yet.
    """
    if _forked_child_without_worker_id:
        raise TickmintError(
            "tickmint: this process was forked from one that shares the "
            "generator's state; call set_worker_id() with this process's own "
            "worker id before drawing identifiers, or they repeat the parent's"
        )
    identifier = _get().NextId()
    if identifier == 0:
        raise TickmintError(
            "tickmint: NextId failed; the library wrote the reason to standard error"
        )
    return identifier


def set_worker_id(worker_id: int) -> None:
    """Give this process worker id ``worker_id`` (0 to 63) with the default layout.

    Both bit lengths go back to 6. Pauses 500 ms (1 s when this call
    creates the generator).

    A value the library would reject would leave its generator unusable
    for the rest of the process, so it is refused here, before the call:
    TypeError when ``worker_id`` is not an int, ValueError when it is
    outside 0..63, TickmintError while the system clock reads earlier than
    the base time. The generator is then untouched.
    """
    global _forked_child_without_worker_id
    checked = checked_worker_id(worker_id)
    _check_clock()
    _get().SetWorkerId(checked)
    _forked_child_without_worker_id = False


def set_options(workerid_bitlength: int, seq_bitlength: int) -> None:
    """Switch to a layout of the given bit lengths, with worker id 1.

    The library accepts a workerid_bitlength of at least 1 and a
    seq_bitlength of 3 to 21 that add up to 22 or less. Every process that
    uses such a layout has worker id 1, so it is safe in one process only.
    Pauses 500 ms (1 s when this call creates the generator).

    A layout the library would reject would leave its generator unusable
    for the rest of the process, so it is refused here, before the call:
    TypeError when an argument is not an int, ValueError for a layout
    outside those ranges, TickmintError while the system clock reads
    earlier than the base time. The generator is then untouched.
    """
    worker_bits, seq_bits = checked_layout(workerid_bitlength, seq_bitlength)
    _check_clock()
    _get().SetOptions(0, worker_bits, seq_bits)
