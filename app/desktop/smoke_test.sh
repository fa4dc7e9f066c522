#!/usr/bin/env bash
# Smoke test of the desktop program under a virtual display: the window opens and its module
# script runs, a command round trip and events reach the page, a stored preference survives a
# restart, and a second start hands over to the first.
#   smoke_test.sh <tessarin-smoke>
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
# No GPU under a virtual display.
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
# Nor the machine's system bus, which another tree's test of the protected drive starts and
# stops: GLib ends a process whose bus goes away, and the page's processes would end with it.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus

# Inside the display: first start, second start, restart. The waits end as soon as the program
# answers; their limits are against a hang, never budgets, as a busy machine may take minutes.
cat >"$work/run.sh" <<'INNER'
set -u
program=$1 work=$2
limit=600
wait_for() {  # file, text, seconds
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1"; cat "$1" "$1.err" 2>/dev/null; return 1
}
TSN_SMOKE_MARK=kept "$program" >"$work/first" 2>"$work/first.err" &
first=$!
wait_for "$work/first" "smoke: events" $limit || exit 1
timeout $limit "$program" >"$work/second" 2>"$work/second.err"
echo "second start exit: $?" >"$work/second.status"
wait_for "$work/first" "smoke: second start" $limit || exit 1
kill -TERM $first
wait $first
echo "first exit: $?" >"$work/first.status"
TSN_SMOKE_MARK=again "$program" >"$work/third" 2>"$work/third.err" &
third=$!
wait_for "$work/third" "smoke: probe" $limit || exit 1
kill -TERM $third
wait $third
INNER
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$work/run.sh" "$program" "$work" || exit 1

fail=0
check() {  # description, file, text
  if grep -qF -- "$3" "$2"; then echo "ok: $1"; else echo "FAILED: $1"; echo "--- $2:"; cat "$2"; fail=1; fi
}
check "the window has its icon" "$work/first" "smoke: icons 32x32 128x128 256x256"
check "the module script ran" "$work/first" '"module":true'
check "a command round trip" "$work/first" '"status":{"ok":{"available":false,"oauth":[],"signed_in":false,"email":null,"name":null,"site":true}'
check "the version query" "$work/first" '"version":{"ok":"1.0.0"'
check "a plug-in command outside the list is refused" "$work/first" '"save":{"error":"plugin:dialog|save not allowed"'
check "an unknown name" "$work/first" '"unknown":{"error":"Command Account_status not found"'
check "the page cannot reach the bridge itself" "$work/first" '"direct":"undefined"'
check "nothing stored before the first start" "$work/first" '"stored":null'
expected=$(printf '{"event":"scan-found","payload":{"n":%d}},' $(seq 0 39))
check "events arrive whole and in order" "$work/first" "smoke: events [${expected}{\"event\":\"scan-progress\",\"payload\":{\"phase\":\"done\"}}]"
check "the second start hands over and exits" "$work/second.status" "second start exit: 0"
check "the first start hears it" "$work/first" "smoke: second start"
check "the second start opens no window of its own" <(grep -c "smoke: probe" "$work/second" || true) "0"
check "the first start ends cleanly" "$work/first.status" "first exit: 0"
check "the stored value survives a restart" "$work/third" '"stored":"kept"'
exit $fail
