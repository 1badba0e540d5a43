//! The layout of an identifier and the values the library accepts. Nothing
//! here calls the library.

use std::time::{Duration, SystemTime, UNIX_EPOCH};

use crate::Error;

/// Milliseconds since the Unix epoch at tick 0: 2020-02-19 18:20:02 UTC.
pub const BASE_TIME_MS: i64 = 1_582_136_402_000;
/// Bits of worker id in the layout of the first use and of every
/// [`set_worker_id`](crate::set_worker_id).
pub const DEFAULT_WORKERID_BITLENGTH: u8 = 6;
/// Bits of sequence in the layout of the first use and of every
/// [`set_worker_id`](crate::set_worker_id).
pub const DEFAULT_SEQ_BITLENGTH: u8 = 6;

// The library starts every tick at this sequence value; the values below it
// (except 0) mark identifiers issued while the clock was set back.
const FIRST_ORDINARY_SEQUENCE: u32 = 5;
// Worker id bits and sequence bits share this many bits below the tick.
const BIT_BUDGET: u8 = 22;
// The largest sequence value must reach the first ordinary one, 5.
const MIN_SEQ_BITLENGTH: u8 = 3;
const MAX_SEQ_BITLENGTH: u8 = 21;
const MAX_WORKERID_BITLENGTH: u8 = BIT_BUDGET - MIN_SEQ_BITLENGTH;
const MAX_WORKER_ID: u32 = (1 << DEFAULT_WORKERID_BITLENGTH) - 1;

fn in_range<T>(name: &'static str, value: T, minimum: T, maximum: T) -> Result<(), Error>
where
    T: PartialOrd + std::fmt::Display,
{
    if value < minimum || value > maximum {
        return Err(Error::InvalidArgument {
            name,
            message: format!("{name} must be {minimum} to {maximum}, not {value}"),
        });
    }
    Ok(())
}

pub(crate) fn check_worker_id(worker_id: u32) -> Result<(), Error> {
    in_range("worker_id", worker_id, 0, MAX_WORKER_ID)
}

pub(crate) fn check_layout(workerid_bitlength: u8, seq_bitlength: u8) -> Result<(), Error> {
    in_range("workerid_bitlength", workerid_bitlength, 1, MAX_WORKERID_BITLENGTH)?;
    in_range("seq_bitlength", seq_bitlength, MIN_SEQ_BITLENGTH, MAX_SEQ_BITLENGTH)?;
    if workerid_bitlength + seq_bitlength > BIT_BUDGET {
        return Err(Error::InvalidArgument {
            name: "workerid_bitlength + seq_bitlength",
            message: format!(
                "workerid_bitlength + seq_bitlength must be at most {BIT_BUDGET}, not {workerid_bitlength} + {seq_bitlength}"
            ),
        });
    }
    Ok(())
}

/// Whether an identifier was issued on a clock that went forward as usual.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
pub enum Kind {
    /// Issued while the clock read at or past the last tick.
    Ordinary,
    /// Issued while the system clock read behind the last identifier's tick
    /// (it was set back): sequence values 1 to 4.
    Rollback,
}

/// The fields of one identifier.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
pub struct DecodedId {
    /// Milliseconds since [`BASE_TIME_MS`].
    pub tick: i64,
    /// Milliseconds since 1970-01-01 00:00:00 UTC.
    pub unix_ms: i64,
    /// `unix_ms` as a point in time, exact to the millisecond.
    pub time: SystemTime,
    /// The worker id of the process that issued the identifier.
    pub worker_id: u32,
    /// The sequence value within the tick.
    pub sequence: u32,
    /// Ordinary, or issued while the clock was set back.
    pub kind: Kind,
}

/// Splits an identifier issued under the layout of `workerid_bitlength` and
/// `seq_bitlength` (6 and 6 for the first-use layout and after
/// [`set_worker_id`](crate::set_worker_id)) into its fields.
///
/// # Errors
///
/// [`Error::InvalidArgument`] for an identifier below 1 or a layout that the
/// library rejects.
pub fn decode(id: i64, workerid_bitlength: u8, seq_bitlength: u8) -> Result<DecodedId, Error> {
    in_range("id", id, 1, i64::MAX)?;
    check_layout(workerid_bitlength, seq_bitlength)?;
    let tick = id >> (workerid_bitlength + seq_bitlength);
    // A positive id shifted by 4 bits or more leaves room for the base time.
    let unix_ms = tick + BASE_TIME_MS;
    let sequence = (id & ((1 << seq_bitlength) - 1)) as u32;
    let time = UNIX_EPOCH.checked_add(Duration::from_millis(unix_ms as u64)).ok_or_else(|| Error::InvalidArgument {
        name: "id",
        message: format!("id {id} lies beyond this system's time"),
    })?;
    Ok(DecodedId {
        tick,
        unix_ms,
        time,
        worker_id: ((id >> seq_bitlength) & ((1 << workerid_bitlength) - 1)) as u32,
        sequence,
        kind: if sequence > 0 && sequence < FIRST_ORDINARY_SEQUENCE { Kind::Rollback } else { Kind::Ordinary },
    })
}
