#!/usr/bin/env bash
# The Rust binding (bindings/rust): cargo test against the freshly built
# library in TICKMINT_BUILD_DIR, its documentation with cargo doc, the crate
# that cargo package makes, and that crate as a fresh project's dependency
# (bindings/rust/check_crate.sh). Everything offline: the crate has no
# dependencies.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
# gcc links the test programs; libfaketime moves the clock for one test.
tickmint_require_packages pkg-config gcc cmake faketime libfaketime
command -v cargo >/dev/null 2>&1 || tickmint_require_packages cargo

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
if [ ! -e "$build/libtickmint.so" ]; then
  echo "rust: no library at $build/libtickmint.so; build one first (scripts/test.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
# cargo writes bindings/rust/Cargo.lock in the format of its own version,
# which older ones cannot read: one made here goes with the run.
lock=bindings/rust/Cargo.lock
if [ -e "$lock" ]; then
  trap 'rm -rf "$work"' EXIT
else
  trap 'rm -rf "$work" "$lock"' EXIT
fi
export CARGO_TARGET_DIR="$work/target" TICKMINT_LIB_DIR="$build"
# The build's lease_record_run, for the tests that run a process under a lease.
export TICKMINT_LEASE_RECORD_RUN="$build/tests/lease_record_run"
# cargo keeps its caches under HOME; without one, in the scratch folder.
[ -n "${HOME:-}" ] || export CARGO_HOME="$work/cargo-home"
root=$PWD
. scripts/suites/lib/check.sh

# The layouts that the header accepts, for the binding's check before
# SetOptions to match.
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude bindings/tests/header_layouts.c -o "$work/header_layouts"
"$work/header_layouts" >"$work/header_layouts.txt"
export TICKMINT_HEADER_LAYOUTS="$work/header_layouts.txt"

# The tests' own lines, and their count into this suite's.
cargo_tests() {
  (cd bindings/rust && cargo test --offline 2>&1) | tee "$work/test.log"
}
echo "== rust: cargo test ($(cargo --version))"
if cargo_tests; then status=0; else status=1; fi
# libtest's closing line of each test program: "test result: ok. 9 passed; 0 failed; ..."
ok=$(awk '/^test result: / { sum += $4 } END { print sum + 0 }' "$work/test.log")
bad=$(awk '/^test result: / { sum += $6 } END { print sum + 0 }' "$work/test.log")
# A run that stopped before its tests counts as one failure.
[ "$status" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
passed=$ok
failed=$bad

docs_build_without_warnings() {
  cd bindings/rust && RUSTDOCFLAGS="-D warnings" cargo doc --offline --no-deps
  [ -f "$CARGO_TARGET_DIR/doc/tickmint/index.html" ]
}
check "cargo doc, no warning" docs_build_without_warnings

# cargo package builds the packed crate on its own, as a user's build would.
crate_packs_and_builds() {
  cd bindings/rust && cargo package --offline --allow-dirty
  tar -tzf "$CARGO_TARGET_DIR"/package/tickmint-*.crate | tee "$work/crate-files"
  grep -qx 'tickmint-[0-9.]*/build.rs' "$work/crate-files"
  ! grep -q '/tests/' "$work/crate-files"
}
check "cargo package: the crate builds from what it carries" crate_packs_and_builds
check "the packaged crate in a fresh project (check_crate.sh)" \
  bash "$root/bindings/rust/check_crate.sh" "$(echo "$CARGO_TARGET_DIR"/package/tickmint-*.crate)" "$build"

# docs/rust.md's first id, with its build.rs (the page's first Rust block)
# and its main.rs (the second), in a project of its own.
docs_example_runs() {
  local project="$work/docs-example"
  mkdir -p "$project/src"
  printf '[package]\nname = "first-id"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\ntickmint = { path = "%s" }\n' \
    "$root/bindings/rust" >"$project/Cargo.toml"
  awk '/^```rust$/ { block++; inside = 1; next } /^```$/ { inside = 0 } inside && block == 1' docs/rust.md >"$project/build.rs"
  awk '/^```rust$/ { block++; inside = 1; next } /^```$/ { inside = 0 } inside && block == 2' docs/rust.md >"$project/src/main.rs"
  (cd "$project" && env -u LD_LIBRARY_PATH cargo run --offline --quiet) | tee "$work/docs-example.out"
  grep -Eq '^[0-9]+ worker 42 sequence [0-9]+ Ordinary at ' "$work/docs-example.out"
}
check "docs/rust.md: the first id, with its build.rs" docs_example_runs

checks_done
