//! Tests of the crate against the real library. Scenarios that depend on the
//! process-wide generator run in a process of their own each: this program
//! started again with only its ignored test `scenario`.

mod common;

use std::collections::HashSet;
use std::path::Path;
use std::time::{Duration, Instant, UNIX_EPOCH};

use common::json::Json;
use common::{finish_scenario, read_table, report, start_scenario, utc_ms, Report, SCENARIO_VARIABLE};
use tickmint::{decode, Error, Kind, BASE_TIME_MS};

// The library's own functions, called as the binding does not: to learn
// what the library makes of a value that the binding refused.
mod raw {
    extern "C" {
        pub fn SetOptions(reserved: u32, workerid_bitlength: u8, seq_bitlength: u8);
        pub fn SetWorkerId(worker_id: u32);
        pub fn NextId() -> i64;
    }
}

fn words(text: &[&str]) -> Vec<String> {
    text.iter().map(|word| word.to_string()).collect()
}

fn run_scenario(text: &[&str]) -> Report {
    finish_scenario(start_scenario(&words(text)))
}

#[test]
#[ignore = "run by the other tests, in a process of its own"]
fn scenario() {
    let text = match std::env::var(SCENARIO_VARIABLE) {
        Ok(text) => text,
        Err(_) => return,
    };
    let words: Vec<&str> = text.split(' ').collect();
    match words[0] {
        "defaults" => {
            let before = utc_ms();
            let start = Instant::now();
            report("id", tickmint::next_id().unwrap());
            report("elapsed_ms", start.elapsed().as_millis());
            report("before", before);
            report("after", utc_ms());
        }
        "reconfigure" => {
            tickmint::set_worker_id(42).unwrap();
            report("narrow", tickmint::next_id().unwrap());
            tickmint::set_options(10, 10).unwrap();
            report("wide", tickmint::next_id().unwrap());
        }
        "argument_case" => argument_case(words[1], &words[2..]),
        "clock_behind" => clock_behind(),
        // The library fails: a worker id that the binding refuses, given to
        // the library as it is.
        "library_failure" => {
            unsafe { raw::SetWorkerId(64) };
            report("error", variant(&tickmint::next_id().unwrap_err()));
        }
        // Whether the library is mapped before the first call, as a program
        // linked with it has it.
        "mapped_at_start" => {
            let maps = std::fs::read_to_string("/proc/self/maps").unwrap();
            report("mapped", maps.contains("/libtickmint.so"));
        }
        other => panic!("no scenario {other}"),
    }
}

/// One row of bindings/tests/argument_cases.json, all of whose values fit
/// the parameters: what the binding made of it, whether the generator still
/// gives ids, and what the library itself makes of a row the binding refused.
fn argument_case(call: &str, args: &[&str]) {
    let worker_id = || args[0].parse::<u32>().unwrap();
    let layout = || (args[0].parse::<u8>().unwrap(), args[1].parse::<u8>().unwrap());
    let outcome = match call {
        "set_worker_id" => tickmint::set_worker_id(worker_id()),
        _ => tickmint::set_options(layout().0, layout().1),
    };
    match &outcome {
        Ok(()) => report("refused", "no"),
        Err(Error::InvalidArgument { name, .. }) => report("refused", name),
        Err(other) => panic!("unexpected {other:?}"),
    }
    report("utc_ms", utc_ms());
    report("next_id", tickmint::next_id().map_or_else(|error| error.to_string(), |id| id.to_string()));
    if let Err(error) = outcome {
        report("message", error);
        // SAFETY: plain calls into the library, which takes any value.
        let after = unsafe {
            match call {
                "set_worker_id" => raw::SetWorkerId(worker_id()),
                _ => raw::SetOptions(0, layout().0, layout().1),
            }
            raw::NextId()
        };
        report("library", if after == 0 { "rejected" } else { "accepted" });
    }
}

