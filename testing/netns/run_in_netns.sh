#!/bin/sh
# Runs a test program in a network namespace of its own, with only the loopback interface up,
# so that it may add interfaces and send to their addresses without touching the machine's
# networks. Without root it takes a user namespace as well, where the system allows one.
# VELM_OUTER_NETNS names the namespace it started from, so a test can tell it left it.
# Listing a GoogleTest program's tests runs none of them, so that runs as it is.
# Exits 77 (CTest's "skipped") where namespaces cannot be made.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if unshare -n true 2>/dev/null; then
  namespaces=-n
elif unshare -rn true 2>/dev/null; then
  namespaces=-rn
else
  echo "skipped: no network namespace can be made here (needs root, CAP_SYS_ADMIN or user namespaces)" >&2
  exit 77
fi
outer=$(readlink /proc/self/ns/net)
exec unshare "$namespaces" env VELM_NETNS=1 VELM_OUTER_NETNS="$outer" \
  sh -c 'ip link set lo up && exec "$@"' sh "$@"
