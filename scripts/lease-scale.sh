#!/usr/bin/env bash
# Claims at scale, against a three-member etcd cluster that this script
# starts on loopback (fresh data, etcd's default timings) and stops on exit:
#
#   bash scripts/lease-scale.sh [WRAPPERS [LAYOUT]]      (1024 10+12 unless given)
#
# starts WRAPPERS `tickmint lease` wrappers at once under --layout LAYOUT
# with the default TTL, each with a COMMAND that records its worker id and
# sleeps, and reports the time until all of them hold an id; that the ids
# are distinct and within the layout's range; the time `fleet status` and
# `fleet status --json` take over them; what one wrapper more does once the
# range is full (120 without --wait, 121 at --timeout with it); then, for
# LEASE_SCALE_HOLD_SECONDS (30), the renewals per second.
#
# With LEASE_SCALE_COUNT=1 every wrapper talks to etcd through a proxy
# (scripts/lib/count_etcd_requests.py) on a loopback address of its own,
# which logs each request: the report then has the etcd requests of each
# claim (from the wrapper's start to its COMMAND's), median and worst, and
# the renewals counted from the requests. The proxy adds its own latency:
# take the times from a run without it.
#
# Every wrapper, keeper and COMMAND is a process: 1024 wrappers make about
# 3100 processes and take about 4 GiB (measured: see docs/fleet.md).
# Wrappers list the three members, each starting with a different one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tickmint_require_packages etcd-server etcd-client python3 curl

WRAPPERS=${1:-1024}
LAYOUT=${2:-10+12}
HOLD_SECONDS=${LEASE_SCALE_HOLD_SECONDS:-30}
COUNT=${LEASE_SCALE_COUNT:-0}
BUILD=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
TICKMINT=$BUILD/tools/tickmint/tickmint
[ -x "$TICKMINT" ] || { echo "lease-scale: $TICKMINT is not built" >&2 && exit 1; }
SUITE=lease-scale
CASE=scale
. scripts/suites/lib/etcd.sh
export TICKMINT_LEASE_QUIET=true

