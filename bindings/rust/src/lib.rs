//! Unique, time-ordered 64-bit identifiers from the tickmint C library
//! (`libtickmint`).
//!
//! ```no_run
//! tickmint::set_worker_id(42)?; // once per process; pauses 500 ms (1 s the first time)
//! let id = tickmint::next_id()?;
//! let fields = tickmint::decode(id, 6, 6)?;
//! assert_eq!(fields.worker_id, 42);
//! # Ok::<(), tickmint::Error>(())
//! ```
//!
//! The library holds one generator per process. Its first use pauses the
//! calling thread for 500 ms, and every accepted [`set_worker_id`] or
//! [`set_options`] pauses it 500 ms more. Every function may be called from
//! any thread; the library serialises the calls.
//!
//! Give each process its own worker id with [`set_worker_id`]: processes
//! that share a layout and a worker id issue the same identifiers. A layout
//! set with [`set_options`] always has worker id 1, so it is safe in one
//! process only.
//!
//! The library's refusal of a worker id or a layout leaves its generator
//! unusable for the rest of the process, so this crate refuses every such
//! value itself, before the call, with [`Error::InvalidArgument`].
//! [`decode`] is computed here and needs no call into the library.
//!
//! A process made by `fork()` goes on from its parent's generator and would
//! issue its parent's identifiers: a child must call [`set_worker_id`] with
//! a worker id of its own before it draws any. (Rust's standard library
//! never forks without running a new program.)
//!
//! The build script links the crate against `libtickmint` found in the
//! folder named by `TICKMINT_LIB_DIR`, or else through `pkg-config`
//! (`tickmint.pc`).

#![deny(missing_docs)]

mod error;
mod layout;

pub use error::Error;
pub use layout::{decode, DecodedId, Kind, BASE_TIME_MS, DEFAULT_SEQ_BITLENGTH, DEFAULT_WORKERID_BITLENGTH};

use std::time::{SystemTime, UNIX_EPOCH};

mod ffi {
    extern "C" {
        pub fn SetOptions(reserved: u32, workerid_bitlength: u8, seq_bitlength: u8);
        pub fn SetWorkerId(worker_id: u32);
        pub fn NextId() -> i64;
    }
}

/// Returns the next identifier, a positive `i64`.
///
/// The process's first call creates the generator and pauses 500 ms. Calls
/// that outrun the layout's sequence values per millisecond (59 with the
/// default layout) borrow up to 2000 ticks ahead of the clock; a burst at
/// full speed spends that within tens of milliseconds, and the next call
/// then waits about 2 s for the clock in a busy loop, holding the library's
/// lock, so that every caller waits.
///
/// # Errors
///
/// [`Error::Library`] when the library failed: it has written the reason to
/// standard error, and every later call fails too.
#[inline]
pub fn next_id() -> Result<i64, Error> {
    // SAFETY: NextId takes no arguments, is thread-safe and never unwinds.
    let id = unsafe { ffi::NextId() };
    if id == 0 {
        Err(Error::Library)
    } else {
        Ok(id)
    }
}

/// Gives this process worker id `worker_id` (0 to 63) with the default
/// layout: both bit lengths go back to 6. Pauses 500 ms (1 s when this call
/// creates the generator).
///
/// # Errors
///
/// Before any call into the library, so that the generator is untouched:
/// [`Error::InvalidArgument`] for a worker id above 63, and
/// [`Error::ClockBeforeBaseTime`] while the system clock reads earlier than
/// the base time.
pub fn set_worker_id(worker_id: u32) -> Result<(), Error> {
    layout::check_worker_id(worker_id)?;
    check_clock()?;
    // SAFETY: the library accepts every worker id that passed the check.
    unsafe { ffi::SetWorkerId(worker_id) };
    Ok(())
}

/// Switches to a layout of `workerid_bitlength` bits of worker id and
/// `seq_bitlength` bits of sequence, with worker id 1. Pauses 500 ms (1 s
/// when this call creates the generator).
///
/// The library accepts a `workerid_bitlength` of at least 1 and a
/// `seq_bitlength` of 3 to 21 that add up to 22 or less.
///
/// # Errors
///
/// Before any call into the library, so that the generator is untouched:
/// [`Error::InvalidArgument`] for a layout outside those ranges, and
/// [`Error::ClockBeforeBaseTime`] while the system clock reads earlier than
/// the base time.
pub fn set_options(workerid_bitlength: u8, seq_bitlength: u8) -> Result<(), Error> {
    layout::check_layout(workerid_bitlength, seq_bitlength)?;
    check_clock()?;
    // SAFETY: the library accepts every layout that passed the check.
    unsafe { ffi::SetOptions(0, workerid_bitlength, seq_bitlength) };
    Ok(())
}

/// The library compares the clock with its base time at every
/// reconfiguration, and a refusal then is for good; the clock is read here
/// the same way, as whole milliseconds of UTC.
fn check_clock() -> Result<(), Error> {
    let now_ms = match SystemTime::now().duration_since(UNIX_EPOCH) {
        Ok(since) => i64::try_from(since.as_millis()).unwrap_or(i64::MAX),
        Err(before) => -i64::try_from(before.duration().as_millis()).unwrap_or(i64::MAX),
    };
    if now_ms < BASE_TIME_MS {
        return Err(Error::ClockBeforeBaseTime { now_ms });
    }
    Ok(())
}