/// With the clock moved by libfaketime ($FAKETIME_TIMESTAMP_FILE): the
/// binding refuses to reconfigure while the clock reads before the base
/// time, and the generator goes on once it is right; the library given the
/// same call is unusable afterwards.
fn clock_behind() {
    let clock = std::env::var("FAKETIME_TIMESTAMP_FILE").unwrap();
    let set_clock = |offset: &str| std::fs::write(&clock, offset).unwrap();
    report("first", tickmint::next_id().unwrap());
    set_clock("-250000000"); // about 7.9 years back, before 2020-02-19
    report("binding", tickmint::set_worker_id(5).map_or_else(|error| error.to_string(), |()| "accepted".into()));
    set_clock("+0");
    report("after_binding", tickmint::next_id().unwrap());
    set_clock("-250000000");
    // SAFETY: plain calls into the library.
    unsafe { raw::SetWorkerId(5) };
    set_clock("+0");
    report("after_library", unsafe { raw::NextId() });
}

#[test]
fn the_first_id_has_worker_1_sequence_5_and_the_utc_tick() {
    let first = run_scenario(&["defaults"]);
    let id = first.int("id");
    assert_eq!(id & 0xFFF, (1 << 6) | 5);
    let tick = id >> 12;
    assert!(tick >= first.int("before") - BASE_TIME_MS && tick <= first.int("after") - BASE_TIME_MS);
    assert!(first.int("elapsed_ms") >= 500, "the first call pauses 500 ms");
}

#[test]
fn reconfigured_ids_carry_the_new_worker_id_and_layout() {
    let drawn = run_scenario(&["reconfigure"]);
    assert_eq!(drawn.int("narrow") & 0xFFF, (42 << 6) | 5);
    // 10 + 10 bits lift the id past 2^53, where a double loses its low bits.
    let wide = drawn.int("wide");
    assert!(wide > 1 << 53);
    assert_eq!(wide & 0xF_FFFF, (1 << 10) | 5);
    assert_eq!(decode(wide, 10, 10).unwrap().worker_id, 1);
}

/// The row's values as the binding's parameter types, or None when one of
/// them does not fit its type (u32 worker id, u8 bit lengths, as in C): such
/// a row cannot be written as a call at all, and cannot reach the library.
fn fits_parameters(call: &str, row: &[i128]) -> bool {
    match call {
        "set_worker_id" => u32::try_from(row[0]).is_ok(),
        _ => row.iter().all(|value| u8::try_from(*value).is_ok()),
    }
}

#[test]
fn the_binding_refuses_exactly_what_the_library_refuses() {
    let table = read_table("bindings/tests/argument_cases.json");
    let mut runs = Vec::new();
    for call in ["set_worker_id", "set_options"] {
        for row in table.get(call).array() {
            let row: Vec<i128> = row.array().iter().map(Json::int).collect();
            if !fits_parameters(call, &row) {
                continue;
            }
            let mut text = vec!["argument_case".to_owned(), call.to_owned()];
            text.extend(row.iter().map(i128::to_string));
            runs.push((call, row, start_scenario(&text)));
        }
    }
    assert!(runs.len() >= 30, "the table's rows that fit the parameters: {}", runs.len());
    for (call, row, child) in runs {
        let case = finish_scenario(child);
        assert!(case.success, "{call} {row:?}: {}", case.stderr);
        let id: i64 = case.get("next_id").parse().unwrap_or_else(|_| {
            panic!("{call} {row:?}: the generator is unusable, the binding let it through: {}", case.get("next_id"))
        });
        if case.get("refused") == "no" {
            // The values reached the library as given: the next id has this
            // worker id, and its tick is under this layout.
            let (layout, worker_id) = if call == "set_worker_id" { ((6, 6), row[0]) } else { ((row[0], row[1]), 1) };
            let fields = decode(id, layout.0 as u8, layout.1 as u8).unwrap();
            assert_eq!(fields.worker_id as i128, worker_id, "{call} {row:?}");
            assert!((fields.unix_ms - case.int("utc_ms")).abs() < 60_000, "{call} {row:?}");
            continue;
        }
        assert_eq!(case.get("library"), "rejected", "{call} {row:?}: the library accepts it");
        let message = case.get("message");
        assert!(message.starts_with("tickmint: ") && message.contains(" must be "), "{message}");
        assert!(message.contains(case.get("refused")), "{message}");
    }
}