d=$WORK/scale
mkdir -p "$d/ids"
cluster="" urls=()
for i in 0 1 2; do cluster="$cluster,m$i=http://127.0.0.1:$(port 0 $((i + 5)))"; done
cluster=${cluster#,}
for i in 0 1 2; do
  urls+=("http://127.0.0.1:$(port 0 "$i")")
  start_etcd "$d" "m$i" "${urls[$i]}" "$(port 0 $((i + 5)))" "$cluster" >/dev/null
done
all=$(IFS=, && echo "${urls[*]}")
wait_until 30000 healthy --endpoints "$all" || { echo "lease-scale: etcd did not start" >&2 && exit 1; }
ETCD_URL=${urls[0]}
if [ "$COUNT" = 1 ]; then
  python3 scripts/lib/count_etcd_requests.py "$d/requests.log" \
    "$(port 1 0):$(port 0 0)" "$(port 1 1):$(port 0 1)" "$(port 1 2):$(port 0 2)" &
  track $!
  wait_until 10000 eval "(exec 3<>/dev/tcp/127.0.0.1/$(port 1 2)) 2>/dev/null" ||
    { echo "lease-scale: the proxy did not start" >&2 && exit 1; }
fi

# The endpoints of wrapper $1: through the proxy on an address of its own,
# or straight to the members; the member it starts with is $1 modulo 3.
endpoints_of() {
  local i=$1 host=127.0.0.1 block=0 list="" k
  if [ "$COUNT" = 1 ]; then
    host=127.0.$((i / 250 + 1)).$((i % 250 + 1))
    block=1
  fi
  for k in 0 1 2; do list="$list,http://$host:$(port $block $(((i + k) % 3)))"; done
  echo "${list#,}"
}

lease=("$TICKMINT" lease --prefix /scale --layout "$LAYOUT" --wait --timeout 120s)
# COMMAND: its worker id and the time it started, in a file named after
# its wrapper; then it sleeps as the same process.
recorder='echo "$TICKMINT_WORKER_ID $(date +%s%N)" >'"$d"'/ids/$SCALE_INDEX; exec sleep 3600'
# Every wrapper is forked first and waits at a barrier, the opening of a
# FIFO for reading, which returns in all of them once it is opened for
# writing: so they start together, however long forking them takes.
mkfifo "$d/start"
for i in $(seq 0 $((WRAPPERS - 1))); do
  endpoints=$(endpoints_of "$i")
  (exec <"$d/start" && SCALE_INDEX=$i exec "${lease[@]}" --endpoints "$endpoints" \
    -- sh -c "$recorder" 2>>"$d/wrappers.err") &
  track $!
  echo "$!" >>"$d/wrappers"
done
sleep 1 # every fork has reached the barrier
started_ns=$(date +%s%N)
exec 9>"$d/start"
wait_until 60000 has_files "$d/ids" "$WRAPPERS" || true
all_ns=$(date +%s%N)
held=$(file_count "$d/ids")
distinct=$(cat "$d/ids"/* | cut -d' ' -f1 | sort -un | wc -l)
highest=$(cat "$d/ids"/* | cut -d' ' -f1 | sort -n | tail -n 1)
echo "figures: $WRAPPERS wrappers, --layout $LAYOUT, 3 members on loopback, count=$COUNT"
echo "figures: started together (a barrier);" \
  "all $held holding an id $(((all_ns - started_ns) / 1000000)) ms after the first start;" \
  "$distinct distinct ids, the highest $highest"
# Their memory as the kernel shares it out (PSS: a shared page counts a
# part in each process that maps it).
memory_of() {
  local pid
  for pid in $(cat "$d/wrappers") $(ps -eo pid=,ppid= | awk -v list=" $(tr '\n' ' ' <"$d/wrappers")" \
    'index(list, " " $2 " ") { print $1 }'); do
    cat "/proc/$pid/smaps_rollup" 2>/dev/null
  done | awk '$1 == "Pss:" { s += $2; n++ } END { printf "%d MiB in %d processes", s / 1024, n }'
}
echo "figures: memory of the wrappers and their keepers: $(memory_of)"
if [ -s "$d/wrappers.err" ]; then
  echo "standard error of the wrappers:" && sort "$d/wrappers.err" | uniq -c | head
fi

# The fleet's view of it.
for json in "" --json; do
  before=$(now_ms)
  "$TICKMINT" fleet status --endpoints "$all" --prefix /scale $json --timeout 30s >"$d/status$json" ||
    echo "fleet status $json failed"
  echo "figures: fleet status $json: $(($(now_ms) - before)) ms, $(wc -l <"$d/status$json") lines"
done
head -n 1 "$d/status"

# One wrapper more.
status=0
before=$(now_ms)
"${lease[@]:0:4}" --layout "$LAYOUT" --endpoints "$all" -- true 2>"$d/extra.err" || status=$?
echo "figures: one more without --wait: status $status after $(($(now_ms) - before)) ms: $(cat "$d/extra.err")"
status=0
before=$(now_ms)
"${lease[@]:0:4}" --layout "$LAYOUT" --endpoints "$all" --wait --timeout 3s -- true \
  2>"$d/extra.err" || status=$?
echo "figures: one more with --wait --timeout 3s: status $status after $(($(now_ms) - before)) ms: $(cat "$d/extra.err")"

# Renewals while every id is held: marks are rewritten at each one.
proposals() {
  local url total=0 n
  for url in "${urls[@]}"; do
    n=$(curl -s "$url/metrics" | awk '$1 == "etcd_server_proposals_committed_total" { print $2 }')
    total=$(awk -v a="$total" -v b="${n:-0}" 'BEGIN { printf "%d", (a > b ? a : b) }')
  done
  echo "$total"
}
etcd_cpu() { ps -o times= -C etcd | awk '{ s += $1 } END { print s }'; }
p0=$(proposals) c0=$(etcd_cpu) r0=$(now_ms)
sleep "$HOLD_SECONDS"
p1=$(proposals) c1=$(etcd_cpu) r1=$(now_ms)
echo "figures: over $(((r1 - r0) / 1000)) s with every id held: $(((p1 - p0) * 1000 / (r1 - r0))) etcd proposals per second;" \
  "etcd's three members used $(((c1 - c0) * 100 * 1000 / (r1 - r0))) % of one core"

if [ "$COUNT" = 1 ]; then
  python3 - "$d" "$r0" "$r1" "$started_ns" <<'EOF'
import collections, os, statistics, sys
d, r0, r1, released = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
started = {}
for name in os.listdir(d + "/ids"):
    started[int(name)] = int(open(f"{d}/ids/{name}").read().split()[1])
per_claim = collections.Counter()
paths = collections.Counter()
keepalives = 0
first = {}
for line in open(d + "/requests.log"):
    at, address, path = line.split()
    octets = address.split(".")
    index = (int(octets[2]) - 1) * 250 + int(octets[3]) - 1
    if index in started and int(at) <= started[index]:
        per_claim[index] += 1
        paths[path] += 1
        first.setdefault(index, int(at))
    if path == "/v3/lease/keepalive" and r0 * 1000000 <= int(at) < r1 * 1000000:
        keepalives += 1
counts = sorted(per_claim[i] for i in started)
print(f"figures: etcd requests per claim: median {statistics.median(counts)}, worst {counts[-1]},"
      f" mean {sum(counts) / len(counts):.2f}, over {len(counts)} claims")
print("figures: requests of all claims by kind: " +
      ", ".join(f"{p} {n}" for p, n in paths.most_common()))
print(f"figures: renewals per second with every id held: {keepalives * 1000 / (r1 - r0):.1f}")
asked = sorted((first[i] - released) / 1e6 for i in started)
print(f"figures: from the start to a wrapper's first request: median {statistics.median(asked):.0f} ms,"
      f" worst {asked[-1]:.0f} ms")
claiming = sorted((started[i] - first[i]) / 1e6 for i in started)
print(f"figures: from a wrapper's first request to its COMMAND: median"
      f" {statistics.median(claiming):.0f} ms, worst {claiming[-1]:.0f} ms")
waits = sorted((started[i] - released) / 1e6 for i in started)
print(f"figures: from the start to a wrapper's COMMAND: median {statistics.median(waits):.0f} ms,"
      f" worst {waits[-1]:.0f} ms")
EOF
fi
