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
#             the id back past --max-skew (libfaketime); the successor of a
#             holder 4 s ahead waits for its mark
#   e2e       16 services draw ids through libtickmint.so while some are
#             killed and replaced; no id repeats
#   bad       bad input (found before etcd is asked), refused TLS, wrong
#             credentials: one line, the status, COMMAND never started; the
#             password's variable kept from COMMAND
#   tree      --wait started before etcd waits for it; SIGKILL of a wrapper
#             whose COMMAND is a shell with an id-drawing service and a
#             setsid daemon leaves none of them, and the id's next holder
#             repeats none of its ids; SIGKILL of the keeper: the kernel
#             ends its namespace and the wrapper exits with 125; no PID
#             namespace to be had: 115, or COMMAND runs with
#             --allow-no-pid-namespace, and SIGKILL of its keeper leaves
#             none of the tree either
#   group, timeout, both, stop, log, keeper, clock_step
#             a holder and a second wrapper waiting for its id, both with
#             id-drawing services, while the holder's wrapper and keeper are
#             killed together (three ways), the wrapper is stopped past the
#             TTL, its log pipe is full while etcd stalls, its keeper is
#             stopped while etcd stalls, or its clock steps back: no id
#             repeats, and the release mark covers the last tick issued
#   stop_term the wrapper stopped past the TTL, COMMAND a service without a
#             shell or a lease record that ignores SIGTERM: the keeper's
#             SIGKILL alone ends it
#   freeze, both_stopped, no_namespace_both
#             what only the generators' own check of the lease record
#             stops: the whole tree paused in a freezer cgroup (as a suspend
#             looks here), the wrapper and the keeper stopped together, and
#             without a PID namespace both killed
#   chaos     kills, stops and freezes of wrappers, keepers, COMMANDs, whole
#             trees and etcd at random for 30 s: no id repeats
#   scale     LEASE_SCALE_WRAPPERS (256) wrappers under --layout 10+12
#             started together against a three-member cluster hold distinct
#             ids of 0-1023, each COMMAND its wrapper's; a second layout, and
#             the default one, are refused under that prefix; fleet status
#             counts first and lists 0-1023 in order. scripts/lease-scale.sh
#             runs 1024 and reports the figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages etcd-server etcd-client libcurl4-openssl-dev nlohmann-json3-dev \
  openssl faketime libfaketime python3

BUILD=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
LEASE=$BUILD/tools/tickmint/tickmint
DRAWER=$BUILD/tools/tickmint/fleet/tests/lease_id_drawer
CLIENT_TEST=$BUILD/tools/tickmint/fleet/tests/etcd_client_test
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
# Without the lines about what went well, a wrapper writes only its failures
# (the fleet suite checks the log lines themselves).
export TICKMINT_LEASE_QUIET=true

SUITE=lease
. scripts/suites/lib/etcd.sh

case_client() {
  one_node 0
  if TICKMINT_TEST_ETCD=$ETCD_URL "$CLIENT_TEST" >"$WORK/client.gtest" 2>&1; then
    pass "etcd_client_test"
  else
    cat "$WORK/client.gtest"
    fail "etcd_client_test"
  fi
}

