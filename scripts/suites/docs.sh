#!/usr/bin/env bash
# The user's guide and the README as a new user follows them: every file they
# quote matches that file, every link resolves, the capacity table matches its
# program, every example is built and run against an install made the way the
# guide says, and so is every command of the README (or it is accounted for).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make g++ pkg-config systemd python3-yaml python3-venv
# The README's first ids include one from Node.js.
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

# Runs an example directory's script in a scratch copy of docs/examples;
# each file that it creates is one that the tree's .gitignore ignores, so
# that a user who runs it in the tree gets no stray files.
in_examples() {
  local dir=$1 script=$2 unignored
  rm -rf "$work/examples"
  cp -r docs/examples "$work/examples"
  cd "$work/examples/$dir"
  bash -e "$script"
  # Files only: a folder's own path matches its pattern only where it exists.
  unignored=$(comm -13 <(cd "$root/docs/examples" && find . ! -type d | sort) \
    <(cd "$work/examples" && find . ! -type d | sort) | sed 's|^\./|docs/examples/|' |
    (cd "$root" && git check-ignore --no-index -nv --stdin || true) | sed -n 's/^::\t//p')
  if [ -n "$unignored" ]; then
    echo "$script created files that .gitignore does not ignore:" >&2
    printf '%s\n' "$unignored" >&2
    return 1
  fi
}

# Each build of hello.c is one the guide shows.
hello_prints_worker_42() {
  grep -qx "<!-- file: docs/examples/c/$1 -->" docs/guide.md
  in_examples c "$1" | tee "$work/hello.out"
  [ "$(grep -c ' worker 42 sequence ' "$work/hello.out")" = 3 ]
}

cpp_prints_worker_7() {
  in_examples "$1" build.sh | grep ' drawn by worker 7$'
}

# Run from its build folder, then installed, from the prefix.
vendored_prints_worker_7_twice() {
  "$@" | tee "$work/vendored.out"
  [ "$(grep -c ' drawn by worker 7$' "$work/vendored.out")" = 2 ]
}

