#!/bin/sh
# Paths between two devices on the namespace topology, each run a path attempt of the core
# followed by a pinned QUIC connection that echoes a megabyte:
#   lan      host-keep -> host-random, host candidates offered: the shared LAN  (DirectLan)
#   punched  host-public -> host-keep, mapped addresses only: through nat-keep, which keeps
#            the port it showed the probe responder                                (DirectPunched)
#   relay    host-keep -> host-random, no candidates: the relay                   (RelayUdp)
#   blocked  host-random -> host-keep, mapped addresses only: nat-random maps each
#            destination to a new port and nat-keep lets in only answers, so no
#            check gets through and the relay carries the session                (RelayUdp)
# The probe responder listens on the service's address; the relay on 198.18.0.20 hands out one
# allocation per run. The devices swap candidates through files in a folder of this script.
#
# usage: paths.sh RESPONDER_PROGRAM RELAY_PROGRAM DEMO_PROGRAM
# Exits 0 when every run took its path and echoed, 1 otherwise, 77 where namespaces cannot be
# made.
set -eu
if [ $# -ne 3 ]; then
  echo "usage: paths.sh RESPONDER_PROGRAM RELAY_PROGRAM DEMO_PROGRAM" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELM_NS_SERVICE:-}" ]; then
  exec sh "$here/topology.sh" --lifetime 150 -- sh "$here/paths.sh" "$@"
fi
responder=$1
relay=$2
demo=$3
token=paths-test
probe="$VELM_ADDR_SERVICE:7700"

work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns exec "$VELM_NS_SERVICE" "$responder" --lifetime 120 --token "$token" "$probe" \
  >"$work/responder.out" &
pids="$pids $!"
ip netns exec "$VELM_NS_RELAY" "$relay" --lifetime 120 --address "$VELM_ADDR_RELAY" --allocate 4 \
  >"$work/relay.out" &
pids="$pids $!"

# wait_for_lines FILE PATTERN COUNT WHAT
wait_for_lines() {
  tries=0
  while [ "$(grep -c "$2" "$1" || true)" -lt "$3" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ]; then
      echo "FAIL: $4 did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
}
wait_for_lines "$work/responder.out" '^listening' 1 "the probe responder"
wait_for_lines "$work/relay.out" '^allocation' 4 "the relay"

failures=0
runs=0
# run NAME CONTROLLER_NS CONTROLLED_NS OFFER EXPECTED_KIND
run() {
  runs=$((runs + 1))
  dir="$work/$1"
  mkdir "$dir"
  allocation=$(sed -n 's/^allocation //p' "$work/relay.out" | sed -n "${runs}p")
  set -- "$@" --dir "$dir" --probe "$probe" --token "$token" --offer "$4" \
    --allocation "$allocation" --expect "$5"
  name=$1
  controller_ns=$2
  controlled_ns=$3
  shift 5
  ip netns exec "$controlled_ns" "$demo" --role controlled "$@" >"$dir/controlled.out" 2>&1 &
  controlled=$!
  if ip netns exec "$controller_ns" "$demo" --role controller "$@" >"$dir/controller.out" 2>&1
  then controller_status=0; else controller_status=$?; fi
  if wait $controlled; then controlled_status=0; else controlled_status=$?; fi
  echo "== $name"
  sed 's/^/  /' "$dir/controller.out" "$dir/controlled.out"
  if [ $controller_status -ne 0 ] || [ $controlled_status -ne 0 ]; then
    echo "FAIL: $name (controller $controller_status, controlled $controlled_status)" >&2
    failures=$((failures + 1))
  fi
}
run lan "$VELM_NS_HOST_KEEP" "$VELM_NS_HOST_RANDOM" lan DirectLan
run punched "$VELM_NS_HOST_PUBLIC" "$VELM_NS_HOST_KEEP" mapped DirectPunched
run relay "$VELM_NS_HOST_KEEP" "$VELM_NS_HOST_RANDOM" none RelayUdp
run blocked "$VELM_NS_HOST_RANDOM" "$VELM_NS_HOST_KEEP" mapped RelayUdp
[ $failures -eq 0 ]