# COMMAND for the wrappers below: records its worker id in a file of its
# own in directory $1, then sleeps as the same process. (It runs in a PID
# namespace of its own: its pid there means nothing to this shell.)
recorder() {
  echo 'echo "$TICKMINT_WORKER_ID" >"$(mktemp '"$1"'/command.XXXXXX)"; exec sleep 120'
}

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
  expect_eq "$(value_of /claims/layout)" 6+6 "... of the default layout, which the first claim recorded"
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
  wrapper=$(holder_pid /claims/workers/17)
  kill -TERM "$wrapper"
  status=0
  wait "$wrapper" || status=$?
  expect_eq "$status" 143 "SIGTERM reaches COMMAND, whose status the wrapper passes on"
  wait_until 10000 has_files "$d/late" 1 || true
  expect_eq "$(cut -d' ' -f1 "$d/late"/* 2>/dev/null)" 17 "the waiter gets the id freed"

  wrapper=$(holder_pid /claims/workers/30)
  command=$(command_of "$wrapper")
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
  local i command wrappers=()
  for i in 0 1 2 3; do
    if [ $((i % 2)) -eq 0 ]; then
      "${lease[@]}" -- sh -c "$(recorder "$d/ids")" 2>"$d/err/$i" &
    else # a COMMAND that ignores SIGTERM, to be ended by SIGKILL
      "${lease[@]}" -- sh -c 'trap "" TERM; echo "$TICKMINT_WORKER_ID" >"$(mktemp '"$d/ids"'/c.XXXXXX)"
        while :; do sleep 0.1; done' 2>"$d/err/$i" &
    fi
    wrappers+=($!)
    track $!
  done
  wait_until 15000 has_files "$d/ids" 4 || fail "the wrappers did not start"
  local -A worker_of_command
  local wrapper
  for wrapper in "${wrappers[@]}"; do
    command=$(command_of "$wrapper")
    worker_of_command[$command]=$(worker_of "$command")
  done
  sleep 1.2 # past a renewal
  local stopped_at
  stopped_at=$(now_ms)
  kill -STOP "$ETCD_PID"
  "${lease[@]}" --wait --timeout 20s -- sh -c "date +%s%3N >$d/newcomer" 2>"$d/newcomer.err" &
  local newcomer=$!
  track $newcomer

  # Every lease was last renewed before the stop, so none can expire on the
  # server before stopped_at + TTL: each COMMAND must be dead by then.
  local expiry=$((stopped_at + 3000)) last_death=0 margin min_margin=999999
  local -A died_at
  local alive=${!worker_of_command[*]}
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
    worker=$(printf %02d "${worker_of_command[$command]}")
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
  local commands=() wrapper
  for wrapper in "${wrappers[@]}"; do commands+=("$(command_of "$wrapper")"); done
  sleep 0.5
  local killed_at
  killed_at=$(now_ms)
  kill -KILL "${pids[$leader]}"
  sleep 6 # past every fencing deadline of a lease renewed before the kill
  local command dead=0
  for command in "${commands[@]}"; do kill -0 "$command" 2>/dev/null || dead=$((dead + 1)); done
  expect_eq "$dead" 0 "no COMMAND stopped when the leader was killed"
  ETCD_URL=$(echo "$ordered" | cut -d, -f2)
  local worker renewed=0
  for worker in $(cat "$d/ids"/* | xargs printf '%02d '); do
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
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix /clock --ttl 3 --grace 0.5s --workers 0)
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

  # A holder 4 s ahead passes the clock check (--max-skew 5 s) and leaves a
  # mark about 6 s ahead: a successor with a right clock waits for it.
  local ahead=(env LD_PRELOAD="$FAKETIME_LIB" FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME=+4
    ASAN_OPTIONS=verify_asan_link_order=0)
  status=0
  "${ahead[@]}" "${lease[@]}" -- true 2>"$d/ahead.err" || status=$?
  expect_eq "$status" 0 "a holder 4 s ahead of etcd claims and gives the id back"
  mark=$(value_of /clock/marks/00)
  before=$(now_ms)
  status=0
  "${lease[@]}" -- sh -c "date +%s%3N >$d/successor" 2>"$d/successor.err" || status=$?
  expect_eq "$status" 0 "its successor, whose clock is right, waits for its mark ($((mark - before)) ms ahead)"
  check "... and starts COMMAND once past it, $(($(cat "$d/successor" 2>/dev/null || echo 0) - before)) ms later" \
    test "$(cat "$d/successor" 2>/dev/null || echo 0)" -gt "$mark"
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
    "${lease[@]}" -- "$DRAWER" "$d/ids/$n" 2>"$d/err/$n" &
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
  pkill_drawer() { kill -KILL "$(command_of "${services[$1]}")"; }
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
    [ "$name" = missing-command ] && command=(-- /nonexistent/svc)
    local status=0
    env WRONG_PW=not-the-password "$LEASE" lease --prefix /bad --ttl 3 --grace 0.5s "$@" \
      "${command[@]}" \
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
  row wrong-password 118 "etcd refused user 'svc'" --endpoints "$auth_url" --user svc \
    --password-env WRONG_PW
  row no-user 118 "etcd refused the request" --endpoints "$auth_url"
  row password-file 0 "" --endpoints "$auth_url" --user svc --password-file "$d/password"
  row password-on-command-line 2 "--user takes a name only" --endpoints "$auth_url" \
    --user svc:svc-pw
  row empty-workers 2 "--workers is empty" --endpoints "$auth_url" --workers ""
  row short-ttl 2 "--ttl must be at least 2s, not '1'" --endpoints "$auth_url" --ttl 1
  row huge-ttl 2 "--ttl must be at most 3600s, not '100000000'" --endpoints "$auth_url" \
    --ttl 100000000
  row no-grace 2 "--grace must be at least 100ms, not '0'" --endpoints "$auth_url" --grace 0
  row short-stall 2 "--ttl 3s with --grace 1000ms survives an etcd stall of 700 ms only" \
    --endpoints "$auth_url" --grace 1s
  TICKMINT_LEASE_WAIT=yes row wait-yes 2 "--wait takes true or false, not 'yes'" \
    --endpoints "$auth_url"
  row no-command 2 "missing COMMAND" --endpoints "$auth_url"
  # Found missing before etcd is asked: the closed port is never tried.
  row missing-command 127 "cannot run '/nonexistent/svc': No such file or directory" \
    --endpoints "$closed"
  local url
  for url in "not a url" "http://" "$auth_url/v3/kv/range"; do
    row "endpoint-${url//[^a-z0-9]/_}" 2 "--endpoints takes http:// or https:// URLs" --endpoints "$url"
  done
  row missing-cacert 2 "cannot read --cacert '$d/nope.pem': No such file or directory" \
    --endpoints "$tls_url" --cacert "$d/nope.pem" --cert "$d/client.pem" --key "$d/client.key"
  row forged-line 2 "--workers takes a range such as 0-63 or one id, not '1\\\\x0atickmint lease: forged'" \
    --endpoints "$auth_url" --workers $'1\ntickmint lease: forged'
  # Refused before etcd is asked, where they were taken for something else.
  row cacert-folder 2 "cannot read --cacert '$d': Is a directory" --endpoints "$tls_url" \
    --cacert "$d" --cert "$d/client.pem" --key "$d/client.key"
  row password-folder 2 "cannot read --password-file '$d': Is a directory" \
    --endpoints "$auth_url" --user svc --password-file "$d"
  row empty-user 2 "--user needs a name" --endpoints "$auth_url" --user "" \
    --password-file "$d/password"
  row password-without-user 2 "--password-file goes with --user" --endpoints "$auth_url" \
    --password-file "$d/password"
  row flag-value 2 "'false' comes before '--'" --endpoints "$auth_url" --quiet false
  row blank-endpoint 2 "--endpoints takes http:// or https:// URLs" --endpoints " $auth_url"
  # The scheme of a URL is case-insensitive.
  row upper-case-scheme 0 "" --endpoints "HTTP://127.0.0.1:$(port 6 0)" --user svc \
    --password-file "$d/password"

  # An endpoint that takes connections and never answers: --timeout bounds
  # the whole wait, and the listing of `fleet status`.
  local silent_port
  silent_port=$(port 6 5)
  python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
time.sleep(60)' "$silent_port" &
  track $!
  wait_until 5000 bash -c "exec 3<>/dev/tcp/127.0.0.1/$silent_port" || fail "no silent listener"
  local before status=0
  before=$(now_ms)
  "$LEASE" lease --endpoints "http://127.0.0.1:$silent_port" --ttl 3 --grace 0.5s --wait \
    --timeout 2s -- true 2>"$d/silent.err" || status=$?
  local took=$(($(now_ms) - before))
  expect_eq "$status" 116 "--wait against an etcd that never answers: 116"
  check "... at --timeout 2s (${took} ms)" test "$took" -ge 2000 -a "$took" -lt 2600
  status=0
  before=$(now_ms)
  "$LEASE" fleet status --endpoints "http://127.0.0.1:$silent_port" --timeout 1s \
    >/dev/null 2>"$d/silent-status.err" || status=$?
  took=$(($(now_ms) - before))
  expect_eq "$status" 116 "fleet status against an etcd that never answers: 116"
  check "... at --timeout 1s (${took} ms)" test "$took" -ge 1000 -a "$took" -lt 1600

  # A kernel without memory files (before 3.17) or without the seal against
  # writes (before 5.1) gives no lease record: the wrapper refuses to start
  # COMMAND, whose generators would draw unfenced, with 125 and one line.
  printf '#include <errno.h>\nint memfd_create(const char *n, unsigned f) { (void)n; (void)f; errno = ENOSYS; return -1; }\n' \
    >"$d/no_memfd.c"
  gcc -shared -fPIC -o "$d/no_memfd.so" "$d/no_memfd.c"
  local status=0
  env LD_PRELOAD="$d/no_memfd.so" ASAN_OPTIONS=verify_asan_link_order=0 "$LEASE" lease \
    --prefix /bad --ttl 3 --grace 0.5s --endpoints "$auth_url" --user svc \
    --password-file "$d/password" -- touch "$d/started.no-record" 2>"$d/no-record.err" || status=$?
  expect_eq "$status:$(line_count "$d/no-record.err")" 125:1 \
    "no lease record to be made: 125, one line: $(cat "$d/no-record.err")"
  check "... which names the record" grep -q '^tickmint lease: cannot make the lease record' \
    "$d/no-record.err"
  check "... before any claim, COMMAND never started" eval "[ ! -e '$d/started.no-record' ] &&
    [ -z \"\$(ctl --endpoints '$auth_url' --user root:root-pw get --prefix /bad/workers/ --keys-only)\" ]"

  # The password's variable stays with the wrapper.
  local status=0
  env SVC_PW=svc-pw "$LEASE" lease --prefix /bad --ttl 3 --grace 0.5s --endpoints "$auth_url" \
    --user svc --password-env SVC_PW -- sh -c "env >$d/command.env
      while [ ! -e $d/env.read ]; do sleep 0.02; done" 2>"$d/env-password.err" &
  local wrapper=$!
  track $wrapper
  wait_until 5000 test -s "$d/command.env" || fail "env-password: COMMAND did not start"
  tr '\0' '\n' <"/proc/$(child_of $wrapper)/environ" >"$d/subreaper.env"
  tr '\0' '\n' <"/proc/$wrapper/environ" >"$d/wrapper.env"
  touch "$d/env.read"
  wait $wrapper || status=$?
  expect_eq "$status" 0 "env-password: status"
  check "env-password: COMMAND's environment lacks the variable --password-env names" \
    eval "! grep -q '^SVC_PW=' '$d/command.env'"
  check "env-password: ... and holds the password nowhere" eval "! grep -q 'svc-pw' '$d/command.env'"
  check "env-password: the wrapper's and the subreaper's /proc/PID/environ hold it nowhere" \
    eval "grep -q '^PATH=' '$d/wrapper.env' && ! grep -q 'svc-pw' '$d/wrapper.env' '$d/subreaper.env'"
}

# A service that runs under a shell, as `sh -c './svc; echo end'` runs it,
# and a daemon that left for a session of its own: each writes its pid to a
# file in $1, the service draws ids into $1/ids.
service_tree() {
  echo "setsid sh -c 'echo \$\$ >$1/daemon; exec sleep 120' &
    sh -c 'echo \$\$ >$1/svc; exec $DRAWER $1/ids'; echo end"
}
# The pids (here) of wrapper $1's tree: the keeper, the shell, the service,
# the daemon; at least 4 of them once the tree has started.
tree_pids() {
  local pids
  pids=$(namespace_pids "$1")
  # shellcheck disable=SC2086
  set -- $pids
  [ $# -ge 4 ] && echo "$pids"
}
# A zombie counts as gone: it runs nothing.
none_alive() {
  local pid
  for pid in "$@"; do
    case $(ps -o stat= -p "$pid") in
      '' | Z*) ;;
      *) return 1 ;;
    esac
  done
}
started_tree() { [ -s "$1/daemon" ] && [ -s "$1/svc" ] && [ -s "$1/ids" ]; }

case_tree() {
  local d=$WORK/tree
  mkdir -p "$d/late" "$d/killed" "$d/reaper"
  local url=http://127.0.0.1:$(port 7 0)
  local lease=("$LEASE" lease --endpoints "$url" --prefix /tree --ttl 5 --grace 0.5s)
  # Started before etcd: --wait waits for it, within --timeout.
  local status=0 before
  before=$(now_ms)
  "${lease[@]}" --wait --timeout 1s -- touch "$d/never" 2>"$d/gave-up.err" || status=$?
  local waited=$(($(now_ms) - before))
  expect_eq "$status" 116 "--wait with no etcd at all gives up with 116"
  check "... after --timeout 1s (${waited} ms)" test "$waited" -ge 1000
  check "... saying why: $(head -n 1 "$d/gave-up.err")" grep -q \
    "^tickmint lease: cannot reach etcd: $url: .*; trying every endpoint again until --timeout 1000 ms has passed$" \
    "$d/gave-up.err"
  "${lease[@]}" --wait --timeout 30s -- sh -c "echo \$TICKMINT_WORKER_ID >$d/late/id" \
    2>"$d/late.err" &
  local late=$!
  track $late
  sleep 1.5
  one_node 7
  ETCD_URL=$url
  status=0
  wait $late || status=$?
  expect_eq "$status:$(grep -cE '^[0-9]+$' "$d/late/id" 2>/dev/null)" 0:1 \
    "a wrapper started 1.5 s before etcd waits for it and runs COMMAND"
  check "... having said it waits, once: $(head -n 1 "$d/late.err")" \
    test "$(grep -c 'trying every endpoint again' "$d/late.err")" = 1

  # SIGKILL of the wrapper: nothing that COMMAND started lives on.
  "${lease[@]}" -- sh -c "echo \$\$ >$d/killed/shell; echo \$TICKMINT_WORKER_ID >$d/killed/worker
    $(service_tree "$d/killed")" 2>"$d/killed.err" &
  local wrapper=$!
  track $wrapper
  wait_until 10000 started_tree "$d/killed" || fail "the service tree did not start"
  local pids
  pids=$(tree_pids $wrapper) || fail "the tree has fewer than 4 processes: $(namespace_pids $wrapper)"
  kill -KILL $wrapper
  local killed_at
  killed_at=$(now_ms)
  # shellcheck disable=SC2086
  check "SIGKILL of the wrapper: the shell, the service and a setsid daemon all die within 1 s" \
    wait_until 1000 none_alive $pids
  echo "descendants gone $(($(now_ms) - killed_at)) ms after the SIGKILL" | tee "$WORK/tree.gone"
  # The next holder of the id, once the lease has expired, draws every id of
  # a second (59 a millisecond): had the service survived, its bursts in
  # that second would hold some of them.
  status=0
  "${lease[@]}" --wait --timeout 20s --workers "$(cat "$d/killed/worker")" \
    -- sh -c "exec '$LEASE' next -n 59000 -w \$TICKMINT_WORKER_ID >$d/killed/next" \
    2>"$d/next.err" || status=$?
  expect_eq "$status:$(line_count "$d/killed/next")" 0:59000 "the next holder of the id draws a second's ids"
  local total repeated
  total=$(cat "$d/killed/ids" "$d/killed/next" | wc -l | tr -d ' ')
  repeated=$(sort "$d/killed/ids" "$d/killed/next" | uniq -d | wc -l | tr -d ' ')
  expect_eq "$repeated" 0 "the next holder of the id repeats none of the $total ids drawn under it"
  # shellcheck disable=SC2086
  none_alive $pids || kill -KILL $pids 2>/dev/null || true

  # COMMAND that exits and leaves a daemon behind: the daemon goes before
  # the id is given back, and the wrapper passes COMMAND's status on.
  mkdir -p "$d/left"
  status=0
  "${lease[@]}" -- sh -c "echo \$TICKMINT_WORKER_ID >$d/left/worker
    setsid sh -c 'echo \$\$ >$d/left/daemon; sleep 120; exit' &
    while [ ! -s $d/left/daemon ]; do sleep 0.01; done; exit 3" 2>"$d/left.err" || status=$?
  expect_eq "$status" 3 "COMMAND exits with 3, leaving a setsid daemon: the wrapper exits with 3"
  check "... having killed the daemon" eval "! pgrep -f '$d/left/daemon' >/dev/null"
  check "... before giving the id back" free "/tree/workers/$(printf %02d "$(cat "$d/left/worker")")"

  # A terminal's hangup or Ctrl-C signals the wrapper's whole process group,
  # the subreaper with it: the subreaper passes on only what the wrapper
  # sends, so COMMAND gets each signal once.
  mkdir -p "$d/hup"
  "${lease[@]}" -- sh -c "trap 'echo HUP >>$d/hup/got' HUP; echo \$\$ >$d/hup/shell
    while :; do sleep 0.05; done" 2>"$d/hup.err" &
  wrapper=$!
  track $wrapper
  wait_until 10000 test -s "$d/hup/shell" || fail "COMMAND did not start"
  kill -HUP "$(ps -o pid= --ppid $wrapper | tr -d ' ')"
  sleep 0.3
  expect_eq "$(cat "$d/hup/got" 2>/dev/null | wc -l | tr -d ' ')" 0 \
    "SIGHUP sent to the subreaper itself does not reach COMMAND"
  kill -HUP $wrapper
  wait_until 2000 test -s "$d/hup/got" || true
  expect_eq "$(cat "$d/hup/got" 2>/dev/null | wc -l | tr -d ' ')" 1 "SIGHUP sent to the wrapper does"
  kill -TERM $wrapper
  wait $wrapper || true

  # Where no PID namespace can be had (no capabilities, user namespaces
  # refused): 115 before any claim, unless --allow-no-pid-namespace.
  local refused=(unshare --user --map-root-user sh -c
    'echo 0 >/proc/sys/user/max_user_namespaces &&
      exec setpriv --bounding-set=-all --inh-caps=-all --securebits=+noroot,+noroot_locked "$@"' sh)
  if "${refused[@]}" true 2>/dev/null; then
    mkdir -p "$d/refused"
    status=0
    "${refused[@]}" "${lease[@]}" -- touch "$d/refused/ran" 2>"$d/refused.err" || status=$?
    expect_eq "$status:$(line_count "$d/refused.err")" 115:1 \
      "no PID namespace to be had: 115, one line: $(cat "$d/refused.err")"
    check "... before any claim" eval "[ ! -e '$d/refused/ran' ] && [ -z \"\$(ctl --endpoints '$url' get --prefix /tree/workers/ --keys-only)\" ]"
    status=0
    "${refused[@]}" "${lease[@]}" --allow-no-pid-namespace -- touch "$d/refused/ran" \
      2>"$d/allowed.err" || status=$?
    expect_eq "$status" 0 "--allow-no-pid-namespace runs COMMAND without one"
    check "... saying so: $(head -n 1 "$d/allowed.err")" grep -q \
      '^tickmint lease: no PID namespace for COMMAND (--allow-no-pid-namespace)' "$d/allowed.err"
    check "... and COMMAND ran" test -e "$d/refused/ran"

    # Without a namespace the kernel no longer ends the tree with the
    # keeper: SIGKILL of the keeper leaves it to the keeper's child
    # subreaping and the wrapper's (the daemon comes to the wrapper, which
    # stops it), and to the keeper's killing every descendant, not only
    # COMMAND's process group. The pids are this namespace's own.
    mkdir -p "$d/bare"
    "${refused[@]}" "${lease[@]}" --allow-no-pid-namespace -- sh -c "echo \$\$ >$d/bare/shell
      echo \$TICKMINT_WORKER_ID >$d/bare/worker; $(service_tree "$d/bare")" 2>"$d/bare.err" &
    wrapper=$!
    track $wrapper
    wait_until 10000 started_tree "$d/bare" || fail "no namespace: the service tree did not start"
    pids="$(cat "$d/bare/shell") $(cat "$d/bare/svc") $(cat "$d/bare/daemon")"
    kill -KILL "$(child_of $wrapper)"
    status=0
    wait $wrapper || status=$?
    expect_eq "$status" 125 "no namespace, SIGKILL of the keeper: the wrapper exits 125"
    # shellcheck disable=SC2086
    check "... having stopped the shell, the service and the setsid daemon" none_alive $pids
    # shellcheck disable=SC2086
    none_alive $pids || kill -KILL $pids 2>/dev/null || true
    check "... and given the id back" free "/tree/workers/$(printf %02d "$(cat "$d/bare/worker")")"
  else
    pass "no user namespace to refuse namespaces in: the 115 case is not run"
  fi

  # SIGKILL of the process between the wrapper and COMMAND: the wrapper
  # stops the whole tree itself.
  "${lease[@]}" -- sh -c "echo \$\$ >$d/reaper/shell; echo \$TICKMINT_WORKER_ID >$d/reaper/worker
    $(service_tree "$d/reaper")" \
    2>"$d/reaper.err" &
  wrapper=$!
  track $wrapper
  wait_until 10000 started_tree "$d/reaper" || fail "the service tree did not start"
  pids=$(tree_pids $wrapper) || fail "the tree has fewer than 4 processes: $(namespace_pids $wrapper)"
  local middle
  middle=$(ps -o pid= --ppid $wrapper | tr -d ' ')
  kill -KILL "$middle"
  status=0
  wait $wrapper || status=$?
  expect_eq "$status" 125 "SIGKILL of the process that watches COMMAND: the wrapper exits 125"
  # shellcheck disable=SC2086
  check "... having stopped the shell, the service and the setsid daemon" none_alive $pids
  # shellcheck disable=SC2086
  none_alive $pids || kill -KILL $pids 2>/dev/null || true
  check "... and given the id back" free "/tree/workers/$(printf %02d "$(cat "$d/reaper/worker")")"
}

# The faults that once left a service drawing under an id handed on. Each
# run: a holder (--ttl 3 --grace 0.5s --worker-id 0) whose COMMAND is a
# shell running an id-drawing service, a second wrapper waiting for the same
# id with a service of its own; the fault; then the successor draws for
# 1.5 s. Duplicates are counted over both services' ids, and the time from
# the fault to the end of the holder's service is logged (LEASE_FAULT_RUNS
# runs each, 2 unless set).
FAULT_RUNS=${LEASE_FAULT_RUNS:-2}
# The holder's service, found by its command line.
holder_service() { pgrep -f "^$DRAWER $1/a" || true; }
service_gone() { [ -z "$(holder_service "$1")" ]; }

# The ids of the leases that etcd holds now, one a line, sorted.
lease_ids() { ctl --endpoints "$ETCD_URL" lease list | { grep -v '^found' || true; } | sort; }
# Whether etcd holds a lease that is not in file $1.
has_new_lease() { [ -n "$(lease_ids | comm -13 "$1" -)" ]; }

# fault_run FAULT RUN: one run; prints "FAULT RUN DUPLICATES IDS ENDED_MS".
fault_run() {
  local fault=$1 run=$2 d=$WORK/$CASE/faults/$1.$2
  mkdir -p "$d"
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix "/$fault/$run" --ttl 3 --grace 0.5s
    --worker-id 0)
  local service="$DRAWER $d/a; true" holder started_at
  # Each id written as it is drawn: a service that runs for a moment after
  # a thaw or a resume hides none of what it drew.
  local at_once="$DRAWER $d/a 0 1; true"
  started_at=$(now_ms)
  case $fault in
    freeze)
      # The whole tree in one freezer cgroup: the wrapper's first process
      # joins it before it runs, and every child follows.
      mkdir "$FREEZER/$fault.$run.$$"
      echo "$FREEZER/$fault.$run.$$" >"$d/cgroup"
      sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$FREEZER/$fault.$run.$$" \
        "${lease[@]}" -- sh -c "$at_once" 2>"$d/holder.err" &
      ;;
    both_stopped) "${lease[@]}" -- sh -c "$at_once" 2>"$d/holder.err" & ;;
    no_namespace_both)
      "${REFUSED[@]}" "${lease[@]}" --allow-no-pid-namespace -- sh -c "$at_once" \
        2>"$d/holder.err" &
      ;;
    stop_term)
      # No shell left (exec), SIGTERM ignored, and no lease record (a COMMAND
      # that clears its environment): only the keeper's SIGKILL ends it.
      "${lease[@]}" -- env -u TICKMINT_LEASE_FD sh -c "trap '' TERM; exec $DRAWER $d/a 0 1" \
        2>"$d/holder.err" &
      ;;
    group) setsid "${lease[@]}" -- sh -c "$service" 2>"$d/holder.err" & ;;
    timeout) timeout -s KILL 4 "${lease[@]}" -- sh -c "$service" 2>"$d/holder.err" & ;;
    log)
      # A log collector that stalled: standard error is a pipe nobody reads,
      # which COMMAND has filled.
      mkfifo "$d/log"
      exec 7<>"$d/log"
      "${lease[@]}" -- sh -c "head -c 100000 /dev/zero >&2 & $service" 2>"$d/log" &
      ;;
    clock)
      echo +0 >"$d/offset"
      env LD_PRELOAD="$FAKETIME_LIB" FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1 \
        FAKETIME_TIMESTAMP_FILE="$d/offset" ASAN_OPTIONS=verify_asan_link_order=0 \
        "${lease[@]}" -- sh -c "$DRAWER $d/a 0; true" 2>"$d/holder.err" &
      ;;
    *) "${lease[@]}" -- sh -c "$service" 2>"$d/holder.err" & ;;
  esac
  holder=$!
  track $holder
  wait_until 10000 test -s "$d/a" || fail "$fault $run: the holder's service did not start"
  # At full speed: the successor's ids take every sequence of every tick
  # from its start on, so any id the holder's service still draws repeats.
  # The fault comes once the successor waits for the id under a lease of
  # its own, whatever the load makes that take.
  lease_ids >"$d/leases.before"
  "${lease[@]}" --wait --timeout 40s -- "$DRAWER" "$d/b" 0 2>"$d/successor.err" &
  local successor=$!
  track $successor
  wait_until 20000 has_new_lease "$d/leases.before" ||
    fail "$fault $run: the successor took no lease to wait with"
  local keeper
  keeper=$(child_of $holder)
  [ "$fault" = timeout ] && keeper=$(child_of "$keeper") # timeout's child is the wrapper
  local fault_at
  case $fault in
    group) fault_at=$(now_ms) && kill -KILL -- -$holder ;;
    timeout) fault_at=$((started_at + 4000)) ;;
    stop | stop_term)
      fault_at=$(now_ms)
      kill -STOP $holder
      (sleep 8 && kill -CONT $holder 2>/dev/null) &
      ;;
    both_stopped)
      fault_at=$(now_ms)
      kill -STOP $holder "$keeper"
      (sleep 8 && kill -CONT $holder "$keeper" 2>/dev/null) &
      ;;
    freeze)
      fault_at=$(now_ms)
      echo FROZEN >"$(cat "$d/cgroup")/freezer.state"
      (sleep "$FREEZE_SECONDS" && echo THAWED >"$(cat "$d/cgroup")/freezer.state") &
      ;;
    both | no_namespace_both) fault_at=$(now_ms) && kill -KILL $holder "$keeper" ;;
    log | keeper)
      fault_at=$(now_ms)
      [ "$fault" = keeper ] && kill -STOP "$keeper"
      kill -STOP "$ETCD_PID"
      (sleep 5 && kill -CONT "$ETCD_PID") &
      ;;
    clock) echo -1.9 >"$d/offset" && sleep 0.5 && fault_at=$(now_ms) && kill -TERM $holder ;;
  esac
  local ended=never
  wait_until 15000 service_gone "$d" && ended=$(($(now_ms) - fault_at))
  # The successor takes the id and draws.
  wait_until 20000 test -s "$d/b" && sleep 1.5
  kill -CONT "$ETCD_PID" "$keeper" $holder 2>/dev/null || true
  kill -TERM $successor 2>/dev/null || true
  wait $successor 2>/dev/null || true
  # A holder that was not killed ends by itself, saying how.
  local want
  case $fault in
    stop | stop_term | log) want=123 ;;
    keeper) want=125 ;;
    clock) want=143 ;;
    *) want="" ;;
  esac
  [ -n "$want" ] && wait_until 10000 eval "! kill -0 $holder 2>/dev/null"
  # shellcheck disable=SC2046
  kill -KILL $(holder_service "$d") $holder 2>/dev/null || true
  [ "$fault" = log ] && timeout 5 cat "$d/log" >/dev/null & # lets a blocked writer go
  local status=0
  wait $holder 2>/dev/null || status=$?
  [ "$fault" = log ] && exec 7>&-
  if [ "$fault" = freeze ]; then
    echo THAWED >"$(cat "$d/cgroup")/freezer.state"
    rmdir "$(cat "$d/cgroup")" 2>/dev/null || true
  fi
  [ -z "$want" ] || expect_eq "$status" "$want" "$fault $run: the holder exits with $want"
  if [ "$fault" = stop ] || [ "$fault" = stop_term ]; then
    check "$fault $run: the wrapper, running again, says the keeper fenced: $(head -n 1 "$d/holder.err")" \
      grep -q '^tickmint lease: fencing: no renewal for [0-9]* ms; the keeper stopped COMMAND at the fencing deadline$' \
      "$d/holder.err"
  fi
  local duplicates ids
  ids=$(cat "$d/a" "$d/b" | wc -l | tr -d ' ')
  duplicates=$(sort "$d/a" "$d/b" | uniq -d | wc -l | tr -d ' ')
  check "$fault $run: the successor drew ids" test -s "$d/b"
  expect_eq "$duplicates" 0 "$fault $run: no id repeats among $ids (the service ended $ended ms after the fault)"
  echo "figures: $fault run $run: $duplicates duplicates among $ids ids; service ended $ended ms after the fault"
  if [ "$fault" = clock ]; then
    # The holder's release mark, from the writers' records: not below the
    # last tick its service issued.
    local last mark
    last=$("$LEASE" decode --json < <(sort -n "$d/a" | tail -n 1) | sed 's/.*"unix_ms":\([0-9]*\).*/\1/')
    mark=$(timeout 2 etcdctl --endpoints "$ETCD_URL" watch --rev 1 "/$fault/$run/marked-by/00" |
      grep "\"pid\":$holder[,}]" | tail -n 1 | sed 's/.*"mark":\([0-9]*\).*/\1/')
    check "$fault $run: the release mark lies at or above the service's last tick ($((mark - last)) ms)" \
      test "$mark" -ge "$last"
  fi
}