fetchcontent_prints_worker_7() {
  rm -rf "$work/examples"
  cp -r docs/examples "$work/examples"
  cd "$work/examples/vendored"
  cmake -S . -B build -DUSE_FETCHCONTENT=ON -DTICKMINT_SOURCE_DIR="$TICKMINT_SOURCE_DIR" >/dev/null
  vendored_prints_worker_7_twice bash -e build.sh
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

# What a stop and a restart need from the unit: the SIGTERM that `systemctl
# stop` sends comes back as the wrapper's status 143, which must count as
# success, and the unit runs as a user of its own rather than as root.
systemd_unit_stops_cleanly_unprivileged() {
  local unit=docs/examples/fleet/orders.service
  grep -Eq '^SuccessExitStatus=(.* )?143( |$)' "$unit" || {
    echo "$unit: no SuccessExitStatus=143"
    return 1
  }
  grep -Eq '^(DynamicUser=(yes|true|1)|User=[^r].*)$' "$unit" || {
    echo "$unit: neither DynamicUser=yes nor User= (a user other than root)"
    return 1
  }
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

# One node lost or drained takes one etcd member at most: the members'
# pods repel each other per node, and a disruption budget that matches them
# leaves a quorum.
manifests_keep_etcd_quorum() {
  python3 - docs/examples/fleet/kubernetes/*.yaml <<'PYTHON'
import sys, yaml
docs = [d for name in sys.argv[1:] for d in yaml.safe_load_all(open(name)) if d]
etcd = next(d for d in docs if d["kind"] == "StatefulSet" and d["metadata"]["name"] == "etcd")
replicas = etcd["spec"]["replicas"]
labels = etcd["spec"]["template"]["metadata"]["labels"]
def selects(selector):
    return selector.get("matchLabels") and selector["matchLabels"].items() <= labels.items()
terms = (etcd["spec"]["template"]["spec"].get("affinity", {}).get("podAntiAffinity", {})
         .get("requiredDuringSchedulingIgnoredDuringExecution", []))
assert any(t["topologyKey"] == "kubernetes.io/hostname" and selects(t["labelSelector"])
           for t in terms), "no required pod anti-affinity per node among etcd's members"
budgets = [d for d in docs if d["kind"] == "PodDisruptionBudget" and selects(d["spec"]["selector"])]
assert budgets, "no PodDisruptionBudget selects etcd's members"
budget = budgets[0]["spec"]
allowed = budget["maxUnavailable"] if "maxUnavailable" in budget else replicas - budget["minAvailable"]
assert replicas - allowed >= replicas // 2 + 1, f"the budget lets {allowed} of {replicas} go"
print(f"{replicas} members, one per node, at most {allowed} disrupted at a time")
PYTHON
}

# Every container of the manifests says when it is ready and alive, on a
# port it declares, and what it needs (CPU and memory requested, memory
# capped).
manifests_have_probes_and_resources() {
  python3 - docs/examples/fleet/kubernetes/*.yaml <<'PYTHON'
import sys, yaml
docs = [d for name in sys.argv[1:] for d in yaml.safe_load_all(open(name)) if d]
seen = 0
for doc in docs:
    if doc["kind"] not in ("Deployment", "StatefulSet"):
        continue
    for container in doc["spec"]["template"]["spec"]["containers"]:
        name = f'{doc["metadata"]["name"]}/{container["name"]}'
        ports = {p.get("name") for p in container.get("ports", [])} | {
            p["containerPort"] for p in container.get("ports", [])}
        for probe in ("readinessProbe", "livenessProbe"):
            assert probe in container, f"{name}: no {probe}"
            action = container[probe].get("httpGet") or container[probe].get("tcpSocket")
            assert action and action["port"] in ports, f"{name}: {probe} on an undeclared port"
        resources = container.get("resources", {})
        assert {"cpu", "memory"} <= resources.get("requests", {}).keys(), f"{name}: no requests"
        assert "memory" in resources.get("limits", {}), f"{name}: no memory limit"
        seen += 1
        print(f"{name}: probes and resources")
assert seen >= 2, "no containers found"
PYTHON
}

# Every relative link of the pages leads to a file, and every #anchor to a
# heading of its page (as GitHub makes anchors of headings).
links_resolve() {
  python3 - "$@" <<'PYTHON'
import os, re, sys
from pathlib import Path

def anchors(page):
    seen, found, fenced = {}, set(), False
    for line in Path(page).read_text().splitlines():
        if line.startswith("```"):
            fenced = not fenced
        if fenced or not re.match(r"^#{1,6} ", line):
            continue
        slug = re.sub(r"[^\w\- ]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found

bad = 0
for page in sys.argv[1:]:
    text = re.sub(r"```.*?```", "", Path(page).read_text(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z]+:", target):
            continue  # a page of another site
        name, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
        if not os.path.exists(resolved):
            print(f"{page}: ({target}): no such file")
            bad += 1
        elif anchor and (not resolved.endswith(".md") or anchor not in anchors(resolved)):
            print(f"{page}: ({target}): no such heading")
            bad += 1
sys.exit(1 if bad else 0)
PYTHON
}

# The README's commands that this suite does not run, each for its reason;
# their scripts must be there and parse.
readme_commands_elsewhere=(
  "bash scripts/package.sh out"     # builds every package: the packages suite runs it
  "bash scripts/test.sh"            # builds and tests everything: CI runs it (.ci/run)
  "bash scripts/bench.sh"           # runs until it is stopped
  "bash benchmarks/compare.sh"      # takes minutes; docs/performance.md holds its runs
)

# The command lines of the README's shell blocks, without comments; not
# those of a block that quotes a file, which are checks of their own, nor
# the install lines of the Install section's first block, which
# readme_packages runs after a build of the packages (all but its first
# line, which builds them and is accounted for here).
readme_commands() {
  awk '/^## Install$/ { install = 1 }
    /^<!-- file: / { quoted = 1; next }
    /^```sh$/ { inside = !quoted; quoted = 0; if (inside && install) { skipping = 1; install = 0 }; next }
    /^```/ { inside = 0; quoted = 0; skipping = 0; next }
    skipping && !first_done { first_done = 1; sub(/[ \t]+#.*$/, ""); print; next }
    skipping { next }
    inside && !/^ *#/ { sub(/[ \t]+#.*$/, ""); if ($0 != "") print }' README.md
}

# Every other command runs, in order, in the installed copy of the tree, as
# after the install that the README shows: the command on PATH, the Python
# package and the Node.js package importable, each with the installed library.
readme_commands_run() {
  local line script=$work/readme.sh
  : >"$script"
  while IFS= read -r line; do
    if printf '%s\n' "${readme_commands_elsewhere[@]}" | grep -qxF -- "$line"; then
      bash -n "$(awk '{ print $2 }' <<<"$line")"
    else
      printf '%s\n' "$line" >>"$script"
    fi
  done < <(readme_commands)
  for line in "${readme_commands_elsewhere[@]}"; do
    readme_commands | grep -qxF -- "$line" || { echo "the README no longer shows: $line"; return 1; }
  done
  [ -n "${HOME:-}" ] || export npm_config_cache="$work/npm-cache"
  mkdir -p "$work/node_modules"
  git -C "$root" ls-files -z bindings/node | (cd "$root" && xargs -0 cp --parents -t "$work")
  mv "$work/bindings/node" "$work/node_modules/tickmint"
  (cd "$work/node_modules/tickmint" && npm ci --omit=dev --no-audit --no-fund --loglevel=error)
  cat "$script"
  (cd "$work/tree" && PATH="$PREFIX/bin:$PATH" PYTHONPATH="$root/bindings/python" \
    PYTHONDONTWRITEBYTECODE=1 NODE_PATH="$work/node_modules" \
    TICKMINT_LIBRARY="$PREFIX/lib/libtickmint.so.1" bash -euo pipefail "$script")
}

# The install lines of the README's Install section, as a user types them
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
  awk '/^## Install$/ { section = 1 } section && /^```sh$/ { inside = 1; next }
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
check "every link of the README and of docs/ resolves" links_resolve README.md docs/*.md
check "the fleet guide's quotes are its example files" quotes_match docs/fleet.md
check "the systemd unit passes systemd-analyze verify" systemd_unit_verifies
check "the Kubernetes manifests keep etcd's data on volumes" manifests_keep_etcd_data
check "the systemd unit counts the passed-on SIGTERM (143) as success and runs unprivileged" \
  systemd_unit_stops_cleanly_unprivileged
check "etcd's members: one per node, and a disruption budget that keeps the quorum" \
  manifests_keep_etcd_quorum
check "the Kubernetes containers have probes and resources" manifests_have_probes_and_resources
check "the capacity table is capacity.c's output" capacity_table_matches
check "install.sh builds a Release tree and installs it" install_as_guided
if [ -x "$PREFIX/bin/tickmint" ]; then
  check "the runtime component is the library alone" runtime_component_alone
  check "C, plain flags" hello_prints_worker_42 build-plain.sh
  check "C, pkg-config" hello_prints_worker_42 build-pkg-config.sh
  check "C, pkg-config with a run path" hello_prints_worker_42 build-rpath.sh
  check "C++, find_package" cpp_prints_worker_7 cpp
  check "C++, add_subdirectory" vendored_prints_worker_7_twice in_examples vendored build.sh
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
  check "the README's commands run or are accounted for" readme_commands_run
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
