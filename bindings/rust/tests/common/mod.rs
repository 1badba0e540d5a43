//! What the test files share: the project's tables and the scenarios that
//! each run in a process of their own, since the generator is process-wide.

#![allow(dead_code)]

pub mod json;

use std::collections::BTreeMap;
use std::path::PathBuf;
use std::process::{Child, Command, Stdio};

use json::Json;

/// A file of the project's tree, found from this crate's folder.
pub fn project_file(relative: &str) -> PathBuf {
    PathBuf::from(env!("CARGO_MANIFEST_DIR")).join("../..").join(relative)
}

pub fn read_table(relative: &str) -> Json {
    let path = project_file(relative);
    Json::parse(&std::fs::read_to_string(&path).unwrap_or_else(|error| panic!("{}: {error}", path.display())))
}

/// The environment variable that names the scenario a child process runs.
pub const SCENARIO_VARIABLE: &str = "TICKMINT_TEST_SCENARIO";
const REPORT_PREFIX: &str = "scenario report: ";

/// Starts this test program again, running only its ignored test
/// `scenario`, which runs `words` and reports on standard output.
pub fn start_scenario(words: &[String]) -> Child {
    start_scenario_by(&[], words)
}

/// `start_scenario`, with the test program run by `launcher` when it is not
/// empty: a program and its arguments, such as lease_record_run with its
/// own, which then runs the test program.
pub fn start_scenario_by(launcher: &[String], words: &[String]) -> Child {
    let program = std::env::current_exe().unwrap();
    let mut command = match launcher.split_first() {
        Some((first, rest)) => {
            let mut command = Command::new(first);
            command.args(rest).arg(&program);
            command
        }
        None => Command::new(&program),
    };
    command
        .args(["--ignored", "--exact", "scenario", "--nocapture", "--test-threads=1"])
        .env(SCENARIO_VARIABLE, words.join(" "))
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn()
        .expect("start the test program again")
}

/// What a scenario reported: its `key=value` lines, and its standard error.
pub struct Report {
    pub values: BTreeMap<String, String>,
    pub stderr: String,
    pub success: bool,
}

impl Report {
    pub fn get(&self, key: &str) -> &str {
        self.values.get(key).unwrap_or_else(|| panic!("the scenario reported no {key}; stderr:\n{}", self.stderr))
    }

    pub fn int(&self, key: &str) -> i64 {
        self.get(key).parse().unwrap()
    }
}

pub fn finish_scenario(child: Child) -> Report {
    let output = child.wait_with_output().unwrap();
    let stdout = String::from_utf8_lossy(&output.stdout);
    let values = stdout
        .lines()
        // libtest's "test scenario ... " may come first on the line.
        .filter_map(|line| line.find(REPORT_PREFIX).map(|at| &line[at + REPORT_PREFIX.len()..]))
        .filter_map(|pair| pair.split_once('='))
        .map(|(key, value)| (key.to_owned(), value.to_owned()))
        .collect();
    Report { values, stderr: String::from_utf8_lossy(&output.stderr).into_owned(), success: output.status.success() }
}

/// Called by a scenario to report one value to the test that started it.
pub fn report(key: &str, value: impl std::fmt::Display) {
    println!("{REPORT_PREFIX}{key}={value}");
}

pub fn utc_ms() -> i64 {
    std::time::SystemTime::now().duration_since(std::time::UNIX_EPOCH).unwrap().as_millis() as i64
}
