//! What one call of `next_id()` costs, beside the C function `NextId`
//! called straight from Rust and, given HELPER, called in a loop in C, in
//! one process:
//!
//!     cargo run --release --example cost_per_call [HELPER [ROUNDS [CALLS]]]
//!
//! HELPER is `bindings/tests/cost_per_call.c` built as a shared library
//! against the same libtickmint (`bindings/rust/bench.sh` does both; `-`
//! leaves it out). Uses a wide layout (1 bit of worker id, 21 of sequence:
//! 2097147 ids per millisecond), so that the ids per tick do not bound the
//! rate. Prints the median nanoseconds per call of each over ROUNDS rounds
//! (default 15) of CALLS calls (default 2000000), taking turns.

use std::ffi::{c_void, CString};
use std::os::raw::{c_char, c_int};
use std::time::Instant;

extern "C" {
    fn NextId() -> i64;
}

#[link(name = "dl")]
extern "C" {
    fn dlopen(file: *const c_char, mode: c_int) -> *mut c_void;
    fn dlsym(handle: *mut c_void, name: *const c_char) -> *mut c_void;
}

type CLoop = extern "C" fn(calls: u32) -> f64;

/// The helper's loop, which calls NextId of the libtickmint that this
/// program links: the same copy.
fn c_loop(helper: &str) -> CLoop {
    let path = CString::new(helper).unwrap();
    // SAFETY: dlopen and dlsym with NUL-terminated strings; the symbol has
    // the type of CLoop (bindings/tests/cost_per_call.c).
    unsafe {
        let handle = dlopen(path.as_ptr(), 2);
        assert!(!handle.is_null(), "cannot load {helper}");
        let symbol = dlsym(handle, b"tickmint_c_ns_per_call\0".as_ptr().cast());
        assert!(!symbol.is_null(), "{helper} has no tickmint_c_ns_per_call");
        std::mem::transmute::<*mut c_void, CLoop>(symbol)
    }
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
    let args: Vec<String> = std::env::args().skip(1).collect();
    let helper = args.first().filter(|path| path.as_str() != "-").map(|path| c_loop(path));
    let number = |index: usize, default: u32| args.get(index).map_or(default, |arg| arg.parse().expect("a number"));
    let (rounds, calls) = (number(1, 15), number(2, 2_000_000));
    tickmint::set_options(1, 21)?;
    tickmint::next_id()?;
    let (mut in_c, mut direct, mut binding) = (Vec::new(), Vec::new(), Vec::new());
    for _ in 0..rounds {
        if let Some(c_loop) = helper {
            in_c.push(c_loop(calls));
        }
        // SAFETY: NextId takes no arguments and is thread-safe.
        direct.push(per_call_ns(calls, || unsafe { NextId() }));
        binding.push(per_call_ns(calls, || tickmint::next_id().unwrap()));
    }
    println!("layout 1+21, {rounds} rounds of {calls} calls, median ns per call:");
    let base = if in_c.is_empty() { median(direct.clone()) } else { median(in_c.clone()) };
    if !in_c.is_empty() {
        println!("  NextId() in a C loop      {:.1}", median(in_c));
    }
    for (name, values) in [("NextId() from Rust", direct), ("tickmint::next_id()", binding)] {
        let value = median(values);
        println!("  {name:<24}  {value:.1}  ({:.2}x)", value / base);
    }
    Ok(())
}
