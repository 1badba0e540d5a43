# Sourced by the suites that test against real etcd servers: a work
# directory that goes on exit with every process recorded in it, results
# counted one line per check, free loopback ports, and etcd members with
# fresh data. The sourcing script sets SUITE (its name, for messages) and
# runs its cases with CASE set.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tickmint-$SUITE.XXXXXX")
touch "$WORK/pids" "$WORK/passed" "$WORK/failed"
export ETCDCTL_API=3

stop_everything() {
  local pid
  # Servers were started first: stop them last, so that wrappers still
  # running are not fenced noisily.
  for pid in $(tac "$WORK/pids"); do
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap stop_everything EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
track() { echo "$1" >>"$WORK/pids"; }

pass() {
  echo "ok   $CASE: $*"
  echo x >>"$WORK/passed"
}
fail() {
  echo "FAIL $CASE: $*"
  echo x >>"$WORK/failed"
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
expect_eq() { # expect_eq GOT WANT DESCRIPTION
  if [ "$1" = "$2" ]; then pass "$3"; else fail "$3 (got '$1', want '$2')"; fi
}
# Polls COMMAND... every 50 ms until it succeeds or MS milliseconds pass.
wait_until() {
  local deadline=$(($(now_ms) + $1))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}
line_count() { wc -l <"$1" | tr -d ' '; }
file_count() { find "$1" -type f | wc -l | tr -d ' '; }
has_files() { [ "$(file_count "$1")" -ge "$2" ]; } # has_files DIR N

# Ports: each case gets a block of ten (21 blocks), all free when the suite
# starts.
port_base=0
for _ in $(seq 50); do
  # Below the kernel's ephemeral ports (32768 up), which the suite's own
  # connections would take from under a server started late.
  candidate=$((20000 + RANDOM % 12500))
  busy=0
  for port in $(seq "$candidate" $((candidate + 209))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then busy=1 && break; fi
  done
  if [ $busy -eq 0 ]; then port_base=$candidate && break; fi
done
[ "$port_base" -ne 0 ] || { echo "$SUITE: no free block of ports" >&2 && exit 1; }
port() { echo $((port_base + 10 * $1 + $2)); } # port BLOCK INDEX

# start_etcd DIR NAME CLIENT_URL PEER_PORT CLUSTER [ETCD OPTION...]: prints its pid.
start_etcd() {
  local dir=$1 name=$2 client=$3 peer=$4 cluster=$5
  shift 5
  mkdir -p "$dir"
  etcd --name "$name" --data-dir "$dir/$name.data" \
    --listen-client-urls "$client" --advertise-client-urls "$client" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "$cluster" --initial-cluster-state new --initial-cluster-token "$CASE-$port_base" \
    "$@" >"$dir/$name.log" 2>&1 &
  track $!
  echo $!
}
ctl() { timeout 20 etcdctl --dial-timeout 2s --command-timeout 5s "$@"; }
healthy() { ctl --command-timeout 1s "$@" endpoint health >/dev/null 2>&1; }
# One member on block B: sets ETCD_URL and ETCD_PID.
one_node() {
  local dir=$WORK/$CASE
  ETCD_URL=http://127.0.0.1:$(port "$1" 0)
  ETCD_PID=$(start_etcd "$dir" "$CASE" "$ETCD_URL" "$(port "$1" 1)" \
    "$CASE=http://127.0.0.1:$(port "$1" 1)")
  wait_until 15000 healthy --endpoints "$ETCD_URL" || fail "etcd did not start"
}
# COMMAND runs in a PID namespace of its own: its pids there mean nothing
# here, so the tests find its processes from outside. child_of PID: the
# first child of PID; command_of WRAPPER: COMMAND (the keeper's child).
child_of() { ps -o pid= --ppid "$1" 2>/dev/null | head -n 1 | tr -d ' '; }
command_of() {
  local keeper
  keeper=$(child_of "$1")
  [ -z "$keeper" ] || child_of "$keeper"
}
# The worker id in the environment of process PID.
worker_of() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n 's/^TICKMINT_WORKER_ID=//p'; }
# Every process in the PID namespace of WRAPPER's keeper, the keeper too.
namespace_pids() {
  local keeper ns
  keeper=$(child_of "$1")
  [ -n "$keeper" ] || return 0
  ns=$(readlink "/proc/$keeper/ns/pid") || return 0
  # shellcheck disable=SC2012
  ls -l /proc/[0-9]*/ns/pid 2>/dev/null | awk -v ns="$ns" '$NF == ns { split($(NF-2), p, "/"); print p[3] }' |
    tr '\n' ' '
}
# The wrapper that holds KEY, from the holder record under it.
holder_pid() { value_of "$1" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'; }
value_of() { ctl --endpoints "$ETCD_URL" get --print-value-only "$1"; }
held() { [ -n "$(value_of "$1")" ]; }
free() { [ -z "$(value_of "$1")" ]; }

# Runs every case named in CASES at once, each in its own subshell, and
# prints their results and the totals; fails when any check failed. A "--"
# among the names starts a wave that runs once the cases before it ended.
run_cases() {
  local started
  started=$(now_ms)
  for CASE in "${CASES[@]}" --; do
    if [ "$CASE" = -- ]; then
      wait
      continue
    fi
    # A failing step inside a case is a failed check, not the end of the run.
    (set +e && case_"$CASE") >"$WORK/$CASE.out" 2>&1 &
  done
  for CASE in "${CASES[@]}"; do [ "$CASE" = -- ] || cat "$WORK/$CASE.out"; done
  local passed failed
  passed=$(line_count "$WORK/passed")
  failed=$(line_count "$WORK/failed")
  echo "$SUITE suite: $((($(now_ms) - started) / 1000)) s"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
