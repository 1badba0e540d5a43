//! A process that `tickmint lease` started: the library reads the lease
//! record that TICKMINT_LEASE_FD names, and the crate needs nothing. Each
//! scenario runs in a process of its own under the build's lease_record_run
//! (tests/lease_record_run.cc, named by TICKMINT_LEASE_RECORD_RUN), which
//! hands it a record of its own on worker id 9.

mod common;

use common::{finish_scenario, report, start_scenario_by, Report, SCENARIO_VARIABLE};
use tickmint::{decode, Error};

const DEADLINE_LINE: &str = "tickmint: Lease error: worker id 9 is held only until its lease's deadline, ";
const WORKER_ID_LINE: &str = "tickmint: Lease error: this process draws under the lease on worker id 9 \
     (TICKMINT_LEASE_FD); SetWorkerId(8) would draw under a worker id that another process may hold.";
const OPTIONS_LINE: &str = "tickmint: Lease error: this process draws under the lease on worker id 9 with \
     layout 6+6 (TICKMINT_LEASE_FD); SetOptions with layout 10+10 would draw as worker id 1 in it, which \
     another process may hold.";

#[test]
#[ignore = "run by the other tests, in a process of its own"]
fn scenario() {
    let text = match std::env::var(SCENARIO_VARIABLE) {
        Ok(text) => text,
        Err(_) => return,
    };
    match text.as_str() {
        // Ids without a call of set_worker_id.
        "leased_draw" => {
            for index in 0..3 {
                report(&format!("id{index}"), tickmint::next_id().unwrap());
            }
        }
        // Under a lapsed lease: what next_id returns.
        "lapsed_lease" => report("next_id", format!("{:?}", tickmint::next_id())),
        // Asking for another worker id or layout, then drawing.
        "refused_off_lease" => {
            report("first", tickmint::next_id().unwrap());
            report("set_worker_id", format!("{:?}", tickmint::set_worker_id(8)));
            report("after_set_worker_id", tickmint::next_id().unwrap());
            report("set_options", format!("{:?}", tickmint::set_options(10, 10)));
            report("after_set_options", tickmint::next_id().unwrap());
        }
        other => panic!("no scenario {other}"),
    }
}

/// The scenario under a lease on worker id 9 whose deadline lies
/// `deadline_ms` from now; None (the test passes over it) without
/// lease_record_run.
fn under_lease(deadline_ms: &str, name: &str) -> Option<Report> {
    let runner = match std::env::var("TICKMINT_LEASE_RECORD_RUN") {
        Ok(runner) => runner,
        Err(_) => {
            eprintln!("skipped: TICKMINT_LEASE_RECORD_RUN is not set");
            return None;
        }
    };
    let launcher: Vec<String> = [runner.as_str(), "9", deadline_ms, "--"].iter().map(|word| word.to_string()).collect();
    let report = finish_scenario(start_scenario_by(&launcher, &[name.to_owned()]));
    assert!(report.success, "{name}: {}", report.stderr);
    Some(report)
}

fn lines(report: &Report) -> Vec<&str> {
    report.stderr.lines().filter(|line| !line.is_empty()).collect()
}

fn worker_id(id: i64) -> u32 {
    decode(id, 6, 6).unwrap().worker_id
}

/// Slip caught: a leased process that never calls set_worker_id drawing as
/// worker 1 (the record not reaching the generator).
#[test]
fn under_a_lease_ids_carry_the_leased_worker_id_without_set_worker_id() {
    let drawn = match under_lease("600000", "leased_draw") {
        Some(drawn) => drawn,
        None => return,
    };
    for key in ["id0", "id1", "id2"] {
        assert_eq!(worker_id(drawn.int(key)), 9, "{key}");
    }
    assert_eq!(lines(&drawn), Vec::<&str>::new());
}

/// Slip caught: a lapsed lease that still lets ids out, or a failure that
/// the crate turns into anything but its usual `Err(Error::Library)`.
#[test]
fn under_a_lapsed_lease_next_id_returns_the_library_error() {
    let lapsed = match under_lease("-5", "lapsed_lease") {
        Some(lapsed) => lapsed,
        None => return,
    };
    assert_eq!(lapsed.get("next_id"), format!("{:?}", Err::<i64, Error>(Error::Library)));
    let lines = lines(&lapsed);
    assert!(lines.len() == 1 && lines[0].starts_with(DEADLINE_LINE), "{}", lapsed.stderr);
}

/// SetWorkerId and SetOptions return nothing in C, so the crate cannot tell
/// that the library refused them: the call returns `Ok(())`, the library's
/// line is on standard error, and the generator goes on as worker 9,
/// unpoisoned. Slip caught: a refusal that moves the process off the leased
/// id or leaves the generator unusable.
#[test]
fn under_a_lease_the_library_refuses_another_worker_id_or_layout() {
    let refused = match under_lease("600000", "refused_off_lease") {
        Some(refused) => refused,
        None => return,
    };
    assert_eq!(refused.get("set_worker_id"), "Ok(())");
    assert_eq!(refused.get("set_options"), "Ok(())");
    let ids: Vec<i64> =
        ["first", "after_set_worker_id", "after_set_options"].iter().map(|key| refused.int(key)).collect();
    for id in &ids {
        assert_eq!(worker_id(*id), 9, "id {id}");
    }
    assert!(ids[0] < ids[1] && ids[1] < ids[2], "{ids:?}");
    assert_eq!(lines(&refused), vec![WORKER_ID_LINE, OPTIONS_LINE]);
}
