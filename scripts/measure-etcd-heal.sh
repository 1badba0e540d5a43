#!/usr/bin/env bash
# Counts the holders of `tickmint lease` fenced when one etcd member, cut
# off from the others, comes back: with etcd's default (no pre-vote) and
# with --pre-vote. Not part of CI: it needs root, network namespaces and
# nftables, and takes about 3 minutes.
#
#   bash scripts/measure-etcd-heal.sh [TICKMINT]
#
# Five network namespaces on one bridge (a namespace of its own): three etcd
# members, one for the wrappers, and the bridge's. For each mode, a fresh
# three-member cluster and HOLDERS wrappers (--ttl 3 --grace 0.5s, every
# member as an endpoint); then HEALS times: a member that is not the leader
# loses every packet (nftables, both ways) for CUT_SECONDS, longer than
# the election timeout, so that it campaigns alone; then it comes back, and
# the wrappers fenced in the 6 s after count. Fenced wrappers are started
# again (with --wait) before the next cut.
#
# Environment: HOLDERS (4), HEALS (5), CUT_SECONDS (8), MODES ("plain
# pre-vote").
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tickmint_require_packages etcd-server etcd-client nftables iproute2

if [ "$(id -u)" -ne 0 ]; then
  echo "measure-etcd-heal: needs root (network namespaces)" >&2
  exit 2
fi
LEASE=${1:-$PWD/build/dev/tools/tickmint/tickmint}
HOLDERS=${HOLDERS:-4}
HEALS=${HEALS:-5}
CUT_SECONDS=${CUT_SECONDS:-8}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tickmint-heal.XXXXXX")
TAG=tmh$$
HOSTS="m0 m1 m2 client"
NET=10.203.78
export ETCDCTL_API=3
PIDS=()

ip_of() { case $1 in m0) echo $NET.10 ;; m1) echo $NET.11 ;; m2) echo $NET.12 ;; client) echo $NET.20 ;; esac; }
ns() { echo "$TAG-$1"; }

