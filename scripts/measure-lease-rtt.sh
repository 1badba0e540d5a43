#!/usr/bin/env bash
# Measures the largest round trip to etcd that a holder of `tickmint lease`
# survives, per TTL. Not part of CI: it needs root, network namespaces and
# vde2's wirefilter, and takes about 40 s per round trip tried.
#
#   bash scripts/measure-lease-rtt.sh [LABEL=TICKMINT ...]
#
# Two network namespaces joined by a vde wirefilter: one holds a
# three-member etcd (the members talk to each other on its loopback, at full
# speed), the other the wrappers, which reach every member over the
# filtered link. For each round trip of RTTS (ms): with no delay, one holder
# per TICKMINT and per TTL of TTLS claims an id; then the delay begins at
# once, half the round trip each way, and lasts three of the longest TTL
# and 2 s more. A holder that is still running, never fenced, kept its id.
# Each line says, per holder, "kept", or when it was fenced and when it
# first reported a failed renewal, counted from the start of the delay; the
# round trip is ping's, measured under the delay.
#
# Environment: RTTS (default "100 200 300 400 500 600 800 1000 1500 2000
# 2500 3000"), TTLS as TTL:GRACE pairs (default "3:0.5s 5:0.5s 10:1s"),
# TICKMINT_RTT_WORK (a folder for the logs, kept; default a fresh one).
# Everything it makes (namespaces, switches, processes) goes on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tickmint_require_packages etcd-server vde2 iproute2 iputils-ping

if [ "$(id -u)" -ne 0 ]; then
  echo "measure-lease-rtt: needs root (network namespaces)" >&2
  exit 2
