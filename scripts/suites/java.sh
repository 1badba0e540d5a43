#!/usr/bin/env bash
# The Java binding (bindings/java): its JUnit tests, built with Maven offline
# against Debian's Maven repository, with the JNI glue compiled here and the
# freshly built library in TICKMINT_BUILD_DIR, which the tests' JVMs load
# through the system property tickmint.library.path. (The jar itself, built
# by scripts/package.sh, is checked from a fresh project by the packages
# suite: bindings/java/check_jar.sh.) Then every Java example of
# docs/java.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
# libfaketime moves the clock for the check before a reconfiguration.
# shellcheck disable=SC2086
tickmint_require_packages $TICKMINT_JAVA_PACKAGES gcc binutils faketime libfaketime

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
library="$build/libtickmint.so.1"
# The build's lease_record_run, for the tests that run a JVM under a lease.
export TICKMINT_LEASE_RECORD_RUN="$build/tests/lease_record_run"
if [ ! -e "$library" ]; then
  echo "java: no library at $library; build one first (scripts/test.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The layouts that the header accepts, for the binding's check to match.
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude bindings/tests/header_layouts.c \
  -o "$work/header_layouts"
"$work/header_layouts" >"$work/header_layouts.txt"
export TICKMINT_HEADER_LAYOUTS="$work/header_layouts.txt"

TICKMINT_BUNDLE_LIBRARY="$library" bash bindings/java/natives.sh "$work/natives"
status=0
(cd bindings/java && mvn -o -B -Dstyle.color=never -Dmaven.repo.local=/usr/share/maven-repo \
  -Dtickmint.natives.dir="$work/natives" -Dtickmint.library.path="$library" test) \
  >"$work/mvn.log" 2>&1 || status=$?
cat "$work/mvn.log"

# Every Java example of docs/java.md, each a class with a main method, run
# in a JVM of its own as a single source file against the classes and the
# native code that Maven put together.
docs_examples() {
  local examples="$work/examples" file name
  mkdir -p "$examples"
  awk -v dir="$examples" '/^```java$/ { inside = 1; n++; next } /^```$/ { inside = 0 }
    inside { print > (dir "/" n ".java") }' docs/java.md
  for file in "$examples"/*.java; do
    name=$(sed -n 's/^class \([A-Za-z]*\) {$/\1/p' "$file")
    mkdir -p "$examples/$name"
    mv "$file" "$examples/$name/$name.java"
    if java --enable-native-access=ALL-UNNAMED -Dtickmint.library.path="$library" \
      -cp bindings/java/target/classes \
      "$examples/$name/$name.java"; then
      echo "ok docs/java.md: $name"
    else
      echo "FAILED docs/java.md: $name"
    fi
  done
}
docs_examples >"$work/docs.log" 2>&1 || true
cat "$work/docs.log"

# Surefire's last summary line holds the totals of every test class.
summary=$(grep -E '^\[[A-Z]+\] Tests run: [0-9]+, Failures: [0-9]+, Errors: [0-9]+, Skipped: [0-9]+$' \
  "$work/mvn.log" | tail -1 || true)
read -r run failures errors skipped < <(sed 's/[^0-9]\+/ /g' <<<"$summary" || true)
passed=$((${run:-0} - ${failures:-0} - ${errors:-0} - ${skipped:-0} + $(grep -c '^ok docs/' "$work/docs.log" || true)))
failed=$((${failures:-0} + ${errors:-0} + $(grep -c '^FAILED docs/' "$work/docs.log" || true)))
# A build that stopped before its tests counts as one failure.
[ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo "java: $passed passed, $failed failed, ${skipped:-0} skipped"
[ "$failed" -eq 0 ]
