#!/usr/bin/env bash
# The Python, Node.js and Go bindings (bindings/), each tested with its own
# runner against the freshly built library in TICKMINT_BUILD_DIR. The three
# run side by side; their logs follow one another at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh

packages="golang-go pkg-config gcc python3"
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages="$packages nodejs npm"
tickmint_require_packages $packages
if ! python3 -m pip --version >/dev/null 2>&1; then
  tickmint_require_packages python3-pip
fi

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
export TICKMINT_LIBRARY="$build/libtickmint.so.1"
if [ ! -e "$TICKMINT_LIBRARY" ]; then
  echo "bindings: no library at $TICKMINT_LIBRARY; build one first (scripts/test.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Go and npm keep their caches under HOME; without one, in the scratch folder.
if [ -z "${HOME:-}" ]; then
  export GOCACHE="$work/go-cache" npm_config_cache="$work/npm-cache"
fi

# Each runs in a background subshell, so cd and export stay inside it.
python_suite() {
  # Install as a user would, offline, then test the installed copy.
  PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1 python3 -m pip install -q \
    --no-index --no-cache-dir --target "$work/python" ./bindings/python
  PYTHONPATH="$work/python" PYTHONDONTWRITEBYTECODE=1 \
    python3 -m unittest discover -v -s bindings/python/tests -t bindings/python/tests
}

node_suite() {
  cd bindings/node
  npm ci --no-audit --no-fund --loglevel=error
  node --test test/
}

go_suite() {
  cd bindings/go
  export GOFLAGS=-mod=mod GOPROXY=off LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  CGO_CFLAGS="-I$PWD/../../include" CGO_LDFLAGS="-L$build" go test -v -count=1 -timeout 5m -tags tickmint_manual .
}

pids=()
for suite in python node go; do
  "${suite}_suite" >"$work/$suite.log" 2>&1 &
  pids+=($!)
done
status=()
for pid in "${pids[@]}"; do
  if wait "$pid"; then status+=(0); else status+=(1); fi
done

passed=0
failed=0
count() { grep -cE "$1" "$2" || true; }
for index in 0 1 2; do
  suite=$(echo python node go | cut -d' ' -f$((index + 1)))
  echo "== bindings: $suite"
  cat "$work/$suite.log"
  case $suite in
    python)
      ok=$(count ' \.\.\. (ok|skipped.*)$' "$work/$suite.log")
      bad=$(count ' \.\.\. (FAIL|ERROR)$' "$work/$suite.log")
      ;;
    node)
      ok=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$work/$suite.log")
      bad=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$work/$suite.log")
      ;;
    go)
      ok=$(count '^ *--- PASS' "$work/$suite.log")
      bad=$(count '^ *--- FAIL' "$work/$suite.log")
      ;;
  esac
  ok=${ok:-0}
  bad=${bad:-0}
  # A runner that stopped before its tests counts as one failure.
  [ "${status[$index]}" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
  passed=$((passed + ok))
  failed=$((failed + bad))
done
echo "bindings: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
