#!/bin/sh
# A small internet in network namespaces, for tests that need real NAT between devices.
#
# usage: topology.sh [--lifetime SECONDS] [-- COMMAND [ARGS...]]
#
#   public segment 198.18.0.0/15 (a bridge in its own namespace)
#     service      198.18.0.10 (registration) and 198.18.0.11 (second address for NAT probes)
#     relay        198.18.0.20
#     nat-keep     198.18.1.1   masquerade, source ports kept where free
#     nat-random   198.18.2.1   masquerade random, a fresh port per destination
#     host-public  198.18.3.2   no NAT
#   nat-keep   lan 10.1.0.1/24 -- host-keep   eth0 10.1.0.2/24, default route via nat-keep
#   nat-random lan 10.2.0.1/24 -- host-random eth0 10.2.0.2/24, default route via nat-random
#   host-keep  eth1 192.168.77.1/24 -- host-random eth1 192.168.77.2/24 (a shared LAN)
#
# The routers forward only what their own hosts started (and its answers), as home routers do.
# The namespace names and addresses are printed as NAME=VALUE lines and exported to COMMAND,
# which reaches a namespace with `ip netns exec "$VELM_NS_HOST_KEEP" ...`.
#
# Everything lives in a private mount and network namespace of this script, with its own
# /run, so nothing appears in the machine's namespace list and nothing outlives the script even
# when it is killed. The named namespaces carry this script's PID and are deleted, with any
# process still inside them, on exit. The script ends by itself after the lifetime (default
# 120 s), ending COMMAND if it still runs. Without COMMAND it prints the names and waits for
# the lifetime or a signal. Exits 77 (CTest's "skipped") where namespaces cannot be made or
# the tools are missing; otherwise with COMMAND's status.
set -eu

lifetime=120
if [ "${1:-}" = "--lifetime" ]; then
  [ $# -ge 2 ] || { echo "topology.sh: --lifetime needs a number of seconds" >&2; exit 2; }
  lifetime=$2
  shift 2
fi
case "$lifetime" in
  '' | *[!0-9]*) echo "topology.sh: lifetime '$lifetime' is not a number of seconds" >&2; exit 2 ;;
esac
if [ "${1:-}" = "--" ]; then shift; fi

if [ "${VELM_TOPOLOGY_PRIVATE:-}" != "1" ]; then
  for tool in ip nft unshare timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed" >&2
      exit 77
    fi
  done
  if ! unshare -m -n true 2>/dev/null; then
    echo "skipped: unshare -m -n is not permitted here (needs root or CAP_SYS_ADMIN)" >&2
    exit 77
  fi
  VELM_TOPOLOGY_PRIVATE=1 exec unshare -m -n --propagation private sh "$0" --lifetime "$lifetime" -- "$@"
fi

# From here on: a private mount namespace and an empty network namespace of our own.
mount -t tmpfs -o mode=0755 velm-topology /run
mkdir -p /run/netns

prefix="velm$$"
NS_PUBLIC="$prefix-public"
NS_SERVICE="$prefix-service"
NS_RELAY="$prefix-relay"
NS_NAT_KEEP="$prefix-nat-keep"
NS_NAT_RANDOM="$prefix-nat-random"
NS_HOST_KEEP="$prefix-host-keep"
NS_HOST_RANDOM="$prefix-host-random"
NS_HOST_PUBLIC="$prefix-host-public"
ALL_NS="$NS_PUBLIC $NS_SERVICE $NS_RELAY $NS_NAT_KEEP $NS_NAT_RANDOM $NS_HOST_KEEP $NS_HOST_RANDOM $NS_HOST_PUBLIC"
created=""