fi
[ $# -gt 0 ] || set -- "tickmint=$PWD/build/dev/tools/tickmint/tickmint"
RTTS=${RTTS:-100 200 300 400 500 600 800 1000 1500 2000 2500 3000}
TTLS=${TTLS:-3:0.5s 5:0.5s 10:1s}
WORK=${TICKMINT_RTT_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tickmint-rtt.XXXXXX")}
mkdir -p "$WORK"
NS_CLIENT=tmrtt-client.$$
NS_ETCD=tmrtt-etcd.$$
CLIENT_IP=10.203.77.2
ETCD_IP=10.203.77.1
ENDPOINTS=http://$ETCD_IP:2379,http://$ETCD_IP:2479,http://$ETCD_IP:2579
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "$WORK"/*.pid; do [ -e "$pid" ] && kill -KILL "$(cat "$pid")" 2>/dev/null; done
  wait 2>/dev/null || true
  ip netns del "$NS_CLIENT" 2>/dev/null || true
  ip netns del "$NS_ETCD" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
# Polls COMMAND... every 50 ms until it succeeds or MS milliseconds pass.
wait_until() {
  local deadline=$(($(now_ms) + $1))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# The link: a switch with a tap device in each namespace, and the
# wirefilter between the two switches (its management socket sets the
# delay). Static neighbours, so that no ARP request waits out the delay.
make_link() {
  ip netns add "$NS_CLIENT"
  ip netns add "$NS_ETCD"
  ip netns exec "$NS_CLIENT" vde_switch -s "$WORK/sw0" --tap tap0 --daemon --pidfile "$WORK/sw0.pid"
  ip netns exec "$NS_ETCD" vde_switch -s "$WORK/sw1" --tap tap1 --daemon --pidfile "$WORK/sw1.pid"
  wait_until 5000 test -S "$WORK/sw0/ctl" -a -S "$WORK/sw1/ctl"
  wirefilter -v "$WORK/sw0:$WORK/sw1" -M "$WORK/wf.mgmt" --daemon --pidfile "$WORK/wf.pid"
  wait_until 5000 test -S "$WORK/wf.mgmt"
  ip -n "$NS_CLIENT" addr add $CLIENT_IP/24 dev tap0
  ip -n "$NS_ETCD" addr add $ETCD_IP/24 dev tap1
  local ns
  for ns in "$NS_CLIENT" "$NS_ETCD"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$(ip -n "$ns" -o link show | grep -o 'tap[01]' | head -n 1)" up
  done
  ip -n "$NS_CLIENT" neigh replace $ETCD_IP dev tap0 nud permanent \
    lladdr "$(ip -n "$NS_ETCD" -o link show tap1 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)"
  ip -n "$NS_ETCD" neigh replace $CLIENT_IP dev tap1 nud permanent \
    lladdr "$(ip -n "$NS_CLIENT" -o link show tap0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)"
}

set_delay() { # set_delay MS_EACH_WAY
  python3 - "$WORK/wf.mgmt" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(2)
reply = b""
s.sendall(f"delay {sys.argv[2]}\n".encode())
while b"1000 Success" not in reply:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit("wirefilter did not take the delay")
    reply += chunk
EOF
}

start_etcd() {
  local cluster="" i
  for i in 0 1 2; do cluster="$cluster,m$i=http://127.0.0.1:$((2380 + 100 * i))"; done
  for i in 0 1 2; do
    ip netns exec "$NS_ETCD" etcd --name "m$i" --data-dir "$WORK/etcd$i" \
      --listen-client-urls "http://$ETCD_IP:$((2379 + 100 * i))" \
      --advertise-client-urls "http://$ETCD_IP:$((2379 + 100 * i))" \
      --listen-peer-urls "http://127.0.0.1:$((2380 + 100 * i))" \
      --initial-advertise-peer-urls "http://127.0.0.1:$((2380 + 100 * i))" \
      --initial-cluster "${cluster#,}" >"$WORK/etcd$i.log" 2>&1 &
    PIDS+=($!)
  done
  wait_until 20000 ip netns exec "$NS_CLIENT" \
    curl -sf "http://$ETCD_IP:2379/health" -o /dev/null || {
    echo "measure-lease-rtt: etcd did not start ($WORK/etcd0.log)" >&2
    exit 1
  }
}

# Each line of standard error with the time it came, in ms.
stamp_lines() { while IFS= read -r line; do echo "$(now_ms) $line"; done; }

# run_level RTT: one holder per tickmint and TTL, then the delay.
run_level() {
  local rtt=$1 d=$WORK/rtt$1 entry label program ttl grace longest=0 holders=()
  mkdir -p "$d"
  set_delay 0
  for entry in "${PROGRAMS[@]}"; do
    label=${entry%%=*}
    program=${entry#*=}
    for pair in $TTLS; do
      ttl=${pair%%:*}
      grace=${pair#*:}
      [ "$ttl" -gt "$longest" ] && longest=$ttl
      local name=$label.ttl$ttl
      ip netns exec "$NS_CLIENT" env TICKMINT_LEASE_QUIET=true "$program" lease \
        --endpoints "$ENDPOINTS" --prefix "/rtt/$rtt/$name" --ttl "$ttl" --grace "$grace" \
        -- sh -c "echo \$TICKMINT_WORKER_ID >$d/$name.started; exec sleep 600" \
        2> >(stamp_lines >"$d/$name.err") &
      echo $! >"$d/$name.pid"
      holders+=("$name")
    done
  done
  local name
  for name in "${holders[@]}"; do
    wait_until 20000 test -s "$d/$name.started" || echo "$name did not start at delay 0" >&2
  done
  sleep 1
  local began
  began=$(now_ms)
  set_delay $((rtt / 2))
  local measured
  measured=$(ip netns exec "$NS_CLIENT" ping -c 3 -i 0.3 -W 10 $ETCD_IP |
    sed -n 's|^rtt min/avg/max/mdev = [^/]*/\([^/]*\)/.*|\1|p')
  sleep $((3 * longest + 2 - 1))
  local line="round trip $rtt ms (ping ${measured:-?} ms):"
  for name in "${holders[@]}"; do
    local pid fenced first
    pid=$(cat "$d/$name.pid")
    fenced=$(grep -m 1 ' tickmint lease: fencing' "$d/$name.err" | cut -d' ' -f1 || true)
    first=$(grep -m 1 ' tickmint lease: renewing worker id' "$d/$name.err" | cut -d' ' -f1 || true)
    if [ -z "$fenced" ] && kill -0 "$pid" 2>/dev/null; then
      line="$line $name kept;"
    else
      line="$line $name fenced after ${fenced:+$((fenced - began))} ms (first failure reported ${first:+$((first - began))} ms);"
    fi
  done
  echo "$line"
  set_delay 0
  for name in "${holders[@]}"; do kill -TERM "$(cat "$d/$name.pid")" 2>/dev/null || true; done
  for name in "${holders[@]}"; do
    wait_until 10000 eval "! kill -0 $(cat "$d/$name.pid") 2>/dev/null" ||
      kill -KILL "$(cat "$d/$name.pid")" 2>/dev/null || true
    rm -f "$d/$name.pid"
  done
}

PROGRAMS=("$@")
make_link
start_etcd
echo "logs in $WORK; TTL:grace $TTLS; programs: ${PROGRAMS[*]}"
for rtt in $RTTS; do run_level "$rtt"; done