fault_case() { # fault_case BLOCK [FAULT [RUNS]]
  one_node "$1"
  local run
  for run in $(seq "${3:-$FAULT_RUNS}"); do fault_run "${2:-$CASE}" "$run"; done
}
# Wrapper and keeper killed together: kill -9 of the wrapper's process
# group, GNU timeout -s KILL, one kill -9 of both.
case_group() { fault_case 8; }
case_timeout() { fault_case 9; }
case_both() { fault_case 10; }
# The wrapper stopped for 8 s, longer than the TTL.
case_stop() { fault_case 11; }
# Standard error a pipe nobody reads, etcd stalled for 5 s.
case_log() { fault_case 12; }
# The keeper stopped, etcd stalled for 5 s.
case_keeper() { fault_case 13; }
# The clock stepped back 1.9 s with the service at full speed, SIGTERM
# 0.5 s later.
case_clock_step() { fault_case 14 clock; }
# The wrapper stopped for 8 s, COMMAND no shell but a service that ignores
# SIGTERM and has no lease record: only the keeper's SIGKILL at its
# deadline ends it.
case_stop_term() { fault_case 16; }

# The faults that nothing outside COMMAND can act on in time. Only the
# generator's own check of the lease record keeps them apart: it draws no id
# at or past the record's deadline (the keeper's kill deadline, on
# CLOCK_BOOTTIME). The holder's service writes each id as it draws it.
# The whole tree (wrapper, keeper, COMMAND) paused at once in one freezer
# cgroup for FREEZE_SECONDS, then thawed (LEASE_FREEZE_RUNS runs, 3 unless
# set). This is also what a suspend of the machine looks like here, as far
# as it can be made: every clock (CLOCK_MONOTONIC too, which a real suspend
# stops) has jumped when the tree runs again, and whichever process runs
# first acts first. That the deadlines count on CLOCK_BOOTTIME, which a
# suspend does not stop, the unit tests show on an injected clock.
FREEZER=/sys/fs/cgroup/freezer
FREEZE_SECONDS=${LEASE_FREEZE_SECONDS:-7}
case_freeze() {
  if [ ! -w "$FREEZER" ]; then
    pass "no cgroup v1 freezer to write here: the whole-tree pause is not run"
    return
  fi
  fault_case 17 freeze "${LEASE_FREEZE_RUNS:-3}"
}
# The wrapper and the keeper stopped together for 8 s, COMMAND running.
case_both_stopped() { fault_case 18; }
# No PID namespace to be had (--allow-no-pid-namespace), then kill -9 of the
# wrapper and the keeper: COMMAND's shell dies with the keeper, its service
# runs on.
REFUSED=(unshare --user --map-root-user sh -c
  'echo 0 >/proc/sys/user/max_user_namespaces &&
    exec setpriv --bounding-set=-all --inh-caps=-all --securebits=+noroot,+noroot_locked "$@"' sh)
case_no_namespace_both() {
  if ! "${REFUSED[@]}" true 2>/dev/null; then
    pass "no user namespace to refuse namespaces in: the case is not run"
    return
  fi
  fault_case 19
}

# Chaos: services on 4 worker ids and 2 more waiting, for LEASE_CHAOS_SECONDS
# (30 unless set), while faults come every 0.5 s at random: SIGKILL of a
# wrapper, of its keeper, of its process group, of wrapper and keeper
# together, of COMMAND; SIGTERM of a wrapper; SIGSTOP for 5 s of a wrapper or
# of a keeper; etcd frozen for 2 s; a wrapper's whole tree paused for 5 s
# (each runs in a freezer cgroup of its own, where there is a freezer). A
# killed or ended service is replaced. No id may repeat among all that
# every service drew.
case_chaos() {
  one_node 15
  local d=$WORK/chaos
  mkdir -p "$d/ids"
  local lease=("$LEASE" lease --endpoints "$ETCD_URL" --prefix /chaos --ttl 3 --grace 0.5s
    --workers 0-3 --wait --timeout 60s)
  local n=0 wrappers=() freezer=""
  local -A cgroup_of
  [ -w "$FREEZER" ] && freezer=$FREEZER
  start_chaos_service() {
    n=$((n + 1))
    if [ -n "$freezer" ]; then
      mkdir "$freezer/chaos.$n.$$"
      sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec setsid "$@"' sh "$freezer/chaos.$n.$$" \
        "${lease[@]}" -- sh -c "$DRAWER $d/ids/$n; true" 2>>"$d/wrappers.err" &
      cgroup_of[$!]=$freezer/chaos.$n.$$
    else
      setsid "${lease[@]}" -- sh -c "$DRAWER $d/ids/$n; true" 2>>"$d/wrappers.err" &
    fi
    wrappers+=($!)
    track $!
  }
  local i
  for i in $(seq 6); do start_chaos_service; done
  wait_until 15000 has_files "$d/ids" 4 || fail "the services did not start"
  local -A done_count stopped_until
  local until=$(($(now_ms) + ${LEASE_CHAOS_SECONDS:-30} * 1000)) frozen_until=0
  while [ "$(now_ms)" -lt "$until" ]; do
    local live=() wrapper
    for wrapper in "${wrappers[@]}"; do kill -0 "$wrapper" 2>/dev/null && live+=("$wrapper"); done
    while [ "${#live[@]}" -lt 6 ]; do start_chaos_service && live+=("$!"); done
    wrappers=("${live[@]}")
    wrapper=${wrappers[$((RANDOM % ${#wrappers[@]}))]}
    local keeper command action
    keeper=$(child_of "$wrapper")
    command=$(command_of "$wrapper")
    action=$((RANDOM % 10))
    [ "$action" = 9 ] && [ -z "$freezer" ] && action=5
    # Never the wrapper and its keeper stopped at once: that escapes the
    # fence, as the guide says.
    if [ "$action" = 6 ] || [ "$action" = 7 ]; then
      [ "$(now_ms)" -lt "${stopped_until[$wrapper]:-0}" ] && action=5
      stopped_until[$wrapper]=$(($(now_ms) + 5500))
    fi
    case $action in
      0) kill -KILL "$wrapper" ;;
      1) [ -n "$keeper" ] && kill -KILL "$keeper" ;;
      2) kill -KILL -- "-$wrapper" ;;
      3) kill -KILL "$wrapper" $keeper ;;
      4) [ -n "$command" ] && kill -KILL "$command" ;;
      5) kill -TERM "$wrapper" ;;
      6) kill -STOP "$wrapper" && (sleep 5 && kill -CONT "$wrapper") 2>/dev/null & ;;
      7) [ -n "$keeper" ] && kill -STOP "$keeper" && (sleep 5 && kill -CONT "$keeper") 2>/dev/null & ;;
      8) if [ "$(now_ms)" -gt "$frozen_until" ]; then
        kill -STOP "$ETCD_PID" && (sleep 2 && kill -CONT "$ETCD_PID") &
        frozen_until=$(($(now_ms) + 8000))
      fi ;;
      9) echo FROZEN >"${cgroup_of[$wrapper]}/freezer.state" &&
        (sleep 5 && echo THAWED >"${cgroup_of[$wrapper]}/freezer.state") & ;;
    esac
    done_count[$action]=$((${done_count[$action]:-0} + 1))
    sleep 0.5
  done
  sleep 5.5 # every stop and freeze has ended
  kill -CONT "$ETCD_PID" 2>/dev/null || true
  local group
  for group in "${cgroup_of[@]}"; do echo THAWED >"$group/freezer.state"; done
  for wrapper in "${wrappers[@]}"; do kill -TERM "$wrapper" 2>/dev/null || true; done
  wait_until 10000 eval '[ -z "$(pgrep -f "^$DRAWER $d/ids/")" ]' || true
  # shellcheck disable=SC2046
  kill -KILL $(pgrep -f "^$DRAWER $d/ids/") 2>/dev/null || true
  local total duplicates
  total=$(cat "$d/ids"/* | wc -l | tr -d ' ')
  duplicates=$(cat "$d/ids"/* | sort | uniq -d | wc -l | tr -d ' ')
  echo "figures: chaos: $n services, faults by kind (kill wrapper, keeper, group, both, COMMAND;" \
    "TERM; STOP wrapper, keeper; freeze etcd; pause a whole tree): ${done_count[0]:-0}" \
    "${done_count[1]:-0} ${done_count[2]:-0} ${done_count[3]:-0} ${done_count[4]:-0}" \
    "${done_count[5]:-0} ${done_count[6]:-0} ${done_count[7]:-0} ${done_count[8]:-0}" \
    "${done_count[9]:-0}; $total ids, $duplicates duplicates"
  for group in "${cgroup_of[@]}"; do rmdir "$group" 2>/dev/null || true; done
  check "chaos: $n services drew ids" test "$(file_count "$d/ids")" -gt 6
  expect_eq "$duplicates" 0 "chaos: no id repeats among $total"
}

# Scale: wrappers of a 10+12 fleet started together (each waits at a FIFO
# that opens for all at once) on a three-member cluster.
case_scale() {
  local d=$WORK/scale i cluster="" urls=()
  local wrappers=${LEASE_SCALE_WRAPPERS:-256}
  for i in 0 1 2; do cluster="$cluster,m$i=http://127.0.0.1:$(port 20 $((i + 5)))"; done
  cluster=${cluster#,}
  for i in 0 1 2; do
    urls+=("http://127.0.0.1:$(port 20 "$i")")
    start_etcd "$d" "m$i" "${urls[$i]}" "$(port 20 $((i + 5)))" "$cluster" >/dev/null
  done
  local all
  all=$(IFS=, && echo "${urls[*]}")
  wait_until 30000 healthy --endpoints "$all" || fail "the cluster did not start"
  ETCD_URL=${urls[0]}
  mkdir -p "$d/ids" "$d/drawn"
  mkfifo "$d/start"
  local lease=("$LEASE" lease --prefix /sc --layout 10+12 --wait --timeout 120s)
  local recorder='echo "$TICKMINT_WORKER_ID" >'"$d"'/ids/$SCALE_INDEX; exec sleep 600'
  # With a lease record for COMMAND, each service draws ids through the
  # library without calling SetWorkerId: 1000 every 5 s.
  local drawing=0
  if "$LEASE" lease --endpoints "$all" --prefix /sc-probe --quiet \
    -- sh -c 'test -n "$TICKMINT_LEASE_FD"' 2>/dev/null; then
    drawing=1
    recorder='echo "$TICKMINT_WORKER_ID" >'"$d"'/ids/$SCALE_INDEX; exec '"$DRAWER $d"'/drawn/$SCALE_INDEX 5000'
  fi
  for i in $(seq 0 $((wrappers - 1))); do
    # Each lists the members starting with a different one.
    (exec <"$d/start" && SCALE_INDEX=$i exec "${lease[@]}" \
      --endpoints "${urls[$((i % 3))]},${urls[$(((i + 1) % 3))]},${urls[$(((i + 2) % 3))]}" \
      -- sh -c "$recorder" 2>>"$d/wrappers.err") &
    track $!
    echo "$i $!" >>"$d/wrappers"
  done
  sleep 1 # every fork has reached the FIFO
  local started
  started=$(now_ms)
  exec 8>"$d/start"
  wait_until 120000 has_files "$d/ids" "$wrappers" || true
  local took=$(($(now_ms) - started))
  exec 8>&-
  echo "figures: scale: $wrappers wrappers under 10+12 started together held $(file_count "$d/ids") ids after $took ms" |
    tee "$WORK/scale.count"
  expect_eq "$(cat "$d/ids"/* | sort -un | wc -l | tr -d ' ')" "$wrappers" \
    "$wrappers wrappers started together hold $wrappers distinct ids"
  check "... all within 0-1023" test "$(cat "$d/ids"/* | sort -n | tail -n 1)" -le 1023
  check "... and wrote nothing to standard error" test ! -s "$d/wrappers.err"
  sed 's/^/    /' "$d/wrappers.err" 2>/dev/null | sort | uniq -c | head
  # Each COMMAND got the id that etcd says its wrapper holds.
  ctl --endpoints "$ETCD_URL" get --prefix /sc/workers/ >"$d/held"
  local index pid worker mismatched=0
  while read -r index pid; do
    worker=$(cat "$d/ids/$index" 2>/dev/null)
    grep -A1 -x "/sc/workers/$(printf '%02d' "${worker:-99999}")" "$d/held" | tail -n 1 |
      grep -q "\"pid\":$pid," || mismatched=$((mismatched + 1))
  done <"$d/wrappers"
  expect_eq "$mismatched" 0 "... each COMMAND's worker id is the one its wrapper holds"
  expect_eq "$(value_of /sc/layout)" 10+12 "the first claim recorded the layout under the prefix"
  if [ "$drawing" = 1 ]; then
    wait_until 30000 eval '[ -z "$(find "$d/drawn" -type f -empty)" ] && has_files "$d/drawn" '"$wrappers" ||
      true
    # Every id decoded under 10+12 carries its service's worker id.
    local drawn
    drawn=$(python3 - "$d" <<'EOF'
import os, sys
d = sys.argv[1]
seen, total, foreign = set(), 0, 0
for name in os.listdir(d + "/drawn"):
    worker = int(open(f"{d}/ids/{name}").read())
    for line in open(f"{d}/drawn/{name}"):
        value = int(line)
        total += 1
        seen.add(value)
        foreign += (value >> 12) & 1023 != worker
print(len(os.listdir(d + "/drawn")), total == len(seen), foreign, total)
EOF
)
    expect_eq "${drawn% *}" "$wrappers True 0" \
      "$wrappers services drew ${drawn##* } ids without SetWorkerId: none repeats, each carries its wrapper's worker id"
  else
    echo "note: scale: the wrapper hands COMMAND no lease record: the services only record TICKMINT_WORKER_ID"
  fi

  local status=0
  "$LEASE" lease --endpoints "$all" --prefix /sc --layout 12+10 -- touch "$d/other" \
    2>"$d/other.err" || status=$?
  expect_eq "$status:$(cat "$d/other.err")" \
    "2:tickmint lease: this wrapper's layout 12+10 differs from 10+12, the layout of the ids ('/sc/layout') under '/sc': all wrappers under one prefix use one layout" \
    "a wrapper with another layout is refused with 2 and one line naming both"
  status=0
  "$LEASE" lease --endpoints "$all" --prefix /sc -- touch "$d/other" 2>"$d/default.err" || status=$?
  expect_eq "$status:$(grep -c "layout 6+6 differs from 10+12" "$d/default.err")" "2:1" \
    "... and so is one without --layout (6+6)"
  check "... neither starts COMMAND" test ! -e "$d/other"
  expect_eq "$(value_of /sc/layout)" 10+12 "... and the layout stays"

  "$LEASE" fleet status --endpoints "$all" --prefix /sc --timeout 30s >"$d/status.txt"
  expect_eq "$(head -n 1 "$d/status.txt")" \
    "$wrappers held, 0 cooling, $((1024 - wrappers)) free of worker ids 0-1023 under /sc (layout 10+12)" \
    "fleet status counts the ids first and names the recorded layout"
  expect_eq "$(sed '1,2d;$d' "$d/status.txt" | awk '{ print $1 + 0 }' | tr '\n' ' ')" \
    "$(seq -s ' ' 0 1023) " "... then lists every id of the layout, in order"
  "$LEASE" fleet status --endpoints "$all" --prefix /sc --timeout 30s --json >"$d/status.json"
  expect_eq "$(python3 -c 'import json, sys; rows = json.load(open(sys.argv[1]))
print(len(rows), [r["worker_id"] for r in rows] == list(range(1024)),
      sum(r["state"] == "held" for r in rows))' "$d/status.json")" "1024 True $wrappers" \
    "... and --json has an object per id, in order, $wrappers of them held"
}

# LEASE_SUITE_CASES="fencing clock" runs only those; "--" between names
# runs those after it once those before it have ended.
# The faults and the chaos run come after the others, so that their load
# (services drawing at full speed) never meets the timing of the fencing
# and failover cases.
ALL_CASES="client claims fencing failover clock e2e bad tree -- group timeout both stop log keeper"
# The scale case's burst of wrappers comes last, on its own.
ALL_CASES="$ALL_CASES clock_step stop_term freeze both_stopped no_namespace_both chaos -- scale"
read -r -a CASES <<<"${LEASE_SUITE_CASES:-$ALL_CASES}"
run_cases