#[test]
fn the_rows_that_do_not_fit_the_parameters_are_beyond_the_c_parameters_too() {
    // The C parameters are uint32_t and uint8_t, as the binding's: a value
    // that the type refuses is one that C could not be given either.
    let table = read_table("bindings/tests/argument_cases.json");
    let too_wide: Vec<_> = ["set_worker_id", "set_options"]
        .iter()
        .flat_map(|call| table.get(call).array().iter().map(move |row| (*call, row)))
        .filter(|(call, row)| !fits_parameters(call, &row.array().iter().map(Json::int).collect::<Vec<_>>()))
        .collect();
    assert!(!too_wide.is_empty());
    for (call, row) in too_wide {
        let top: i128 = if call == "set_worker_id" { u32::MAX.into() } else { u8::MAX.into() };
        assert!(row.array().iter().map(Json::int).any(|value| value < 0 || value > top), "{call} {row:?}");
    }
}

#[test]
fn refusals_name_the_argument_and_its_range() {
    let cases = [
        (tickmint::set_worker_id(64), "tickmint: worker_id must be 0 to 63, not 64"),
        (tickmint::set_options(0, 6), "tickmint: workerid_bitlength must be 1 to 19, not 0"),
        (tickmint::set_options(6, 2), "tickmint: seq_bitlength must be 3 to 21, not 2"),
        (tickmint::set_options(10, 13), "tickmint: workerid_bitlength + seq_bitlength must be at most 22, not 10 + 13"),
    ];
    for (outcome, message) in cases {
        assert_eq!(outcome.unwrap_err().to_string(), message);
    }
}

