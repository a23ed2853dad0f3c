#!/bin/sh
# Two devices as two processes: the test rendezvous service program and two velm-test-driver
# processes on 127.0.0.1 of a network namespace of their own (run_in_netns.sh).
#   1. a password session and an approval session start and end on both sides, with one
#      verification code;
#   2. five wrong passwords lock the controller out, and the right one is then refused too;
#   3. the controlled driver restarts with the same state folder: its device ID and permanent
#      password are still there, and the limiter starts empty, so the right password opens a
#      session at once.
#
# usage: two_process.sh SERVICE_PROGRAM DRIVER_PROGRAM
# Exits 0 when everything held, 1 with the failing step otherwise, 77 where namespaces cannot
# be made.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: two_process.sh SERVICE_PROGRAM DRIVER_PROGRAM" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ "${VELM_NETNS:-}" != "1" ]; then
  exec sh "$here/../netns/run_in_netns.sh" sh "$here/two_process.sh" "$@"
fi
service=$1
driver=$2
password='correct horse battery'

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
  for f in "$work"/*.out; do
    echo "== $(basename "$f")" >&2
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

# field FILE PATTERN NAME: the value of JSON field NAME (string or number) on the first line
# matching PATTERN.
field() {
  grep -- "$2" "$1" | head -n 1 |
    sed -n "s/.*\"$3\":\"\\{0,1\\}\\([^\",}]*\\)\"\\{0,1\\}[,}].*/\\1/p"
}

expect() {
  grep -q -- "$2" "$1" || fail "$3"
}

"$service" --lifetime-s 170 >"$work/service.out" 2>"$work/service.err" &
pids="$pids $!"
wait_for "$work/service.out" '^key ' "the service did not start"
server=$(sed -n 's/^server //p' "$work/service.out")
key=$(sed -n 's/^key //p' "$work/service.out")
common="--server $server --server-key $key --bind 127.0.0.1:0"

# start_controlled OUTPUT [OPTIONS...]: the controlled driver, accepting approvals.
start_controlled() {
  out=$1
  shift
  # shellcheck disable=SC2086
  "$driver" --state "$work/controlled" $common --name controlled --approve accept \
    --lifetime-ms 150000 "$@" >"$work/$out" 2>"$work/$out.err" &
  controlled=$!
  pids="$pids $controlled"
  wait_for "$work/$out" '"status":"Online"' "the controlled driver ($out) did not come online"
}

# controller OUTPUT OPTIONS...: one controller run to its end.
controller() {
  out=$1
  shift
  # shellcheck disable=SC2086
  "$driver" --state "$work/controller" $common --name controller --connect "$id" \
    --exit-when-done --lifetime-ms 60000 "$@" >"$work/$out" 2>"$work/$out.err" ||
    fail "the controller ($out) exited with $?"
  expect "$work/$out" '"driver":"stopped","reason":"done"' "the controller ($out) did not finish"
}

start_controlled controlled-1.out --permanent-password "$password"
id=$(field "$work/controlled-1.out" '"status":"Online"' device_id)

# 1. Sessions by password and by the owner's approval.
for way in password approval; do
  if [ $way = password ]; then
    controller "session-$way.out" --password "$password" --end-after-ms 300
    by_password=true
  else
    controller "session-$way.out" --end-after-ms 300
    by_password=false
  fi
  out="$work/session-$way.out"
  expect "$out" '"connect":"ok"' "the $way session did not start"
  session=$(field "$out" '"connect":"ok"' session_id)
  sas=$(field "$out" '"connect":"ok"' sas)
  echo "$sas" | grep -q '^[0-9][0-9][0-9] [0-9][0-9][0-9]$' || fail "bad verification code '$sas'"
  expect "$out" "\"by_password\":$by_password" "the $way session's record"
  expect "$out" "\"event\":\"SessionEnded\",\"session_id\":\"$session\",\"reason\":\"LocalDisconnect\"" \
    "the controller's end of the $way session"
  wait_for "$work/controlled-1.out" "\"event\":\"SessionEnded\",\"session_id\":\"$session\"" \
    "the controlled side did not see the $way session end"
  started=$(grep "\"event\":\"SessionStarted\",\"session_id\":\"$session\"" "$work/controlled-1.out")
  echo "$started" | grep -q "\"sas\":\"$sas\"" || fail "the two sides show different codes"
  echo "$started" | grep -q '"role":"Controlled"' || fail "the controlled side's role"
  expect "$work/controlled-1.out" \
    "\"event\":\"SessionEnded\",\"session_id\":\"$session\",\"reason\":\"RemoteDisconnect\"" \
    "the controlled side's end code of the $way session"
done
expect "$work/controlled-1.out" '"event":"IncomingRequest"' "no approval request was shown"
expect "$work/controlled-1.out" '"action":"answer","session_id":"[0-9a-f]*","accept":true,"delivered":true' \
  "the approval was not delivered"

# 2. Five wrong passwords, then the right one while locked out.
controller wrong.out --password w1 --password w2 --password w3 --password w4 --password w5
for n in 1 2 3 4 5; do
  expect "$work/wrong.out" \
    "\"attempt\":$n,\"case\":\"AuthFailed\",\"reason\":\"WrongPassword\",.*\"attempts_remaining\":$((5 - n))" \
    "wrong password attempt $n"
done
controller locked.out --password "$password"
expect "$work/locked.out" '"case":"AuthFailed","reason":"LockedOut"' "the lock-out was not reported"
retry=$(field "$work/locked.out" '"connect":"error"' retry_after_ms)
[ "$retry" -gt 0 ] && [ "$retry" -le 60000 ] || fail "lock-out retry time $retry ms"

# 3. The controlled driver restarts with its state folder and no password on its command line.
kill -TERM "$controlled"
wait "$controlled" || fail "the controlled driver exited with $? on SIGTERM"
expect "$work/controlled-1.out" '"driver":"stopped","reason":"signal"' "the controlled driver's stop"
start_controlled controlled-2.out
[ "$(field "$work/controlled-2.out" '"status":"Online"' device_id)" = "$id" ] ||
  fail "the device ID changed across the restart"
controller after-restart.out --password "$password" --end-after-ms 300
expect "$work/after-restart.out" '"connect":"ok"' \
  "the right password did not open a session after the restart"
expect "$work/after-restart.out" '"by_password":true' "the session after the restart"
echo "two processes: device $id kept across the restart, last code $sas, lock-out $retry ms"
