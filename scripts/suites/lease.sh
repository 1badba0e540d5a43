#!/usr/bin/env bash
# `tickmint lease` against real etcd servers that this script starts on
# loopback ports, each with a fresh data directory, and stops on exit (also
# when a test fails). The cases run in parallel, each on its own servers:
#
#   client    the etcd client's own tests (etcd_client_test)
#   claims    64 wrappers get 64 distinct ids; a 65th exits, or with --wait
#             gets the first id freed; SIGTERM is passed on; SIGKILL of a
#             wrapper takes its COMMAND along and the id frees after the TTL
#   fencing   every member stopped (SIGSTOP): each COMMAND is stopped before
#             its lease could expire, and no one else gets the id meanwhile
#   failover  a three-member cluster loses its leader: no COMMAND is stopped
#   clock     a holder whose clock is behind the last mark waits, or gives
#             the id back past --max-skew (libfaketime)
#   e2e       16 services draw ids through libtickmint.so while some are
#             killed and replaced; no id repeats
#   bad       bad input, refused TLS, wrong credentials: one line, the
#             status, COMMAND never started
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages etcd-server etcd-client libcurl4-openssl-dev nlohmann-json3-dev \
  openssl faketime libfaketime

BUILD=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
LEASE=$BUILD/tools/tickmint/tickmint
DRAWER=$BUILD/tools/tickmint/tests/lease_id_drawer
CLIENT_TEST=$BUILD/tools/tickmint/tests/etcd_client_test
for program in "$LEASE" "$DRAWER" "$CLIENT_TEST"; do
  if [ ! -x "$program" ]; then
    echo "lease: $program is not built (is libcurl or nlohmann-json missing?)" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
done
# This machine's own build of the library: another architecture's may be
# installed beside it.
FAKETIME_LIB=/usr/lib/$(gcc -dumpmachine)/faketime/libfaketimeMT.so.1
[ -e "$FAKETIME_LIB" ] || FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 | head -n 1)
export ETCDCTL_API=3
# Without the lines about what went well, a wrapper writes only its failures
# (the fleet suite checks the log lines themselves).
export TICKMINT_LEASE_QUIET=true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tickmint-lease.XXXXXX")
touch "$WORK/pids" "$WORK/passed" "$WORK/failed"