#[test]
fn a_clock_before_the_base_time_is_refused_and_leaves_the_generator_usable() {
    let faketime = Path::new("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
    if !faketime.exists() {
        eprintln!("skipped: libfaketime is not installed");
        return;
    }
    let clock = std::env::temp_dir().join(format!("tickmint-rust-clock-{}", std::process::id()));
    std::fs::write(&clock, "+0").unwrap();
    let child = std::process::Command::new(std::env::current_exe().unwrap())
        .args(["--ignored", "--exact", "scenario", "--nocapture", "--test-threads=1"])
        .env(SCENARIO_VARIABLE, "clock_behind")
        .env("LD_PRELOAD", faketime)
        .env("FAKETIME_TIMESTAMP_FILE", &clock)
        .env("FAKETIME_NO_CACHE", "1")
        .env("FAKETIME_DONT_FAKE_MONOTONIC", "1")
        .stdout(std::process::Stdio::piped())
        .stderr(std::process::Stdio::piped())
        .spawn()
        .unwrap();
    let outcome = finish_scenario(child);
    std::fs::remove_file(&clock).unwrap();
    assert!(outcome.success, "{}", outcome.stderr);
    assert!(
        outcome.get("binding").starts_with("tickmint: the system clock reads ")
            && outcome.get("binding").contains(" ms since 1970, before the base time"),
        "{}",
        outcome.get("binding")
    );
    assert!(outcome.int("after_binding") > outcome.int("first"));
    assert_eq!(outcome.int("after_library"), 0);
}

#[test]
fn decode_gives_every_field_of_the_shared_id_table() {
    let table = read_table("tests/data/id_table.json");
    let rows = table.get("ids").array();
    assert!(rows.len() > 100);
    for row in rows {
        let id: i64 = row.get("id").str().parse().unwrap();
        let layout = (row.get("workerid_bitlength").int() as u8, row.get("seq_bitlength").int() as u8);
        let fields = decode(id, layout.0, layout.1).unwrap();
        let unix_ms: i64 = row.get("unix_ms").str().parse().unwrap();
        assert_eq!(fields.tick.to_string(), row.get("tick").str(), "{id}");
        assert_eq!(fields.unix_ms, unix_ms, "{id}");
        assert_eq!(fields.time.duration_since(UNIX_EPOCH).unwrap(), Duration::from_millis(unix_ms as u64), "{id}");
        assert_eq!(i128::from(fields.worker_id), row.get("worker_id").int(), "{id}");
        assert_eq!(i128::from(fields.sequence), row.get("sequence").int(), "{id}");
        let kind = match fields.kind {
            Kind::Ordinary => "ordinary",
            Kind::Rollback => "rollback",
        };
        assert_eq!(kind, row.get("kind").str(), "{id}");
    }
}

#[test]
fn decode_refuses_ids_below_1_and_layouts_the_library_rejects() {
    for (id, layout) in [(0, (6, 6)), (-1, (6, 6)), (i64::MIN, (6, 6)), (1, (0, 6)), (1, (6, 2)), (1, (10, 13))] {
        assert!(matches!(decode(id, layout.0, layout.1), Err(Error::InvalidArgument { .. })), "{id} {layout:?}");
    }
    let top = decode(i64::MAX, 1, 3).unwrap();
    assert_eq!(top.tick, i64::MAX >> 4);
    assert_eq!((top.worker_id, top.sequence, top.kind), (1, 7, Kind::Ordinary));
}

#[test]
fn threads_draw_distinct_ids_each_in_increasing_order() {
    let threads: Vec<_> = (0..8)
        .map(|_| std::thread::spawn(|| (0..5000).map(|_| tickmint::next_id().unwrap()).collect::<Vec<_>>()))
        .collect();
    let drawn: Vec<Vec<i64>> = threads.into_iter().map(|thread| thread.join().unwrap()).collect();
    let mut every = HashSet::new();
    for ids in &drawn {
        assert!(ids.windows(2).all(|pair| pair[0] < pair[1]), "a thread's ids do not increase");
        every.extend(ids.iter().copied());
    }
    assert_eq!(every.len(), 8 * 5000, "two threads drew the same id");
}

/// The layouts that the binding accepts, out of every pair of `u8` values,
/// against those that the C header's `tickmint_layout_is_valid()` accepts,
/// listed in the file named by TICKMINT_HEADER_LAYOUTS
/// (bindings/tests/header_layouts.c). `set_options` and `decode` share one
/// check, tried here through `decode`, which calls no library.
#[test]
fn the_binding_accepts_exactly_the_headers_layouts() {
    let path = match std::env::var("TICKMINT_HEADER_LAYOUTS") {
        Ok(path) => path,
        Err(_) => {
            eprintln!("skipped: TICKMINT_HEADER_LAYOUTS is not set");
            return;
        }
    };
    let header: Vec<String> = std::fs::read_to_string(path).unwrap().lines().map(str::to_owned).collect();
    assert!(!header.is_empty());
    let accepted: Vec<String> = (0..=u8::MAX)
        .flat_map(|w| (0..=u8::MAX).map(move |s| (w, s)))
        .filter(|&(w, s)| decode(1, w, s).is_ok())
        .map(|(w, s)| format!("{w} {s}"))
        .collect();
    assert_eq!(accepted, header);
}

// The Rust row of the bindings' contract (docs/bindings.md), checked against
// the crate: each name in backquotes is what the crate takes or returns.
// Catches a table and a crate that have drifted apart.

/// The cells of `binding`'s row, each as the names in backquotes in it.
fn contract_row(binding: &str) -> std::collections::BTreeMap<String, Vec<String>> {
    let page = std::fs::read_to_string(common::project_file("docs/bindings.md")).unwrap();
    let split = |line: &str| line.trim_matches('|').split('|').map(|cell| cell.trim().to_owned()).collect::<Vec<_>>();
    let columns = split(page.lines().find(|line| line.starts_with("| binding |")).unwrap());
    let cells = split(page.lines().find(|line| line.starts_with(&format!("| {binding} |"))).unwrap());
    let quoted = |cell: &str| cell.split('`').skip(1).step_by(2).map(str::to_owned).collect::<Vec<_>>();
    columns.into_iter().zip(cells.iter().map(|cell| quoted(cell))).collect()
}

/// `Error::` and the name of the error's variant.
fn variant(error: &Error) -> String {
    let debug = format!("{error:?}");
    format!("Error::{}", debug.split(|c: char| !c.is_alphanumeric()).next().unwrap())
}

#[test]
fn contract_a_refused_argument_is_the_tables_variant() {
    let row = contract_row("Rust");
    assert_eq!(variant(&tickmint::set_worker_id(64).unwrap_err()), row["a refused argument"][0]);
}

#[test]
fn contract_the_librarys_failure_is_the_tables_variant() {
    let row = contract_row("Rust");
    let outcome = run_scenario(&["library_failure"]);
    assert_eq!(outcome.get("error"), row["the library's failure"][0]);
}

#[test]
fn contract_the_library_is_linked_when_built() {
    let row = contract_row("Rust");
    assert!(row["where the library comes from"].contains(&"TICKMINT_LIB_DIR".to_owned()), "{row:?}");
    assert_eq!(run_scenario(&["mapped_at_start"]).get("mapped"), "true");
}
