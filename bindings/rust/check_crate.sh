#!/usr/bin/env bash
# Checks the packaged crate as a user meets it:
#
#   bash bindings/rust/check_crate.sh CRATE BUILD_DIR
#
# CRATE is the tickmint-VERSION.crate that `cargo package` made, BUILD_DIR a
# CMake build folder of the library. The crate, unpacked, is the dependency
# of a fresh project, built and run offline with an empty environment (only
# PATH, and what each way of finding the library needs): through pkg-config
# from an install into a scratch prefix, through TICKMINT_LIB_DIR, and with
# neither, when the build must stop and say what it tried.
set -euo pipefail
crate=$(cd "$(dirname "${1:?usage: check_crate.sh CRATE BUILD_DIR}")" && pwd)/$(basename "$1")
build=$(cd "${2:?usage: check_crate.sh CRATE BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../scripts/suites/lib/check.sh"

tar -xzf "$crate" -C "$work"
dependency=$(echo "$work"/tickmint-*/)
for component in tickmint_runtime tickmint_development; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
# lib/pkgconfig, or lib/MULTIARCH/pkgconfig for a build made for /usr.
pkgconfig_dir=$(dirname "$(find "$work/prefix" -name tickmint.pc | head -1)")

# The consumer: its build script gives its program the library's folder as a
# run path, from the variable that the tickmint crate hands to dependents.
mkdir -p "$work/consumer/src"
cat >"$work/consumer/Cargo.toml" <<TOML
[package]
name = "consumer"
version = "0.1.0"
edition = "2021"

[dependencies]
tickmint = { path = "$dependency" }
TOML
cat >"$work/consumer/build.rs" <<'RUST'
fn main() {
    let lib_dir = std::env::var("DEP_TICKMINT_LIBDIR").expect("the tickmint crate names its folder");
    println!("cargo:rustc-link-arg=-Wl,-rpath,{lib_dir}");
}
RUST
cat >"$work/consumer/src/main.rs" <<'RUST'
fn main() -> Result<(), Box<dyn std::error::Error>> {
    // Refused before the library: the generator stays usable.
    assert!(matches!(tickmint::set_worker_id(64), Err(tickmint::Error::InvalidArgument { .. })));
    tickmint::set_worker_id(17)?;
    let id = tickmint::next_id()?;
    let fields = tickmint::decode(id, tickmint::DEFAULT_WORKERID_BITLENGTH, tickmint::DEFAULT_SEQ_BITLENGTH)?;
    assert_eq!((fields.worker_id, fields.kind), (17, tickmint::Kind::Ordinary));
    println!("{id} worker {} sequence {}", fields.worker_id, fields.sequence);
    Ok(())
}
RUST

# Each way builds afresh, into a target folder of its own.
consumer() {
  local name=$1
  shift
  (cd "$work/consumer" && env -i PATH="$PATH" "$@" CARGO_TARGET_DIR="$work/target-$name" \
    cargo run --offline --quiet)
}
runs_and_prints_an_id() {
  consumer "$@" | tee /dev/stderr | grep -Eq '^[0-9]+ worker 17 sequence [0-9]+$'
}
check "the consumer builds and runs through pkg-config (tickmint.pc of an install)" runs_and_prints_an_id pkgconfig PKG_CONFIG_PATH="$pkgconfig_dir"
check "the consumer builds and runs through TICKMINT_LIB_DIR (a build folder)" runs_and_prints_an_id libdir TICKMINT_LIB_DIR="$build"

stops_naming_what_it_tried() {
  ! consumer none PKG_CONFIG_PATH="$work/nowhere" PKG_CONFIG_LIBDIR="$work/nowhere" >"$work/none.log" 2>&1 &&
    grep -q "tickmint: cannot find libtickmint to link: TICKMINT_LIB_DIR is not set, and pkg-config found no tickmint.pc" \
      "$work/none.log"
}
check "without either, the build stops and names TICKMINT_LIB_DIR and pkg-config" stops_naming_what_it_tried
stops_at_a_wrong_folder() {
  ! consumer wrong TICKMINT_LIB_DIR="$work" >"$work/wrong.log" 2>&1 &&
    grep -q "tickmint: TICKMINT_LIB_DIR=$work holds no libtickmint.so" "$work/wrong.log"
}
check "a TICKMINT_LIB_DIR without the library stops the build rather than looking elsewhere" stops_at_a_wrong_folder

checks_done
