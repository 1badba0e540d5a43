#!/usr/bin/env bash
# The user's guide and the README as a new user follows them: every file they
# quote matches that file, the capacity table matches its program, and every
# example is built and run against an install made the way the guide says.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make g++ pkg-config systemd python3-yaml python3-venv
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || tickmint_require_packages nodejs npm

root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PREFIX="$work/prefix"
. scripts/suites/lib/check.sh

# A "<!-- file: PATH -->" line is followed by a fenced block that must hold
# exactly the file PATH.
quotes_match() {
  local doc=$1 path block
  grep -q '^<!-- file: ' "$doc"
  while read -r path; do
    block=$(awk -v marker="<!-- file: $path -->" '
      $0 == marker { found = 1; next }
      found == 1 && /^```/ { found = 2; next }
      found == 2 && /^```$/ { exit }
      found == 2 { print }' "$doc")
    if [ "$block" != "$(cat "$path")" ]; then
      echo "$doc quotes $path, but the quote differs from the file:"
      diff <(printf '%s\n' "$block") "$path" || true
      return 1
    fi
  done < <(sed -n 's/^<!-- file: \(.*\) -->$/\1/p' "$doc")
}

capacity_table_matches() {
  cc -std=c99 -Wall -Wextra -Werror -Iinclude docs/examples/capacity.c -o "$work/capacity"
  diff <(sed -n '/^<!-- output of: capacity -->$/,/^<!-- end of output -->$/p' docs/guide.md |
    sed '1d;$d') <("$work/capacity")
}

# install.sh runs in a copy of the tree without its build folders, so that
# its build/user is made afresh and the tree's own folders stay untouched.
install_as_guided() {
  mkdir "$work/tree"
  tar -C "$root" --exclude=./.git --exclude=./build --exclude='./build-*' \
    --exclude=node_modules -cf - . | tar -C "$work/tree" -xf -
  (cd "$work/tree" && bash -e docs/examples/install.sh)
  test -x "$PREFIX/bin/tickmint" && test -f "$PREFIX/lib/pkgconfig/tickmint.pc"
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/tree/build/user/CMakeCache.txt"
}

runtime_component_alone() {
  cmake --install "$work/tree/build/user" --component tickmint_runtime --prefix "$work/runtime"
  diff <(cd "$work/runtime" && find . -type f -o -type l | sort) \
    <(printf '%s\n' ./lib/libtickmint.so.1 ./lib/libtickmint.so.1.0.0)
}

# Runs an example directory's script in a scratch copy of docs/examples.
in_examples() {
  local dir=$1 script=$2
  rm -rf "$work/examples"
  cp -r docs/examples "$work/examples"
  cd "$work/examples/$dir"
  bash -e "$script"
}

hello_prints_worker_42() {
  in_examples c "$1" | tee "$work/hello.out"
  [ "$(grep -c ' worker 42 sequence ' "$work/hello.out")" = 3 ]
}

cpp_prints_worker_7() {
  in_examples "$1" build.sh | grep ' drawn by worker 7$'
}

fetchcontent_prints_worker_7() {
  rm -rf "$work/examples"
  cp -r docs/examples "$work/examples"
  cd "$work/examples/vendored"
  cmake -S . -B build -DUSE_FETCHCONTENT=ON -DTICKMINT_SOURCE_DIR="$TICKMINT_SOURCE_DIR" >/dev/null
  bash -e build.sh | grep ' drawn by worker 7$'
}

# Copied out alone, the vendored example says what it needs.
vendored_without_source_dir_says_so() {
  rm -rf "$work/examples"
  cp -r docs/examples "$work/examples"
  cd "$work/examples/vendored"
  if env -u TICKMINT_SOURCE_DIR cmake -S . -B build >"$work/vendored.log" 2>&1; then
    echo "configured without TICKMINT_SOURCE_DIR"
    return 1
  fi
  cat "$work/vendored.log"
  grep -q 'Say where tickmint is: -DTICKMINT_SOURCE_DIR=DIR' "$work/vendored.log"
}

# FetchContent from the repository itself, at the example's GIT_TAG.
fetchcontent_from_repository_prints_worker_7() {
  rm -rf "$work/examples"
  cp -r docs/examples "$work/examples"
  cd "$work/examples/vendored"
  env -u TICKMINT_SOURCE_DIR cmake -S . -B build -DTICKMINT_GIT_REPOSITORY="file://$root" \
    >/dev/null
  cmake --build build >/dev/null
  build/ids | grep ' drawn by worker 7$'
}

# Each "$ COMMAND" line of the session runs in bash; the lines up to the next
# one are its output, standard error included.
cli_session_matches() {
  local expected="" actual="" line
  export PATH="$PREFIX/bin:$PATH"
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      expected+="$line"$'\n'
      actual+="$line"$'\n'$(bash -c "${line#\$ }" 2>&1)$'\n'
    else
      expected+="$line"$'\n'
    fi
  done <docs/examples/cli-session.txt
  diff <(printf '%s' "$expected") <(printf '%s' "$actual")
}

cli_next_runs() {
  export PATH="$PREFIX/bin:$PATH"
  [ "$(bash -e docs/examples/cli-next.sh | tee /dev/stderr | wc -l)" = 7 ]
}

# The measurements: each kind of shared worker id gives duplicates, and
# NextId waits once the borrowing budget is spent. The counts themselves vary
# from run to run; they are printed, not compared.
measurements_run() {
  in_examples . run-measurements.sh | tee "$work/measured"
  grep -Eq '^[0-9]+ ids in [0-9]+ ms, then one call waited [0-9]+ ms$' "$work/measured"
  [ "$(grep -Ec '^(unset|options|fork): [0-9]+ ids from [0-9] processes, [1-9][0-9]* duplicates$' \
    "$work/measured")" = 3 ]
  grep -Eq '^1000 ids drawn from each copy, [1-9][0-9]* drawn from both$' "$work/measured"
}

dlopen_local_runs() {
  cc -std=c99 -Wall -Wextra -Werror docs/examples/dlopen_local.c -ldl -o "$work/dlopen_local"
  "$work/dlopen_local" "$PREFIX/lib/libtickmint.so.1" | grep -Eq '^[1-9][0-9]*$'
}

man_page_example_runs() {
  sed -n '/^\.SH EXAMPLES/,/^\.SH/p' man/tickmint.3 | sed -n '/^\.EX/,/^\.EE/p' | sed '1d;$d' |
    sed 's/\\e/\\/g' >"$work/man_example.c"
  export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
  cc -std=c99 -Wall -Wextra -Werror "$work/man_example.c" $(pkg-config --cflags --libs tickmint) \
    -o "$work/man_example"
  LD_LIBRARY_PATH="$PREFIX/lib" "$work/man_example" | grep -Eq '^[1-9][0-9]* from worker 42$'
}

# The systemd unit as systemd reads it, in a scratch root that holds
# systemd's own units and a stand-in for each program the unit runs. Any
# word from systemd-analyze (it only warns of an unknown key) is a failure.
systemd_unit_verifies() {
  local unit=docs/examples/fleet/orders.service scratch=$work/systemd-root program out
  mkdir -p "$scratch/etc/systemd/system" "$scratch/usr/lib/systemd"
  cp -r /usr/lib/systemd/system "$scratch/usr/lib/systemd/"
  cp "$unit" "$scratch/etc/systemd/system/"
  for program in $(sed -n 's/^ExecStart=\([^ ]*\).* -- \([^ ]*\).*/\1 \2/p' "$unit"); do
    mkdir -p "$scratch$(dirname "$program")"
    printf '#!/bin/sh\n' >"$scratch$program"
    chmod +x "$scratch$program"
  done
  out=$(systemd-analyze verify --root="$scratch" "$(basename "$unit")" 2>&1)
  printf '%s' "$out"
  [ -z "$out" ]
}

# The Kubernetes manifests parse, etcd keeps its data directory on a volume
# claim of its StatefulSet, and the service's endpoints name its members.
manifests_keep_etcd_data() {
  python3 - docs/examples/fleet/kubernetes/*.yaml <<'PYTHON'
import sys, yaml
docs = [d for name in sys.argv[1:] for d in yaml.safe_load_all(open(name)) if d]
etcd = next(d for d in docs if d["kind"] == "StatefulSet" and d["metadata"]["name"] == "etcd")
stateful_set = etcd["spec"]
container = stateful_set["template"]["spec"]["containers"][0]
data_dir = next(a.split("=", 1)[1] for a in container["command"] if a.startswith("--data-dir="))
claims = {claim["metadata"]["name"] for claim in stateful_set["volumeClaimTemplates"]}
mounts = {mount["mountPath"]: mount["name"] for mount in container["volumeMounts"]}
assert mounts.get(data_dir) in claims, f"--data-dir {data_dir} is not on a volume claim"
members = {f"http://etcd-{i}.etcd:2379" for i in range(stateful_set["replicas"])}
for doc in docs:
    if doc["kind"] != "Deployment":
        continue
    for env in doc["spec"]["template"]["spec"]["containers"][0]["env"]:
        if env["name"] == "TICKMINT_LEASE_ENDPOINTS":
            assert set(env["value"].split(",")) == members, env["value"]
            print("endpoints:", env["value"])
PYTHON
}

# The install lines of the README's Packages section, as a user types them
# after `scripts/package.sh out` (the line that builds is left out: the
# packages come from the build that the aarch64 and packages suites share),
# in a scratch folder whose out/ holds them: for both architectures, and for
# this machine's alone (the same build without the other's folder). The
# Debian packages installed are purged again.
readme_packages() {
  rm -rf "$work/packages" && mkdir -p "$work/packages"
  cp -a "$1/." "$work/packages/out"
  cd "$work/packages"
  if [ "$2" = one ]; then
    find out -mindepth 1 -maxdepth 1 -type d ! -name "$(dpkg --print-architecture)" ! -name debian \
      -exec rm -rf {} +
  fi
  ls out
  awk '/^## Packages$/ { section = 1 } section && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit } inside' "$root/README.md" | grep -v '^bash scripts/package.sh ' >lines.sh
  cat lines.sh
  trap readme_packages_purge EXIT
  bash -euo pipefail lines.sh >install.log 2>&1 || { cat install.log; return 1; }
  dpkg-query -W -f='${Package} ${Status}\n' tickmint libtickmint-dev libtickmint1 |
    grep -c ' install ok installed$' | grep -qx 3
  env -i /usr/bin/tickmint next -n 1
  .venv/bin/python -c 'import tickmint; print(tickmint.decode(tickmint.next_id()))'
  node -e 'const t = require("tickmint"); console.log(t.decode(t.nextId()))'
}
readme_packages_purge() {
  dpkg --purge tickmint libtickmint-dev libtickmint1 >/dev/null
}

export TICKMINT_SOURCE_DIR="$root"
check "the guide's quotes are its example files" quotes_match docs/guide.md
check "the README's quotes are its example files" quotes_match README.md
check "the fleet guide's quotes are its example files" quotes_match docs/fleet.md
check "the systemd unit passes systemd-analyze verify" systemd_unit_verifies
check "the Kubernetes manifests keep etcd's data on volumes" manifests_keep_etcd_data
check "the capacity table is capacity.c's output" capacity_table_matches
check "install.sh builds a Release tree and installs it" install_as_guided
if [ -x "$PREFIX/bin/tickmint" ]; then
  check "the runtime component is the library alone" runtime_component_alone
  check "C, plain flags" hello_prints_worker_42 build-plain.sh
  check "C, pkg-config" hello_prints_worker_42 build-pkg-config.sh
  check "C++, find_package" cpp_prints_worker_7 cpp
  check "C++, add_subdirectory" cpp_prints_worker_7 vendored
  check "C++, FetchContent" fetchcontent_prints_worker_7
  check "C++, vendored without TICKMINT_SOURCE_DIR" vendored_without_source_dir_says_so
  # A clone has the branch that the example fetches; a tree without git has not.
  if git -C "$root" rev-parse -q --verify "refs/heads/$(sed -n \
    's/^set(TICKMINT_GIT_TAG \([^ ]*\) .*/\1/p' docs/examples/vendored/CMakeLists.txt)" >/dev/null; then
    check "C++, FetchContent from the repository" fetchcontent_from_repository_prints_worker_7
  else
    echo "skipped: C++, FetchContent from the repository (no branch of that name here)"
  fi
  check "tickmint decode session" cli_session_matches
  check "tickmint next examples" cli_next_runs
  check "measurements" measurements_run
  [ -f "$work/measured" ] && sed 's/^/    /' "$work/measured"
  check "dlopen with RTLD_LOCAL" dlopen_local_runs
  check "tickmint(3) example" man_page_example_runs
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the README's package install lines (apt-get needs root)"
else
  . scripts/suites/lib/packages.sh
  packages=$(packages_out amd64 arm64)
  check "the README's install lines, after a build of both architectures" readme_packages "$packages" both
  check "the README's install lines, after a build of this machine's" readme_packages "$packages" one
fi
checks_done
