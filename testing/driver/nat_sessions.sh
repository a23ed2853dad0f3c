#!/bin/sh
# Whole sessions between two velm-test-driver processes on the namespace topology
# (testing/netns/topology.sh), one run per path kind:
#   lan      host-keep -> host-random: the shared LAN answers first            (DirectLan)
#   punched  host-public -> host-keep: the address the service saw, through
#            nat-keep, which keeps ports and lets in answers                      (DirectPunched)
#   relay    host-keep -> host-random, both relay-only: nat-random maps every
#            destination anew and nat-keep lets in only answers, so the relay
#            carries the session                                                  (RelayUdp)
# Each run checks the connect result and both sides' SessionStarted (the path, one verification
# code) and SessionEnded.
#
# The test rendezvous service listens on loopback only, so in its namespace 198.18.0.10:7000
# is translated to 127.0.0.1:7000 (the service still sees every device's public address); the
# relay listens on 198.18.0.20 and trusts the service's key.
#
# usage: nat_sessions.sh SERVICE_PROGRAM RELAY_PROGRAM DRIVER_PROGRAM
# Exits 0 when every run took its path, 1 otherwise, 77 where namespaces cannot be made.
set -eu
if [ $# -ne 3 ]; then
  echo "usage: nat_sessions.sh SERVICE_PROGRAM RELAY_PROGRAM DRIVER_PROGRAM" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELM_NS_SERVICE:-}" ]; then
  exec sh "$here/../netns/topology.sh" --lifetime 150 -- sh "$here/nat_sessions.sh" "$@"
fi
service=$1
relay=$2
driver=$3
password='correct horse battery'
service_port=7000
relay_port=3478

work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*/*.out; do
    [ -f "$f" ] || continue
    echo "== ${f#"$work"/}" >&2
    sed 's/^/  /' "$f" >&2
  done
  exit 1
}

# wait_for FILE PATTERN WHAT: polls up to 20 s for a line matching PATTERN.
wait_for() {
  tries=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -le 400 ] || fail "$3"
    sleep 0.05
  done
}

# field FILE PATTERN NAME: the value of JSON field NAME on the first line matching PATTERN.
field() {
  grep -- "$2" "$1" | head -n 1 |
    sed -n "s/.*\"$3\":\"\\{0,1\\}\\([^\",}]*\\)\"\\{0,1\\}[,}].*/\\1/p"
}

# The service on loopback, reached at its public address.
ip netns exec "$VELM_NS_SERVICE" sysctl -qw net.ipv4.conf.all.route_localnet=1
ip netns exec "$VELM_NS_SERVICE" nft -f - <<EOF
table ip velm_service {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr $VELM_ADDR_SERVICE udp dport $service_port dnat to 127.0.0.1:$service_port
  }
}
EOF
ip netns exec "$VELM_NS_SERVICE" "$service" --port "$service_port" --lifetime-s 140 \
  --relay "$VELM_ADDR_RELAY:$relay_port" >"$work/service.out" 2>"$work/service.err" &
pids="$pids $!"
wait_for "$work/service.out" '^key ' "the service did not start"
key=$(sed -n 's/^key //p' "$work/service.out")

ip netns exec "$VELM_NS_RELAY" "$relay" --lifetime 140 --address "$VELM_ADDR_RELAY" \
  --port "$relay_port" --trust-key "$key" >"$work/relay.out" 2>"$work/relay.err" &
pids="$pids $!"
wait_for "$work/relay.out" '^shared ' "the relay did not start"

common="--server $VELM_ADDR_SERVICE:$service_port --server-key $key"

# run NAME CONTROLLER_NS CONTROLLED_NS EXPECTED_PATH [DRIVER OPTIONS FOR BOTH...]
run() {
  name=$1
  controller_ns=$2
  controlled_ns=$3
  expected=$4
  shift 4
  dir="$work/$name"
  mkdir "$dir"
  # shellcheck disable=SC2086
  ip netns exec "$controlled_ns" "$driver" --state "$dir/controlled" $common "$@" \
    --name controlled --permanent-password "$password" --exit-after-ended 1 \
    --lifetime-ms 40000 >"$dir/controlled.out" 2>"$dir/controlled.err" &
  controlled=$!
  wait_for "$dir/controlled.out" '"status":"Online"' "$name: the controlled driver did not come online"
  id=$(field "$dir/controlled.out" '"status":"Online"' device_id)
  # shellcheck disable=SC2086
  ip netns exec "$controller_ns" "$driver" --state "$dir/controller" $common "$@" \
    --name controller --connect "$id" --password "$password" --end-after-ms 1000 \
    --exit-when-done --lifetime-ms 40000 >"$dir/controller.out" 2>"$dir/controller.err" ||
    fail "$name: the controller exited with $?"
  wait "$controlled" || fail "$name: the controlled driver exited with $?"

  grep -q '"connect":"ok"' "$dir/controller.out" || fail "$name: no session"
  session=$(field "$dir/controller.out" '"connect":"ok"' session_id)
  sas=$(field "$dir/controller.out" '"connect":"ok"' sas)
  for side in controller controlled; do
    started="\"event\":\"SessionStarted\",\"session_id\":\"$session\""
    grep -q -- "$started" "$dir/$side.out" || fail "$name: the $side saw no start"
    path=$(field "$dir/$side.out" "$started" path)
    [ "$path" = "$expected" ] || fail "$name: the $side's path is $path, not $expected"
    [ "$(field "$dir/$side.out" "$started" sas)" = "$sas" ] ||
      fail "$name: the $side shows another verification code"
    grep -q "\"event\":\"SessionEnded\",\"session_id\":\"$session\"" "$dir/$side.out" ||
      fail "$name: the $side saw no end"
  done
  echo "$name: $expected, code $sas"
}

run lan "$VELM_NS_HOST_KEEP" "$VELM_NS_HOST_RANDOM" DirectLan
run punched "$VELM_NS_HOST_PUBLIC" "$VELM_NS_HOST_KEEP" DirectPunched
run relay "$VELM_NS_HOST_KEEP" "$VELM_NS_HOST_RANDOM" RelayUdp --relay-only
