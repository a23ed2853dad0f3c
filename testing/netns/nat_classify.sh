#!/bin/sh
# NAT classification on the namespace topology: a host behind the router that keeps source
# ports must come out EndpointIndependent, one behind "masquerade random" EndpointDependent,
# and one on the public segment None. The probe responder listens on the service's address
# and on its second probe address, as the rendezvous service offers them.
#
# usage: nat_classify.sh RESPONDER_PROGRAM CLASSIFY_PROGRAM
# Exits 0 when all three verdicts are right, 1 otherwise, 77 where namespaces cannot be made.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: nat_classify.sh RESPONDER_PROGRAM CLASSIFY_PROGRAM" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELM_NS_SERVICE:-}" ]; then
  exec sh "$here/topology.sh" --lifetime 90 -- sh "$here/nat_classify.sh" "$@"
fi
responder=$1
classify=$2
token=nat-classify-test
service="$VELM_ADDR_SERVICE:7700"
probe="$VELM_ADDR_SERVICE_PROBE:7701"

listening=$(mktemp)
ip netns exec "$VELM_NS_SERVICE" "$responder" --lifetime 60 --token "$token" "$service" "$probe" \
  >"$listening" &
responder_pid=$!
trap 'kill -TERM $responder_pid 2>/dev/null || true; wait $responder_pid 2>/dev/null || true; rm -f "$listening"' EXIT

tries=0
while [ "$(grep -c '^listening' "$listening" || true)" -lt 2 ]; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 $responder_pid 2>/dev/null; then
    echo "FAIL: the probe responder did not start" >&2
    exit 1
  fi
  sleep 0.05
done

failures=0
# check NAMESPACE EXPECTED DESCRIPTION
check() {
  if verdict=$(ip netns exec "$1" "$classify" --service "$service" --probe "$probe" --token "$token"); then
    :
  else
    verdict="(velm-nat-classify failed with status $?)"
  fi
  echo "$3: $verdict"
  if [ "$verdict" != "$2" ]; then
    echo "FAIL: $3: expected $2" >&2
    failures=$((failures + 1))
  fi
}
check "$VELM_NS_HOST_KEEP" EndpointIndependent "behind masquerade (ports kept)"
check "$VELM_NS_HOST_RANDOM" EndpointDependent "behind masquerade random"
check "$VELM_NS_HOST_PUBLIC" None "on the public segment, no NAT"
[ $failures -eq 0 ]