stop_everything() {
  local pid
  # Servers last, so that wrappers still running are not fenced noisily.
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

# Results: one line per check, counted at the end.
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

# Ports: each case gets a block of ten, all free when the script starts.
port_base=0
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 30000))
  busy=0
  for port in $(seq "$candidate" $((candidate + 79))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then busy=1 && break; fi
  done
  if [ $busy -eq 0 ]; then port_base=$candidate && break; fi
done
[ "$port_base" -ne 0 ] || { echo "lease: no free block of ports" >&2 && exit 1; }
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
value_of() { ctl --endpoints "$ETCD_URL" get --print-value-only "$1"; }
held() { [ -n "$(value_of "$1")" ]; }
free() { [ -z "$(value_of "$1")" ]; }
line_count() { wc -l <"$1" | tr -d ' '; }
file_count() { find "$1" -type f | wc -l | tr -d ' '; }
has_files() { [ "$(file_count "$1")" -ge "$2" ]; } # has_files DIR N

case_client() {
  one_node 0
  if TICKMINT_TEST_ETCD=$ETCD_URL "$CLIENT_TEST" >"$WORK/client.gtest" 2>&1; then
    pass "etcd_client_test"
  else
    cat "$WORK/client.gtest"
    fail "etcd_client_test"
  fi
}

# COMMAND for the wrappers below: records "ID PPID" under its own pid, then
# sleeps as the same process.
recorder() { echo 'echo "$TICKMINT_WORKER_ID $PPID" >'"$1"'/$$; exec sleep 120'; }
# The COMMAND pid that holds worker id $2 in recorder directory $1.
pid_holding() { grep -l "^$2 " "$1"/* | head -n 1 | xargs -n 1 basename; }

case_claims() {
  one_node 1
  local d=$WORK/claims
  mkdir -p "$d/ids" "$d/late"
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix /claims --ttl 3 --grace 0.5s)
  local i
  for i in $(seq 64); do
    "${lease[@]}" -- sh -c "$(recorder "$d/ids")" 2>>"$d/wrappers.err" &
    track $!
  done
  wait_until 30000 has_files "$d/ids" 64 || true
  expect_eq "$(cat "$d/ids"/* | cut -d' ' -f1 | sort -n | uniq | tr '\n' ' ')" \
    "$(seq -s ' ' 0 63) " "64 wrappers started at once hold the 64 ids 0-63, one each"
  check "... and wrote nothing to standard error" test ! -s "$d/wrappers.err"
  sed 's/^/    /' "$d/wrappers.err"

  local status=0
  "${lease[@]}" -- sh -c "touch $d/started.65" 2>"$d/65.err" || status=$?
  expect_eq "$status" 120 "a 65th wrapper without --wait exits with 120"
  expect_eq "$(line_count "$d/65.err")" 1 "... with one line on standard error"
  check "... and never starts COMMAND" test ! -e "$d/started.65"

  "${lease[@]}" --wait --timeout 20s -- sh -c "$(recorder "$d/late")" 2>"$d/66.err" &
  local waiter=$!
  track $waiter
  sleep 1
  expect_eq "$(file_count "$d/late")" 0 "a 65th wrapper with --wait waits while all are held"
  local command wrapper
  command=$(pid_holding "$d/ids" 17)
  wrapper=$(cut -d' ' -f2 "$d/ids/$command")
  kill -TERM "$wrapper"
  status=0
  wait "$wrapper" || status=$?
  expect_eq "$status" 143 "SIGTERM reaches COMMAND, whose status the wrapper passes on"
  wait_until 10000 has_files "$d/late" 1 || true
  expect_eq "$(cut -d' ' -f1 "$d/late"/* 2>/dev/null)" 17 "the waiter gets the id freed"

  command=$(pid_holding "$d/ids" 30)
  wrapper=$(cut -d' ' -f2 "$d/ids/$command")
  local killed_at
  killed_at=$(now_ms)
  kill -KILL "$wrapper"
  check "COMMAND dies with a wrapper killed by SIGKILL" \
    wait_until 2000 eval "! kill -0 $command 2>/dev/null"
  check "... its id stays held until the lease expires" held /claims/workers/30
  wait_until 10000 free /claims/workers/30 || true
  local freed_after=$(($(now_ms) - killed_at))
  # The last renewal came at most a third of the 3 s TTL before the kill.
  check "... and frees after the TTL (${freed_after} ms after the kill)" \
    test "$freed_after" -ge 2000 -a "$freed_after" -le 10000
}

# A fenced wrapper's standard error: renewals failed, one fencing line, and
# the reason it stopped last.
fenced_log() {
  grep -q "renewing worker id .* failed, [0-9]* ms left before fencing" "$1" &&
    [ "$(grep -c '^tickmint lease: fencing: ' "$1")" = 1 ] &&
    tail -n 1 "$1" | grep -q '^tickmint lease: stopped COMMAND: could not keep'
}

case_fencing() {
  one_node 2
  local d=$WORK/fencing
  mkdir -p "$d/ids" "$d/err"
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix /fencing --ttl 3 --grace 0.5s
    --workers 0-3)
  local i wrappers=()
  for i in 0 1 2 3; do
    if [ $((i % 2)) -eq 0 ]; then
      "${lease[@]}" -- sh -c "$(recorder "$d/ids")" 2>"$d/err/$i" &
    else # a COMMAND that ignores SIGTERM, to be ended by SIGKILL
      "${lease[@]}" -- sh -c 'trap "" TERM; echo "$TICKMINT_WORKER_ID $PPID" >'"$d/ids"'/$$
        while :; do sleep 0.1; done' 2>"$d/err/$i" &
    fi
    wrappers+=($!)
    track $!
  done
  wait_until 15000 has_files "$d/ids" 4 || fail "the wrappers did not start"
  sleep 1.2 # past a renewal
  local stopped_at
  stopped_at=$(now_ms)
  kill -STOP "$ETCD_PID"
  "${lease[@]}" --wait --timeout 20s -- sh -c "date +%s%3N >$d/newcomer" 2>"$d/newcomer.err" &
  local newcomer=$!
  track $newcomer

  # Every lease was last renewed before the stop, so none can expire on the
  # server before stopped_at + TTL: each COMMAND must be dead by then.
  local expiry=$((stopped_at + 3000)) last_death=0 margin min_margin=999999 command
  local -A died_at
  local alive=$(ls "$d/ids")
  local give_up=$((stopped_at + 8000))
  while [ -n "$alive" ] && [ "$(now_ms)" -lt "$give_up" ]; do
    local still=""
    for command in $alive; do
      if kill -0 "$command" 2>/dev/null; then
        still="$still $command"
      else
        local died=$(now_ms)
        died_at[$command]=$died
        margin=$((expiry - died))
        [ "$margin" -lt "$min_margin" ] && min_margin=$margin
        [ "$died" -gt "$last_death" ] && last_death=$died
        check "COMMAND $command stopped before its lease could expire (${margin} ms to spare)" \
          test "$margin" -gt 0
      fi
    done
    alive=$still
    sleep 0.02
  done
  expect_eq "$alive" "" "every COMMAND stopped while etcd was frozen"
  echo "fencing margin: at least ${min_margin} ms before the earliest lease expiry (TTL 3 s, grace 0.5 s)" \
    | tee "$WORK/fencing.margin"
  check "the newcomer started nothing while etcd was frozen" test ! -e "$d/newcomer"
  kill -CONT "$ETCD_PID"
  # Each holder's last mark is the start of its last renewal + TTL + 2000 ms
  # (the newcomer writes its own only once its clock has passed it): the
  # margin from that renewal's start, the one the wrapper counts from.
  local worker from_renewal min_from_renewal=999999
  for command in "${!died_at[@]}"; do
    worker=$(printf %02d "$(cut -d' ' -f1 "$d/ids/$command")")
    from_renewal=$(($(value_of "/fencing/marks/$worker") - 2000 - ${died_at[$command]}))
    [ "$from_renewal" -lt "$min_from_renewal" ] && min_from_renewal=$from_renewal
    echo "worker $worker: stopped ${from_renewal} ms before a TTL had passed since its last renewal"
  done
  echo "fencing margin from the last renewal's start: at least ${min_from_renewal} ms" \
    | tee -a "$WORK/fencing.margin"
  check "every COMMAND stopped within a TTL of its last renewal's start" \
    test "$min_from_renewal" -gt 0

  local status
  for i in 0 1 2 3; do
    status=0
    wait "${wrappers[$i]}" || status=$?
    expect_eq "$status" 123 "fenced wrapper $i exits with 123"
    check "... logging the failing renewals, the fencing and, last, why it stopped" \
      fenced_log "$d/err/$i"
  done
  status=0
  wait "$newcomer" || status=$?
  expect_eq "$status" 0 "the newcomer gets an id once etcd is back"
  check "... and started only after every fenced COMMAND had stopped" \
    test "$(cat "$d/newcomer" 2>/dev/null || echo 0)" -gt "$last_death"
}

case_failover() {
  local d=$WORK/failover i cluster="" urls=() pids=()
  for i in 0 1 2; do cluster="$cluster,m$i=http://127.0.0.1:$(port 3 $((i + 5)))"; done
  cluster=${cluster#,}
  for i in 0 1 2; do
    urls+=("http://127.0.0.1:$(port 3 "$i")")
    pids+=("$(start_etcd "$d" "m$i" "${urls[$i]}" "$(port 3 $((i + 5)))" "$cluster" \
      --heartbeat-interval 50 --election-timeout 500)")
  done
  local all
  all=$(IFS=, && echo "${urls[*]}")
  wait_until 20000 healthy --endpoints "$all" || fail "the cluster did not start"
  local leader=-1
  for i in 0 1 2; do
    ctl --endpoints "${urls[$i]}" endpoint status -w simple | grep -q ', true, ' && leader=$i
  done
  [ $leader -ge 0 ] || fail "no leader found"
  # The leader first, so that the wrappers must fail over.
  local ordered=${urls[$leader]}
  for i in 0 1 2; do [ "$i" -ne $leader ] && ordered="$ordered,${urls[$i]}"; done
  mkdir -p "$d/ids"
  local wrappers=()
  for i in $(seq 6); do
    # An election takes about a second here: TTL 5 s leaves 2.3 s or more
    # between the kill and the fencing deadline.
    "$LEASE" lease --endpoints "$ordered" --prefix /failover --ttl 5 --grace 0.5s \
      -- sh -c "$(recorder "$d/ids")" 2>>"$d/wrappers.err" &
    wrappers+=($!)
    track $!
  done
  wait_until 15000 has_files "$d/ids" 6 || fail "the wrappers did not start"
  sleep 0.5
  local killed_at
  killed_at=$(now_ms)
  kill -KILL "${pids[$leader]}"
  sleep 6 # past every fencing deadline of a lease renewed before the kill
  local command dead=0
  for command in $(ls "$d/ids"); do kill -0 "$command" 2>/dev/null || dead=$((dead + 1)); done
  expect_eq "$dead" 0 "no COMMAND stopped when the leader was killed"
  ETCD_URL=$(echo "$ordered" | cut -d, -f2)
  local worker renewed=0
  for worker in $(cut -d' ' -f1 "$d/ids"/* | xargs printf '%02d '); do
    # A mark written after the kill shows the renewals went on.
    [ "$(value_of "/failover/marks/$worker")" -gt $((killed_at + 5000 + 2000)) ] &&
      renewed=$((renewed + 1))
  done
  expect_eq "$renewed" 6 "every holder renewed through the surviving members"
  local status stopped=0
  for i in "${!wrappers[@]}"; do
    kill -TERM "${wrappers[$i]}"
    status=0
    wait "${wrappers[$i]}" || status=$?
    [ "$status" -eq 143 ] && stopped=$((stopped + 1))
  done
  expect_eq "$stopped" 6 "every wrapper ends with its COMMAND's status after SIGTERM"
  check "the wrappers wrote nothing to standard error" test ! -s "$d/wrappers.err"
  sed 's/^/    /' "$d/wrappers.err"
}

case_clock() {
  one_node 4
  local d=$WORK/clock
  mkdir -p "$d"
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix /clock --ttl 3 --workers 0)
  # (A sanitizer build would refuse a preloaded library without the option.)
  local behind=(env LD_PRELOAD="$FAKETIME_LIB" FAKETIME_DONT_FAKE_MONOTONIC=1
    ASAN_OPTIONS=verify_asan_link_order=0)
  "${lease[@]}" -- true
  local mark
  mark=$(value_of /clock/marks/00)
  local status=0 before
  before=$("${behind[@]}" FAKETIME=-1 date +%s%3N)
  "${behind[@]}" FAKETIME=-1 "${lease[@]}" --max-skew 5s -- sh -c "date +%s%3N >$d/started" \
    2>"$d/wait.err" || status=$?
  expect_eq "$status" 0 "a holder 1 s behind waits for its clock (max skew 5 s)"
  check "... which read $((mark - before)) ms before the mark when it began" test "$before" -le "$mark"
  check "... and starts COMMAND only once its clock has passed the mark" \
    test "$(cat "$d/started")" -gt "$mark"

  mark=$(value_of /clock/marks/00)
  status=0
  "${behind[@]}" FAKETIME=-10 "${lease[@]}" --max-skew 2s -- sh -c "touch $d/too-far" \
    2>"$d/skew.err" || status=$?
  expect_eq "$status" 122 "a holder 10 s behind gives up past --max-skew 2 s with 122"
  expect_eq "$(line_count "$d/skew.err")" 1 "... with one line on standard error"
  # etcd's own clock tells it first (the fleet suite has the mark's message).
  check "... naming the skew: $(cat "$d/skew.err")" \
    grep -Eq 'this clock is at least [0-9]+ ms behind etcd.s .*more than --max-skew 2000 ms' \
    "$d/skew.err"
  check "... never starting COMMAND" test ! -e "$d/too-far"
  check "... giving the id back" free /clock/workers/00
  expect_eq "$(value_of /clock/marks/00)" "$mark" "... and leaving the mark as it was"
}

case_e2e() {
  one_node 5
  local d=$WORK/e2e
  mkdir -p "$d/ids" "$d/err"
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix /e2e --ttl 3 --grace 0.5s
    --workers 0-15 --wait --timeout 30s)
  local n=0
  start_service() {
    n=$((n + 1))
    "${lease[@]}" -- sh -c "exec '$DRAWER' '$d/ids/$n.'\$\$" 2>"$d/err/$n" &
    services[$n]=$!
    track $!
  }
  local services=()
  local i
  for i in $(seq 16); do start_service; done
  wait_until 15000 has_files "$d/ids" 16 || fail "the services did not start"
  # Kill some while the others run, each way a service can end, and start a
  # replacement that waits for the freed id.
  sleep 1
  kill -KILL "${services[3]}" && start_service
  sleep 1
  kill -TERM "${services[7]}" && start_service
  sleep 1
  pkill_drawer() { kill -KILL "$(basename "$(ls "$d/ids/$1".*)" | cut -d. -f2)"; }
  pkill_drawer 11 && start_service
  sleep 1
  kill -KILL "${services[1]}" && start_service
  wait_until 20000 has_files "$d/ids" 20 || fail "a replacement got no id"
  sleep 2 # the replacements draw for a while
  for i in "${!services[@]}"; do kill -TERM "${services[$i]}" 2>/dev/null || true; done
  for i in "${!services[@]}"; do wait "${services[$i]}" 2>/dev/null || true; done
  local total unique
  total=$(cat "$d/ids"/* | wc -l | tr -d ' ')
  unique=$(cat "$d/ids"/* | LC_ALL=C sort -u | wc -l | tr -d ' ')
  echo "end to end: $total ids from $(file_count "$d/ids") services" | tee "$WORK/e2e.count"
  check "20 services drew ids, 4 of them replacements" test "$(file_count "$d/ids")" -eq 20
  check "every service drew ids" test -z "$(find "$d/ids" -type f -empty)"
  expect_eq "$unique" "$total" "no id repeats among $total"
}

case_bad() {
  local d=$WORK/bad
  mkdir -p "$d"
  # A member with authentication on, user svc allowed under /bad.
  local auth_url=http://127.0.0.1:$(port 6 0)
  start_etcd "$d" auth "$auth_url" "$(port 6 1)" "auth=http://127.0.0.1:$(port 6 1)" >/dev/null
  wait_until 15000 healthy --endpoints "$auth_url" || fail "etcd did not start"
  local ctl=(timeout 20 etcdctl --dial-timeout 2s --command-timeout 5s --endpoints "$auth_url")
  {
    "${ctl[@]}" user add root --new-user-password=root-pw &&
      "${ctl[@]}" user grant-role root root &&
      "${ctl[@]}" user add svc --new-user-password=svc-pw &&
      "${ctl[@]}" role add svc &&
      "${ctl[@]}" role grant-permission svc --prefix=true readwrite /bad/ &&
      "${ctl[@]}" user grant-role svc svc &&
      "${ctl[@]}" auth enable
  } >"$d/users.log" 2>&1 || fail "could not enable authentication"

  # A member that serves TLS and wants a client certificate from its own CA.
  local tls_url=https://127.0.0.1:$(port 6 2)
  (
    cd "$d"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 1 -subj /CN=lease-test-ca
    openssl req -x509 "${ec[@]}" -keyout other.key -out other.pem -days 1 -subj /CN=other-ca
    for who in server client; do
      openssl req "${ec[@]}" -keyout $who.key -out $who.csr -subj /CN=$who
    done
    # etcd's gateway presents the server's certificate as a client of itself.
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >server.ext
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    for who in server client; do
      openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
        -extfile $who.ext -out $who.pem
    done
  ) >"$d/openssl.log" 2>&1 || fail "could not make certificates"
  start_etcd "$d" tls "$tls_url" "$(port 6 3)" "tls=http://127.0.0.1:$(port 6 3)" \
    --cert-file "$d/server.pem" --key-file "$d/server.key" --client-cert-auth \
    --trusted-ca-file "$d/ca.pem" >/dev/null
  wait_until 15000 healthy --endpoints "$tls_url" --cacert "$d/ca.pem" --cert "$d/client.pem" \
    --key "$d/client.key" || fail "TLS etcd did not start"

  echo svc-pw >"$d/password"
  local closed=http://127.0.0.1:$(port 6 4)
  local tls_client=(--cacert "$d/ca.pem" --cert "$d/client.pem" --key "$d/client.key")
  # NAME STATUS STDERR-PATTERN [ARGS...]; COMMAND is added unless NAME says none.
  row() {
    local name=$1 want=$2 pattern=$3
    shift 3
    local command=(-- sh -c "touch $d/started.$name")
    [ "$name" = no-command ] && command=()
    local status=0
    env WRONG_PW=not-the-password "$LEASE" lease --prefix /bad --ttl 2 "$@" "${command[@]}" \
      >"$d/$name.out" 2>"$d/$name.err" || status=$?
    expect_eq "$status" "$want" "$name: status"
    if [ "$want" -eq 0 ]; then
      check "$name: COMMAND ran" test -e "$d/started.$name"
      check "$name: nothing on standard error" test ! -s "$d/$name.err"
      return
    fi
    expect_eq "$(line_count "$d/$name.err")" 1 "$name: one line on standard error"
    check "$name: the line says why: $(cat "$d/$name.err")" grep -Eq "^tickmint lease: $pattern" \
      "$d/$name.err"
    check "$name: COMMAND never started" test ! -e "$d/started.$name"
    check "$name: no password in the output" \
      eval "! grep -qE 'svc-pw|not-the-password' '$d/$name.err' '$d/$name.out'"
  }
  row wrong-endpoint 116 "cannot reach etcd: $closed" --endpoints "$closed"
  row two-wrong-endpoints 116 "cannot reach etcd \(any endpoint\)" --endpoints "$closed,$closed"
  row untrusted-server 117 "TLS handshake failed" --endpoints "$tls_url" --cacert "$d/other.pem" \
    --cert "$d/client.pem" --key "$d/client.key"
  row no-client-cert 117 "TLS handshake failed" --endpoints "$tls_url" --cacert "$d/ca.pem"
  row tls 0 "" --endpoints "$tls_url" "${tls_client[@]}"
  row wrong-password 118 "etcd refused user svc" --endpoints "$auth_url" --user svc \
    --password-env WRONG_PW
  row no-user 118 "etcd refused the request" --endpoints "$auth_url"
  row password-file 0 "" --endpoints "$auth_url" --user svc --password-file "$d/password"
  row password-on-command-line 2 "--user takes a name only" --endpoints "$auth_url" \
    --user svc:svc-pw
  row empty-workers 2 "--workers is empty" --endpoints "$auth_url" --workers ""
  row short-ttl 2 "--ttl must be at least 2s, not 1" --endpoints "$auth_url" --ttl 1
  row no-command 2 "missing COMMAND" --endpoints "$auth_url"
}

# LEASE_SUITE_CASES="fencing clock" runs only those.
read -r -a CASES <<<"${LEASE_SUITE_CASES:-client claims fencing failover clock e2e bad}"
started=$(now_ms)
for CASE in "${CASES[@]}"; do
  # A failing step inside a case is a failed check, not the end of the run.
  (set +e && case_"$CASE") >"$WORK/$CASE.out" 2>&1 &
done
wait
for CASE in "${CASES[@]}"; do cat "$WORK/$CASE.out"; done
passed=$(line_count "$WORK/passed")
failed=$(line_count "$WORK/failed")
echo "lease suite: $(( ($(now_ms) - started) / 1000 )) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