cleanup() {
  status=$?
  trap - EXIT HUP INT TERM
  for ns in $created; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

in_ns() {
  ns=$1
  shift
  ip netns exec "$ns" "$@"
}

for ns in $ALL_NS; do
  ip netns add "$ns"
  created="$created $ns"
  ip -n "$ns" link set lo up
done

ip -n "$NS_PUBLIC" link add br0 type bridge
ip -n "$NS_PUBLIC" link set br0 up

# attach NS PORT_NAME ADDRESS...: a veth from the public bridge to interface wan0/eth0 of NS.
attach() {
  ns=$1
  port=$2
  inner=$3
  shift 3
  ip -n "$NS_PUBLIC" link add "$port" type veth peer name "$inner" netns "$ns"
  ip -n "$NS_PUBLIC" link set "$port" master br0 up
  for address in "$@"; do ip -n "$ns" addr add "$address/15" dev "$inner"; done
  ip -n "$ns" link set "$inner" up
}

# pair NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a point-to-point segment (addresses with prefix).
pair() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# nat NS OPTION: forwarding with masquerade on wan0 (OPTION empty or "random") and a forward
# filter that lets in only answers to what the LAN side started.
nat() {
  in_ns "$1" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$1" nft -f - <<EOF
table ip velm_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade $2
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
}
EOF
}

attach "$NS_SERVICE" p-service eth0 198.18.0.10 198.18.0.11
attach "$NS_RELAY" p-relay eth0 198.18.0.20
attach "$NS_HOST_PUBLIC" p-hostpub eth0 198.18.3.2
attach "$NS_NAT_KEEP" p-natkeep wan0 198.18.1.1
attach "$NS_NAT_RANDOM" p-natrand wan0 198.18.2.1

pair "$NS_NAT_KEEP" lan0 10.1.0.1/24 "$NS_HOST_KEEP" eth0 10.1.0.2/24
pair "$NS_NAT_RANDOM" lan0 10.2.0.1/24 "$NS_HOST_RANDOM" eth0 10.2.0.2/24
ip -n "$NS_HOST_KEEP" route add default via 10.1.0.1
ip -n "$NS_HOST_RANDOM" route add default via 10.2.0.1
nat "$NS_NAT_KEEP" ""
nat "$NS_NAT_RANDOM" "random"

pair "$NS_HOST_KEEP" eth1 192.168.77.1/24 "$NS_HOST_RANDOM" eth1 192.168.77.2/24

export VELM_NS_PUBLIC="$NS_PUBLIC" VELM_NS_SERVICE="$NS_SERVICE" VELM_NS_RELAY="$NS_RELAY" \
  VELM_NS_NAT_KEEP="$NS_NAT_KEEP" VELM_NS_NAT_RANDOM="$NS_NAT_RANDOM" \
  VELM_NS_HOST_KEEP="$NS_HOST_KEEP" VELM_NS_HOST_RANDOM="$NS_HOST_RANDOM" \
  VELM_NS_HOST_PUBLIC="$NS_HOST_PUBLIC"
export VELM_ADDR_SERVICE=198.18.0.10 VELM_ADDR_SERVICE_PROBE=198.18.0.11 \
  VELM_ADDR_RELAY=198.18.0.20 VELM_ADDR_NAT_KEEP=198.18.1.1 VELM_ADDR_NAT_RANDOM=198.18.2.1 \
  VELM_ADDR_HOST_PUBLIC=198.18.3.2 VELM_ADDR_HOST_KEEP=10.1.0.2 VELM_ADDR_HOST_RANDOM=10.2.0.2 \
  VELM_ADDR_LAN_KEEP=192.168.77.1 VELM_ADDR_LAN_RANDOM=192.168.77.2
env | grep -E '^VELM_(NS|ADDR)_' | sort

# COMMAND (or a wait for the lifetime) runs in the background so that a signal reaches the
# traps at once; they end it by its PID.
if [ $# -eq 0 ]; then
  sleep "$lifetime" &
else
  timeout --kill-after=5 "$lifetime" "$@" &
fi
child=$!
trap 'kill -TERM $child 2>/dev/null; exit 129' HUP
trap 'kill -TERM $child 2>/dev/null; exit 130' INT
trap 'kill -TERM $child 2>/dev/null; exit 143' TERM
set +e
wait $child
status=$?
if [ $# -eq 0 ]; then status=0; fi
exit $status
