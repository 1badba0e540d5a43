#!/usr/bin/env bash
# `tickmint fleet` and what the wrapper tells operators, against real etcd
# servers started on loopback (scripts/suites/lib/etcd.sh). The cases run in
# parallel, each on its own server:
#
#   status    status and status --json list free, held and cooling ids with
#             the holders' host, pid, command, start time, mark and TTL left
#   release   fleet release stops a holder's COMMAND (SIGTERM, grace,
#             SIGKILL) and returns once the id is free, never before; a
#             holder that does not answer keeps its id (121 at --timeout);
#             --worker-id waits for its one id
#   deleted   a worker key deleted by hand: the successor's 122 says what it
#             saw, and the old holder stops its COMMAND
#   logs      the log lines and --quiet; the metrics file, which promtool
#             accepts (also with a prefix of invalid UTF-8) and which says
#             when it was written
#   failing   etcd frozen past a renewal: logged once, counted, recovered
#   auth      status and release as an etcd user with access to the prefix
#   clock     a clock far from etcd's: no claim, or fencing at a renewal
#   spread    64 claimants at once: the etcd proposals they cost
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages etcd-server etcd-client libcurl4-openssl-dev nlohmann-json3-dev \
  faketime libfaketime jq curl prometheus

BUILD=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
TICKMINT=$BUILD/tools/tickmint/tickmint
if [ ! -x "$TICKMINT" ]; then
  echo "fleet: $TICKMINT is not built" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
FAKETIME_LIB=/usr/lib/$(gcc -dumpmachine)/faketime/libfaketimeMT.so.1
SUITE=fleet
. scripts/suites/lib/etcd.sh

jq_true() { jq -e "$@" >/dev/null; }
# COMMAND for the wrappers: records its worker id in a file of its own in
# directory $1, then sleeps as the same process. (COMMAND runs in a PID
# namespace of its own: the tests find its pid from outside, command_of.)
recorder() {
  echo 'echo "$TICKMINT_WORKER_ID" >"$(mktemp '"$1"'/command.XXXXXX)"; exec sleep 120'
}
# Records "ID WRAPPER" under COMMAND's pid in directory $1 for each WRAPPER.
record_holders() {
  local dir=$1 wrapper command
  shift
  for wrapper in "$@"; do
    command=$(command_of "$wrapper")
    echo "$(worker_of "$command") $wrapper" >"$dir/$command"
  done
}

