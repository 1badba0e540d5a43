//! What one call of `next_id()` costs, beside the same call of the C
//! function `NextId` made straight from Rust, in one process:
//!
//!     cargo run --release --example cost_per_call [ROUNDS [CALLS]]
//!
//! Uses a wide layout (1 bit of worker id, 21 of sequence: 2097147 ids per
//! millisecond), so that the ids per tick do not bound the rate. Prints the
//! median nanoseconds per call of each over ROUNDS rounds (default 15) of
//! CALLS calls (default 2000000), the two taking turns.

use std::time::Instant;

extern "C" {
    fn NextId() -> i64;
}

fn per_call_ns(calls: u32, mut draw: impl FnMut() -> i64) -> f64 {
    let start = Instant::now();
    let mut last = 0;
    for _ in 0..calls {
        last = draw();
    }
    let elapsed = start.elapsed();
    assert!(last > 0);
    elapsed.as_nanos() as f64 / f64::from(calls)
}

fn median(mut values: Vec<f64>) -> f64 {
    values.sort_by(|a, b| a.partial_cmp(b).unwrap());
    let middle = values.len() / 2;
    if values.len() % 2 == 1 {
        values[middle]
    } else {
        (values[middle - 1] + values[middle]) / 2.0
    }
}

fn main() -> Result<(), tickmint::Error> {
    let mut args = std::env::args().skip(1).map(|arg| arg.parse::<u32>().expect("a whole number"));
    let rounds = args.next().unwrap_or(15);
    let calls = args.next().unwrap_or(2_000_000);
    tickmint::set_options(1, 21)?;
    tickmint::next_id()?;
    let (mut binding, mut direct) = (Vec::new(), Vec::new());
    for _ in 0..rounds {
        // SAFETY: NextId takes no arguments and is thread-safe.
        direct.push(per_call_ns(calls, || unsafe { NextId() }));
        binding.push(per_call_ns(calls, || tickmint::next_id().unwrap()));
    }
    let (binding, direct) = (median(binding), median(direct));
    println!("layout 1+21, {rounds} rounds of {calls} calls, median ns per call:");
    println!("  NextId() from Rust     {direct:.1}");
    println!("  tickmint::next_id()    {binding:.1}  ({:.2}x)", binding / direct);
    Ok(())
}
