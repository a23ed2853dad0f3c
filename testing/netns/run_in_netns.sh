#!/bin/sh
# Runs a test program in a network namespace of its own, with only the loopback interface up,
# so that it may add interfaces and send to their addresses without touching the machine's
# networks. Exits 77 (CTest's "skipped") where namespaces cannot be made.
if ! unshare -n true 2>/dev/null; then
  echo "skipped: unshare -n is not permitted here (needs root or CAP_SYS_ADMIN)" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec env VELM_NETNS=1 "$@"' sh "$@"