cleanup() {
  local pid host
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for host in $HOSTS br; do ip netns del "$(ns $host)" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
wait_until() { # wait_until MS COMMAND...
  local deadline=$(($(now_ms) + $1))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

make_network() {
  local host i=0
  ip netns add "$(ns br)"
  ip -n "$(ns br)" link add br0 type bridge
  ip -n "$(ns br)" link set br0 up
  for host in $HOSTS; do
    i=$((i + 1))
    ip netns add "$(ns $host)"
    ip link add "$TAG-a$i" type veth peer name "$TAG-b$i"
    ip link set "$TAG-a$i" netns "$(ns br)"
    ip link set "$TAG-b$i" netns "$(ns $host)"
    ip -n "$(ns br)" link set "$TAG-a$i" master br0 up
    ip -n "$(ns $host)" link set "$TAG-b$i" name eth0
    ip -n "$(ns $host)" addr add "$(ip_of $host)/24" dev eth0
    ip -n "$(ns $host)" link set eth0 up
    ip -n "$(ns $host)" link set lo up
  done
}

ENDPOINTS=http://$NET.10:2379,http://$NET.11:2379,http://$NET.12:2379

start_cluster() { # start_cluster MODE (plain or pre-vote)
  local host cluster="" flags=()
  [ "$1" = pre-vote ] && flags=(--pre-vote)
  for host in m0 m1 m2; do cluster="$cluster,$host=http://$(ip_of $host):2380"; done
  for host in m0 m1 m2; do
    ip netns exec "$(ns $host)" etcd --name "$host" --data-dir "$WORK/$1/$host" \
      --listen-client-urls "http://$(ip_of $host):2379" \
      --advertise-client-urls "http://$(ip_of $host):2379" \
      --listen-peer-urls "http://$(ip_of $host):2380" \
      --initial-advertise-peer-urls "http://$(ip_of $host):2380" \
      --initial-cluster "${cluster#,}" "${flags[@]}" >"$WORK/$1.$host.log" 2>&1 &
    PIDS+=($!)
    echo $! >"$WORK/$1.$host.pid"
  done
  wait_until 30000 ctl endpoint health >/dev/null 2>&1
}
ctl() {
  ip netns exec "$(ns client)" timeout 10 etcdctl --dial-timeout 1s --command-timeout 2s \
    --endpoints "$ENDPOINTS" "$@"
}
# The name of a member that is not the leader.
follower() {
  ctl endpoint status -w json | python3 -c '
import json, sys
members = json.load(sys.stdin)
names = {"'$NET'.10": "m0", "'$NET'.11": "m1", "'$NET'.12": "m2"}
for m in members:
    if m["Status"]["leader"] != m["Status"]["header"]["member_id"]:
        print(names[m["Endpoint"].split("//")[1].split(":")[0]])
        break'
}

# Each line of standard error with the time it came, in ms.
stamp_lines() { while IFS= read -r line; do echo "$(now_ms) $line"; done; }

start_holder() { # start_holder MODE N
  local d=$WORK/$1/holders
  mkdir -p "$d"
  rm -f "$d/$2.started"
  ip netns exec "$(ns client)" env TICKMINT_LEASE_QUIET=true "$LEASE" lease \
    --endpoints "$ENDPOINTS" --prefix "/heal/$1" --ttl 3 --grace 0.5s --wait --timeout 60s \
    -- sh -c "echo \$TICKMINT_WORKER_ID >$d/$2.started; exec sleep 3600" \
    2> >(stamp_lines >>"$d/$2.err") &
  echo $! >"$d/$2.pid"
}
running() { kill -0 "$(cat "$1")" 2>/dev/null; }
all_started() { # all_started MODE
  local n
  for n in $(seq "$HOLDERS"); do
    running "$WORK/$1/holders/$n.pid" && [ -s "$WORK/$1/holders/$n.started" ] || return 1
  done
}

cut() { # cut HOST: every packet in and out is dropped, loopback apart
  ip netns exec "$(ns $1)" nft -f - <<EOF
table inet cut {
  chain in { type filter hook input priority 0; policy drop; iif lo accept; }
  chain out { type filter hook output priority 0; policy drop; oif lo accept; }
}
EOF
}
heal() { ip netns exec "$(ns $1)" nft delete table inet cut; }

run_mode() { # run_mode MODE
  local mode=$1 n heal_no member healed fenced counts=""
  start_cluster "$mode"
  for n in $(seq "$HOLDERS"); do start_holder "$mode" "$n"; done
  for heal_no in $(seq "$HEALS"); do
    wait_until 60000 all_started "$mode" || echo "$mode: not every holder runs before cut $heal_no" >&2
    sleep 2
    member=$(follower)
    cut "$member"
    sleep "$CUT_SECONDS"
    healed=$(now_ms)
    heal "$member"
    sleep 6
    fenced=0
    for n in $(seq "$HOLDERS"); do
      if awk -v from="$healed" -v to=$((healed + 6000)) \
        '/tickmint lease: fencing/ && $1 >= from && $1 <= to { found = 1 } END { exit !found }' \
        "$WORK/$mode/holders/$n.err" 2>/dev/null; then
        fenced=$((fenced + 1))
      fi
      running "$WORK/$mode/holders/$n.pid" || start_holder "$mode" "$n"
    done
    counts="$counts $fenced"
  done
  echo "$mode: holders fenced in the 6 s after each heal (of $HOLDERS):$counts"
  for n in $(seq "$HOLDERS"); do kill -TERM "$(cat "$WORK/$mode/holders/$n.pid")" 2>/dev/null || true; done
  for host in m0 m1 m2; do
    kill -KILL "$(cat "$WORK/$mode.$host.pid")" 2>/dev/null || true
    wait "$(cat "$WORK/$mode.$host.pid")" 2>/dev/null || true
  done
}

make_network
for mode in ${MODES:-plain pre-vote}; do run_mode "$mode"; done
