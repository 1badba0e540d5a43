#!/usr/bin/env bash
# The Python, Node.js and Go bindings (bindings/), each tested with its own
# runner against the freshly built library in TICKMINT_BUILD_DIR, and the
# shell blocks of their pages in docs/. The four jobs run side by side; their
# logs follow one another at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh

# libfaketime moves the clock for the bindings' clock checks.
packages="golang-go pkg-config gcc python3 faketime libfaketime"
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages="$packages nodejs npm"
tickmint_require_packages $packages
# Debian's python3 comes without pip and venv; docs/python.md uses both.
if ! python3 -m pip --version >/dev/null 2>&1; then
  tickmint_require_packages python3-pip
fi
if ! python3 -c 'import ensurepip' >/dev/null 2>&1; then
  tickmint_require_packages python3-venv
fi

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
export TICKMINT_LIBRARY="$build/libtickmint.so.1"
# The build's lease_record_run, for the tests that run a process under a lease.
export TICKMINT_LEASE_RECORD_RUN="$build/tests/lease_record_run"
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
  # Install as a user would, offline, then test the installed copy. The
  # package carries the library that the other bindings are tested with.
  TICKMINT_BUNDLE_LIBRARY="$TICKMINT_LIBRARY" PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1 python3 -m pip install -q \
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
  # A cache of this run's own: Go 1.19 keeps the linker flags that pkg-config
  # gave when it first built the package, also after the prefix is gone.
  export GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$work/go-cache"
  # Through pkg-config, from an install into a scratch prefix ...
  local component
  for component in tickmint_runtime tickmint_development; do
    cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
  done
  # The programs (the test binary too) carry the run path that pkg-config
  # gave, so none needs LD_LIBRARY_PATH.
  env -u LD_LIBRARY_PATH PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" \
    go test -v -count=1 -timeout 5m .
  # ... and with the flags given by hand, straight from the build folder.
  CGO_CFLAGS="-I$PWD/../../include" CGO_LDFLAGS="-L$build -Wl,-rpath,$build" \
    go test -v -count=1 -timeout 5m -tags tickmint_manual \
    -run '^(Example|TestFirstID.*|TestDocExamples|TestBuildWithoutCgo.*)$' .
}

# Every shell block of docs/python.md, node.md and go.md, in order, in a
# copy of the tree, as a user types them at its top: with a HOME of its own
# and none of the variables that the other runs set. The copy is a git
# repository of its own, so that what the blocks create there can be held
# against the tree's .gitignore.
docs_suite() {
  local tree="$work/tree" page unignored
  mkdir -p "$tree" "$work/home"
  git ls-files -z | xargs -0 cp --parents -t "$tree"
  git -C "$tree" init -q && git -C "$tree" add -A
  export npm_config_cache="${npm_config_cache:-${HOME:-$work}/.npm}" GOCACHE="$(go env GOCACHE)"
  unset TICKMINT_LIBRARY LD_LIBRARY_PATH PKG_CONFIG_PATH CGO_CFLAGS CGO_LDFLAGS
  for page in python node go; do
    awk '/^ *```sh$/ { inside = 1; next } /^ *```$/ { inside = 0 } inside { sub(/^  /, ""); print }' \
      "docs/$page.md" >"$work/$page.sh"
    if (cd "$tree" && HOME="$work/home" bash -euo pipefail "$work/$page.sh"); then
      echo "ok docs/$page.md"
    else
      echo "FAILED docs/$page.md"
    fi
  done
  unignored=$(git -C "$tree" status --porcelain --untracked-files=all | sed -n 's/^?? //p')
  if [ -z "$unignored" ]; then
    echo "ok docs/*.md: .gitignore ignores every file their blocks create"
  else
    sed 's/^/not ignored: /' <<<"$unignored"
    echo "FAILED docs/*.md: .gitignore ignores every file their blocks create"
  fi
}

# The layouts that the header accepts, for every binding's check before
# SetOptions to match. (Every binding's decode is tested against
# tests/data/id_table.json, as the header's helpers are.)
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude bindings/tests/header_layouts.c \
  -o "$work/header_layouts"
"$work/header_layouts" >"$work/header_layouts.txt"
export TICKMINT_HEADER_LAYOUTS="$work/header_layouts.txt"

pids=()
for suite in python node go docs; do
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
suites=(python node go docs)
for index in 0 1 2 3; do
  suite=${suites[$index]}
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
    docs)
      ok=$(count '^ok docs/' "$work/$suite.log")
      bad=$(count '^FAILED docs/' "$work/$suite.log")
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
