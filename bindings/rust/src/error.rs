use std::fmt;

/// Why a call did not complete.
#[derive(Debug, Clone, PartialEq, Eq)]
#[non_exhaustive]
pub enum Error {
    /// A value that the library would refuse, refused before the call: the
    /// generator is untouched.
    InvalidArgument {
        /// The argument's name, such as `worker_id`.
        name: &'static str,
        /// What the argument must be, and what it was.
        message: String,
    },
    /// The system clock reads earlier than the base time
    /// (2020-02-19 18:20:02 UTC); the library would refuse to reconfigure
    /// for good, so the call was not made.
    ClockBeforeBaseTime {
        /// The clock's reading in milliseconds since 1970.
        now_ms: i64,
    },
    /// The library failed; it wrote the reason to standard error. Every
    /// later call fails too, for the rest of the process.
    Library,
}

impl fmt::Display for Error {
    fn fmt(&self, out: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::InvalidArgument { message, .. } => write!(out, "tickmint: {message}"),
            Error::ClockBeforeBaseTime { now_ms } => write!(
                out,
                "tickmint: the system clock reads {now_ms} ms since 1970, before the base time {} \
                 (2020-02-19 18:20:02 UTC), which the library would refuse for good; set the clock right first",
                crate::BASE_TIME_MS
            ),
            Error::Library => out.write_str("tickmint: NextId failed; the library wrote the reason to standard error"),
        }
    }
}

impl std::error::Error for Error {}