case_status() {
  one_node 0
  local d=$WORK/status
  mkdir -p "$d/ids" "$d/started"
  local lease=("$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /st --ttl 5 --quiet)
  local fleet=("$TICKMINT" fleet --endpoints "$ETCD_URL" --prefix /st --workers 0-7)
  "${lease[@]}" --worker-id 5 -- sh -c "$(recorder "$d/started")" &
  track $!
  local i wrappers=($!)
  for i in 1 2; do
    # (not 0-7: one of these could take 5 before the fixed one does)
    "${lease[@]}" --workers 0-3 -- sh -c "$(recorder "$d/started")" &
    track $!
    wrappers+=($!)
  done
  wait_until 10000 has_files "$d/started" 3 || fail "the wrappers did not start"
  record_holders "$d/ids" "${wrappers[@]}"
  "${fleet[@]}" status --json >"$d/status.json"
  expect_eq "$(jq length "$d/status.json")" 8 "--json: one object per worker id of the range"
  expect_eq "$(jq -c '[.[] | .worker_id]' "$d/status.json")" "[0,1,2,3,4,5,6,7]" \
    "... in order, worker_id a number"
  expect_eq "$(jq '[.[] | select(.state == "held")] | length' "$d/status.json")" 3 "... 3 held"
  local command worker wrapper row
  for command in $(ls "$d/ids"); do
    read -r worker wrapper <"$d/ids/$command"
    row=$(jq -c ".[$worker]" "$d/status.json")
    check "held $worker: host, pid, command, times and TTL: $row" jq_true \
      --arg host "$(hostname)" --argjson pid "$wrapper" \
      '.state == "held" and .host == $host and .pid == $pid and .command == ["sh", "-c", .command[2]]
        and (.command[2] | startswith("echo"))
        and (.started | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$"))
        and (.mark | test("Z$")) and (.mark > .started)
        and (.ttl_left_ms | type == "number") and .ttl_left_ms > 0 and .ttl_left_ms <= 5000' \
      <<<"$row"
  done
  check "--worker-id 5 holds 5" jq_true '.[5].state == "held"' "$d/status.json"
  check "free ids carry no holder" \
    jq_true '[.[] | select(.state == "free") | keys] | all(. == ["state", "worker_id"])' \
    "$d/status.json"

  "${fleet[@]}" status >"$d/status.txt"
  expect_eq "$(line_count "$d/status.txt")" 11 "the table: the counts, a heading, 8 rows and the count"
  expect_eq "$(head -n 1 "$d/status.txt")" \
    "3 held, 0 cooling, 5 free of worker ids 0-7 under /st (layout 6+6)" \
    "... starting with the counts and the layout that the first claim recorded"
  expect_eq "$(tail -n 1 "$d/status.txt")" "5 of 8 worker ids free under /st (3 held, 0 cooling)" \
    "... ending with the count of free ids"
  check "... a held row names host and pid" grep -Eq "^05  held .* $(hostname) +[0-9]+ " \
    "$d/status.txt"

  # A holder that gives its id back leaves a mark about 2 s ahead: cooling.
  read -r worker wrapper <"$(grep -l '^5 ' "$d/ids"/*)"
  kill -TERM "$wrapper"
  wait_until 5000 free /st/workers/05 || true
  status_says() { "${fleet[@]}" status --json | jq -e "$1" >/dev/null; }
  check "a freshly released id is cooling" \
    status_says '.[5].state == "cooling" and (.[5].mark | test("Z$"))'
  check "... and free once its mark has passed" wait_until 4000 status_says '.[5].state == "free"'
}

case_release() {
  one_node 1
  local d=$WORK/release
  mkdir -p "$d"
  local lease=("$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /rl --ttl 4 --grace 1s)
  local release=("$TICKMINT" fleet release --endpoints "$ETCD_URL" --prefix /rl)
  # A COMMAND that ignores SIGTERM: only SIGKILL, a grace after it, ends it.
  "${lease[@]}" --worker-id 3 -- sh -c 'trap "" TERM; touch '"$d/holder.started"'
    while :; do sleep 0.1; done' 2>"$d/holder.err" &
  local holder=$!
  track $holder
  wait_until 5000 test -e "$d/holder.started" || fail "the holder did not start"
  local status=0
  "${lease[@]}" --worker-id 3 -- true 2>"$d/second.err" || status=$?
  expect_eq "$status" 120 "a second --worker-id 3 without --wait exits with 120"
  expect_eq "$(cat "$d/second.err")" \
    "tickmint lease: worker id 03 under '/rl' is held (--wait waits for it)" "... naming the id"
  "${lease[@]}" --worker-id 3 --wait --timeout 30s --quiet \
    -- sh -c "date +%s%3N >$d/waiter.started; exec sleep 120" 2>"$d/waiter.err" &
  local waiter=$!
  track $waiter

  local asked returned command
  command=$(command_of $holder)
  asked=$(now_ms)
  status=0
  "${release[@]}" 3 --timeout 20s 2>"$d/release.err" || status=$?
  returned=$(now_ms)
  expect_eq "$status" 0 "fleet release 3 returns 0 ($((returned - asked)) ms)"
  check "... only once the holder's COMMAND is gone" eval "! kill -0 $command 2>/dev/null"
  check "... which took SIGTERM, the grace and SIGKILL" test $((returned - asked)) -ge 1000
  check "... and says so: $(cat "$d/release.err")" \
    grep -Eq '^tickmint fleet: worker id 03 is free \(after [0-9]+ ms\)$' "$d/release.err"
  status=0
  wait "$holder" || status=$?
  expect_eq "$status" 137 "the holder exits with its COMMAND's status"
  check "... logging who asked: $(grep request "$d/holder.err")" grep -Eq \
    "^tickmint lease: worker id 03 released on request of host '$(hostname)' \(pid [0-9]+\); SIGTERM to COMMAND, SIGKILL in 1000 ms$" \
    "$d/holder.err"
  check "... and that it gave the id back" grep -q '^tickmint lease: gave back worker id 03$' \
    "$d/holder.err"
  check "the waiting --worker-id 3 starts after the holder's mark" \
    wait_until 6000 test -s "$d/waiter.started"
  check "... which was after the release returned" test "$(cat "$d/waiter.started")" -gt "$asked"

  # A holder that cannot answer (its wrapper stopped) keeps the id.
  local worker_pid
  kill -STOP "$waiter"
  status=0
  "${release[@]}" 3 --timeout 1s 2>"$d/timeout.err" || status=$?
  expect_eq "$status" 121 "release of a holder that does not answer exits with 121 at --timeout"
  check "... one line saying the request stands: $(cat "$d/timeout.err")" grep -q \
    "^tickmint fleet: the holder of worker id 03 (.*) did not give it back within --timeout 1000 ms; the request stands" \
    "$d/timeout.err"
  check "... and the id stays held" held /rl/workers/03
  kill -CONT "$waiter"
  check "the holder acts on the standing request once it runs again" \
    wait_until 5000 free /rl/workers/03
  check "... and the request went with its lease" free /rl/release/03
  status=0
  "${release[@]}" 3 2>"$d/free.err" || status=$?
  expect_eq "$status:$(cat "$d/free.err")" "0:tickmint fleet: worker id 03 is not held" \
    "releasing a free id says so and returns 0"
  status=0
  "${release[@]}" 64 2>/dev/null || status=$?
  expect_eq "$status" 2 "an id outside 0-63 is a usage error"
}

case_deleted() {
  one_node 2
  local d=$WORK/deleted
  mkdir -p "$d/ids"
  local lease=("$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /dl --ttl 3 --grace 0.5s --workers 0 --quiet)
  "${lease[@]}" -- sh -c "$(recorder "$d/ids")" 2>"$d/holder.err" &
  local holder=$!
  track $holder
  wait_until 5000 has_files "$d/ids" 1 || fail "the holder did not start"
  local command
  command=$(command_of $holder)
  ctl --endpoints "$ETCD_URL" del /dl/workers/00 >/dev/null
  local status=0
  # The holder renewed at most 1 s ago: its mark lies 4 s or more ahead,
  # beyond what a holder within --max-skew 0.5s could write (3.5 s).
  "${lease[@]}" --max-skew 0.5s -- touch "$d/successor" 2>"$d/successor.err" || status=$?
  expect_eq "$status" 122 "a successor of an id deleted by hand stops at the mark with 122"
  check "... saying what it saw: $(cat "$d/successor.err")" grep -Eq \
    "^tickmint lease: the mark of worker id 00 is [0-9T:.-]+Z, written by host '$(hostname)' \(pid $holder\); this clock reads [0-9T:.-]+Z, [0-9]+ ms before it, more than --max-skew 500 ms and the drift budget allow \(3500 ms\): gave the id back$" \
    "$d/successor.err"
  check "... never starting COMMAND" test ! -e "$d/successor"
  status=0
  wait "$holder" || status=$?
  expect_eq "$status" 123 "the old holder finds its key gone and exits with 123"
  check "... its COMMAND stopped" eval "! kill -0 $command 2>/dev/null"
}

case_logs() {
  one_node 3
  local d=$WORK/logs
  mkdir -p "$d/metrics"
  local lease=("$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /lg --ttl 3 --grace 0.5s --workers 4-5)
  "${lease[@]}" --metrics-file "$d/metrics/svc.prom" -- sh -c 'sleep 1.6; exit 3' \
    2>"$d/lease.err" &
  local wrapper=$!
  track $wrapper
  sleep 1.3 # past the first renewal
  check "while it runs the metrics say it holds an id" \
    grep -Eq '^tickmint_lease_holding\{prefix="/lg"\} 1$' "$d/metrics/svc.prom"
  check "... in a file that promtool accepts" promtool check metrics <"$d/metrics/svc.prom"
  local written
  written=$(sed -n 's/^tickmint_lease_last_update_timestamp_seconds{prefix="\/lg"} \([0-9]*\)\.[0-9]\{3\}$/\1/p' \
    "$d/metrics/svc.prom")
  check "... stamped with the time it was written (${written:-none}, now $(date +%s))" \
    test "${written:-0}" -ge $(($(date +%s) - 2)) -a "${written:-0}" -le "$(date +%s)"
  check "... with the time left before fencing" \
    grep -Eq '^tickmint_lease_fence_in_seconds\{prefix="/lg"\} [1-2]\.[0-9]{3}$' \
    "$d/metrics/svc.prom"
  local status=0
  wait $wrapper || status=$?
  expect_eq "$status" 3 "the wrapper exits with COMMAND's status"
  expect_eq "$(line_count "$d/lease.err")" 3 "three log lines: claim, release, exit"
  sed 's/^/    /' "$d/lease.err"
  check "... the claim names the id and the mark wait" grep -Eq \
    "^tickmint lease: claimed worker id 0[45] under '/lg' in [0-9]+ ms, 0 ms of it waiting for the previous holder's mark$" \
    "$d/lease.err"
  check "... then the release" grep -Eq '^tickmint lease: gave back worker id 0[45]$' "$d/lease.err"
  expect_eq "$(tail -n 1 "$d/lease.err")" "tickmint lease: exiting with COMMAND's status 3" \
    "... and last the exit"
  local worker
  worker=$(sed -n 's/.*claimed worker id 0\([45]\).*/\1/p' "$d/lease.err")
  check "the metrics name the worker id" \
    grep -q "^tickmint_lease_worker_id{prefix=\"/lg\"} $worker\$" "$d/metrics/svc.prom"
  check "... say it no longer holds it" \
    grep -Eq '^tickmint_lease_holding\{prefix="/lg"\} 0$' "$d/metrics/svc.prom"
  check "... count no failed renewal and no fencing" eval \
    "grep -q '^tickmint_lease_renewals_failed_total{prefix=\"/lg\"} 0$' '$d/metrics/svc.prom' &&
     grep -q '^tickmint_lease_fenced_total{prefix=\"/lg\"} 0$' '$d/metrics/svc.prom'"
  expect_eq "$(ls "$d/metrics")" "svc.prom" "... and leave no temporary file"

  "${lease[@]}" --quiet -- true 2>"$d/quiet.err"
  check "--quiet: nothing on standard error" test ! -s "$d/quiet.err"

  # A prefix is bytes to etcd; a label value must be UTF-8.
  "$TICKMINT" lease --endpoints "$ETCD_URL" --prefix $'/lg\xff\xfe' --ttl 3 --grace 0.5s --quiet \
    --metrics-file "$d/metrics/bytes.prom" -- true
  check "a prefix of invalid UTF-8: promtool accepts the metrics file" \
    promtool check metrics <"$d/metrics/bytes.prom"
}

case_failing() {
  one_node 6
  local d=$WORK/failing
  mkdir -p "$d"
  "$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /fl --ttl 8 --grace 0.5s \
    --metrics-file "$d/svc.prom" -- sh -c "touch $d/command.started; exec sleep 60" \
    2>"$d/lease.err" &
  local wrapper=$!
  track $wrapper
  wait_until 5000 test -e "$d/command.started" || fail "COMMAND did not start"
  # The renewal due 2667 ms after the claim waits for etcd until 5334 ms and
  # fails; etcd thaws at about 5.7 s, in time for a retry before fencing
  # (6.7 s).
  kill -STOP "$ETCD_PID"
  sleep 5.6
  kill -CONT "$ETCD_PID"
  check "renewals that start failing are logged with the time left before fencing" \
    wait_until 3000 grep -Eq \
    '^tickmint lease: renewing worker id [0-9]{2} failed, [0-9]+ ms left before fencing: ' \
    "$d/lease.err"
  check "... and so is the first renewal that works again" \
    wait_until 3000 grep -Eq '^tickmint lease: renewed worker id [0-9]{2} again$' "$d/lease.err"
  expect_eq "$(grep -c 'failed, ' "$d/lease.err")" 1 "... one line for the whole outage"
  check "... COMMAND still runs" kill -0 "$(command_of $wrapper)"
  check "the metrics count the failed renewals" \
    grep -Eq '^tickmint_lease_renewals_failed_total\{prefix="/fl"\} [1-9][0-9]*$' "$d/svc.prom"
  check "... and no fencing" grep -q '^tickmint_lease_fenced_total{prefix="/fl"} 0$' "$d/svc.prom"
  sed 's/^/    /' "$d/lease.err"
  kill -TERM $wrapper
  wait $wrapper || true
}

case_auth() {
  one_node 7
  local d=$WORK/auth
  mkdir -p "$d"
  local ctl=(ctl --endpoints "$ETCD_URL")
  {
    "${ctl[@]}" user add root --new-user-password=root-pw &&
      "${ctl[@]}" user grant-role root root &&
      "${ctl[@]}" user add ops --new-user-password=ops-pw &&
      "${ctl[@]}" role add ops &&
      "${ctl[@]}" role grant-permission ops --prefix=true readwrite /au/ &&
      "${ctl[@]}" user grant-role ops ops &&
      "${ctl[@]}" auth enable
  } >"$d/users.log" 2>&1 || fail "could not enable authentication"
  echo ops-pw >"$d/password"
  local as_ops=(--endpoints "$ETCD_URL" --prefix /au --user ops --password-file "$d/password")
  "$TICKMINT" lease "${as_ops[@]}" --ttl 3 --grace 0.5s --quiet --workers 2 \
    -- sh -c "touch $d/command.started; exec sleep 60" 2>"$d/lease.err" &
  local wrapper=$!
  track $wrapper
  wait_until 5000 test -e "$d/command.started" || fail "COMMAND did not start"
  local status=0
  "$TICKMINT" fleet status "${as_ops[@]}" --json >"$d/status.json" 2>"$d/status.err" || status=$?
  expect_eq "$status:$(cat "$d/status.err")" "0:" "a user with readwrite on the prefix runs status"
  check "... which reads the holder and its lease's time left" \
    jq_true '.[2].state == "held" and .[2].ttl_left_ms > 0' "$d/status.json"
  status=0
  "$TICKMINT" fleet release "${as_ops[@]}" 2 2>"$d/release.err" || status=$?
  expect_eq "$status" 0 "... and release: $(cat "$d/release.err")"
  status=0
  wait $wrapper || status=$?
  expect_eq "$status" 143 "... which the holder obeys"
  status=0
  "$TICKMINT" fleet status --endpoints "$ETCD_URL" --prefix /au >/dev/null 2>"$d/anon.err" ||
    status=$?
  expect_eq "$status" 118 "without a user etcd refuses status: $(cat "$d/anon.err")"
}

case_clock() {
  one_node 4
  local d=$WORK/clock
  mkdir -p "$d"
  local lease=("$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /ck --ttl 3 --grace 0.5s
    --quiet)
  # The sanitizer build wants the option with a preloaded library.
  local faked=(env LD_PRELOAD="$FAKETIME_LIB" FAKETIME_DONT_FAKE_MONOTONIC=1
    ASAN_OPTIONS=verify_asan_link_order=0)
  local status=0
  "${faked[@]}" FAKETIME=+10 "${lease[@]}" -- touch "$d/ahead" 2>"$d/ahead.err" || status=$?
  expect_eq "$status" 122 "a clock 10 s ahead of etcd's claims nothing: 122"
  check "... saying so: $(cat "$d/ahead.err")" grep -Eq \
    "^tickmint lease: this clock is at least [0-9]+ ms ahead of etcd's \(a reply dated .*Z came at .*Z here\), more than --max-skew 5000 ms: claimed no worker id$" \
    "$d/ahead.err"
  check "... never starting COMMAND" test ! -e "$d/ahead"
  expect_eq "$(ctl --endpoints "$ETCD_URL" get --prefix /ck/ --keys-only | grep -c .)" 0 \
    "... and writing no key"

  # A clock that steps 10 s ahead while COMMAND runs is caught at the next
  # renewal: COMMAND is stopped as fencing does, and the id given back.
  echo "+0" >"$d/offset"
  "${faked[@]}" FAKETIME_TIMESTAMP_FILE="$d/offset" FAKETIME_NO_CACHE=1 "${lease[@]}" \
    --metrics-file "$d/step.prom" -- sh -c "touch $d/command.started; exec sleep 60" 2>"$d/step.err" &
  local wrapper=$!
  track $wrapper
  wait_until 5000 test -e "$d/command.started" || fail "COMMAND did not start"
  local command
  command=$(command_of $wrapper)
  local stepped
  stepped=$(now_ms)
  echo "+10" >"$d/offset"
  status=0
  wait $wrapper || status=$?
  local stopped_after=$(($(now_ms) - stepped))
  expect_eq "$status" 122 "a clock that steps 10 s ahead fences COMMAND: 122 (${stopped_after} ms)"
  check "... within a renewal and the grace" test "$stopped_after" -le 3000
  check "... COMMAND stopped" eval "! kill -0 $command 2>/dev/null"
  check "... logged as fencing: $(head -n 1 "$d/step.err")" grep -Eq \
    "^tickmint lease: fencing: this clock is at least [0-9]+ ms ahead of etcd's .*; SIGTERM to COMMAND" \
    "$d/step.err"
  check "... counted as fencing in the metrics" \
    grep -q '^tickmint_lease_fenced_total{prefix="/ck"} 1$' "$d/step.prom"
  check "... and the id given back" eval \
    "[ -z \"\$(ctl --endpoints '$ETCD_URL' get --prefix /ck/workers/ --keys-only)\" ]"
}

case_spread() {
  one_node 5
  local d=$WORK/spread
  mkdir -p "$d/ids"
  proposals() {
    curl -s "$ETCD_URL/metrics" | awk '$1 == "etcd_server_proposals_committed_total" { print $2 }'
  }
  local before after i
  before=$(proposals)
  for i in $(seq 64); do
    "$TICKMINT" lease --endpoints "$ETCD_URL" --prefix /sp --ttl 5 --quiet \
      -- sh -c "$(recorder "$d/ids")" 2>>"$d/wrappers.err" &
    track $!
  done
  wait_until 30000 has_files "$d/ids" 64 || true
  after=$(proposals)
  expect_eq "$(cut -d' ' -f1 "$d/ids"/* | sort -u | wc -l | tr -d ' ')" 64 \
    "64 claimants at once get 64 distinct ids"
  local spent
  spent=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%d", a - b }')
  # A grant and a first mark each make 128; trying ids lowest first cost
  # about 2000 here.
  echo "64 claimants: $spent etcd proposals (128 of them grants and first marks)" |
    tee "$WORK/spread.count"
  check "... costing far fewer proposals than trying lowest first ($spent)" test "$spent" -lt 640
}

# FLEET_SUITE_CASES="status release" runs only those.
read -r -a CASES <<<"${FLEET_SUITE_CASES:-status release deleted logs failing auth clock spread}"
run_cases
