#!/usr/bin/env bash
# The demo as a user runs it, on an X display (xvfb-run): `scripts/run --demo`
# (supervisor, application process, simulated gateway and signal service) on
# a market clock moved out of this machine's hour, the risk disclaimer
# answered once with the keyboard, a signal priced from the market that
# becomes a position with its take-profit and stop-loss in one OCA group at
# the gateway; then a stop, a second `scripts/run --demo` over the services
# left running, and the same position back with the same exits and no new
# order. The demo folder is a temporary one.
#   demo_smoke.sh SOURCE_DIR PRESET
# Exit 77: skipped (no xdotool or display, or no paper port free).
set -uo pipefail
src="${1:?source dir}"
preset="${2:?preset}"
tools="$src/build/$preset/tools"
LIMIT=180   # seconds for one wait: bounds a failure only
BUDGET=600  # seconds for the whole run, well inside CTest's limit, so the
            # services it started are always stopped by its own cleanup

skip() { echo "demo_smoke: SKIPPED: $*"; exit 77; }
command -v xdotool >/dev/null || skip "xdotool is not installed (scripts/bootstrap installs it)"
command -v jq >/dev/null && command -v sqlite3 >/dev/null || skip "jq or sqlite3 is missing (scripts/bootstrap installs them)"
[ -n "${DISPLAY:-}" ] || skip "no X display (run under xvfb-run)"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
gateway_port=""
for p in 4002 7497; do port_free "$p" && { gateway_port=$p; break; }; done
[ -n "$gateway_port" ] || skip "both paper ports are taken on this machine"
demo_port=""
for n in 28765 29765 30765 31765 32765; do
  port_free "$n" && port_free $((n + 1)) && port_free $((n + 2)) && { demo_port=$n; break; }
done
[ -n "$demo_port" ] || skip "no three free ports for the simulated services"
signal_control=$((demo_port + 1))
gateway_control=$((demo_port + 2))

tmp="$(mktemp -d /tmp/morvane-demo-smoke-XXXXXX)"
export MORVANE_DEMO_DIR="$tmp/demo" MORVANE_PRESET="$preset" MORVANE_DEMO_OFF_SESSION=1
export HOME="$tmp/home" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME"
data="$MORVANE_DEMO_DIR/Morvane"
run_pid=""
started=$(date +%s)

cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null
    for _ in $(seq 1 600); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$run_pid" 2>/dev/null
  fi
  "$src/scripts/run" --demo-stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "demo_smoke: FAILED: $*"
  for f in "$tmp"/run*.log "$MORVANE_DEMO_DIR"/simgw.log "$MORVANE_DEMO_DIR"/simsignal.log; do
    [ -f "$f" ] && { echo "--- $f (last lines)"; tail -n 30 "$f"; }
  done
  for f in "$data"/logs/*; do [ -f "$f" ] && { echo "--- $f (last lines)"; tail -n 60 "$f"; }; done
  exit 1
}
step() { echo "demo_smoke: $(( $(date +%s) - started )) s: $*"; }

# Polls `check` (a function) until it succeeds, at most LIMIT seconds; the
# program must keep running meanwhile.
wait_for() {
  local what="$1" check="$2" end=$(( $(date +%s) + LIMIT ))
  [ "$end" -le $(( started + BUDGET )) ] || end=$(( started + BUDGET ))
  until "$check"; do
    [ -n "$run_pid" ] && ! kill -0 "$run_pid" 2>/dev/null && fail "the program ended while waiting for $what"
    [ "$(date +%s)" -ge "$end" ] && fail "no $what within ${LIMIT} s"
    sleep 0.5
  done
}

control() { "$tools/morvane-simsignal" --send "127.0.0.1:$1" "${@:2}" 2>/dev/null; }
gateway() { control "$gateway_control" "$@"; }

start_demo() {
  "$src/scripts/run" --demo --demo-port "$demo_port" --demo-gateway-port "$gateway_port" >"$tmp/run$1.log" 2>&1 &
  run_pid=$!
}
link_count() { control "$signal_control" status | jq '.result.connections // 0'; }
links_before=0
links_up() {
  gateway connected_clients | jq -e '.result | index(10)' >/dev/null && [ "$(link_count)" -gt "$links_before" ]
}

# --- First start: the disclaimer, answered once. Exits far from the fill
# (+50 %, -50 %), so the walking market leaves the position open meanwhile.
step "first start (demo ports $demo_port-$gateway_control, gateway port $gateway_port)"
mkdir -p "$data"
chmod 700 "$MORVANE_DEMO_DIR" "$data"
printf '{"ib_port": %d, "setup_complete": true, "tp_enabled": true, "tp_mode": "%%", "tp_value": 50,
 "sl_enabled": true, "sl_mode": "%%", "sl_value": 50}\n' "$gateway_port" >"$data/settings.json"
start_demo 1
disclaimer=""
find_disclaimer() { disclaimer="$(xdotool search --name "Risk Disclaimer" 2>/dev/null | head -n 1)"; [ -n "$disclaimer" ]; }
wait_for "risk disclaimer window" find_disclaimer
grep -q "the demo runs on a market clock" "$tmp/run1.log" || fail "the demo did not move its market clock"
# Focus starts on the text; Tab reaches the box, a space ticks it, two Tabs
# pass Decline for Accept, a space presses it.
xdotool windowfocus --sync "$disclaimer" 2>/dev/null || xdotool windowfocus "$disclaimer"
sleep 1  # the window settles its focus; the keys below are checked by the settings they write
xdotool key --delay 250 Tab space Tab Tab space
accepted() { [ -s "$data/settings.json" ] && jq -e '.disclaimer_accepted == true' "$data/settings.json" >/dev/null 2>&1; }
wait_for "accepted disclaimer in settings.json" accepted
step "disclaimer accepted"
wait_for "links to the simulated gateway and signal service" links_up
step "links up"

# --- A signal priced from the market becomes a protected position.
sent="$(control "$signal_control" signal SPXW 5800 C market)" || fail "the signal was refused: $sent"
id="$(jq -r '.result.signal_id' <<<"$sent")"
step "signal $id at $(jq -r '.result.entry_price' <<<"$sent") (ask $(jq -r '.market.ask' <<<"$sent"))"
row_state() { sqlite3 "file:$data/data/local.db?mode=ro" "SELECT state FROM trade_log WHERE signal_id = '$id'" 2>/dev/null; }
monitoring() { [ "$(row_state)" = monitoring ]; }
wait_for "trade row in monitoring (the entry filled)" monitoring
# The working exits at the gateway: "order_id oca_group order_type" lines.
exits() {
  gateway orders | jq -r '.result[] | select(.order.action == "SELL" and (.status == "Submitted" or .status == "PreSubmitted"))
    | "\(.order.order_id) \(.order.oca_group) \(.order.order_type)"' | sort
}
protected() {
  local e
  e="$(exits)"
  [ "$(wc -l <<<"$e")" = 2 ] && [ "$(awk '{print $2}' <<<"$e" | sort -u | wc -l)" = 1 ] &&
    [ -n "$(awk 'NR == 1 {print $2}' <<<"$e")" ] && grep -q " LMT$" <<<"$e" && grep -q " STP" <<<"$e"
}
wait_for "take-profit and stop-loss in one OCA group at the gateway" protected
before="$(exits)"
orders_before="$(gateway orders | jq '.result | length')"
step "protected: $(tr '\n' ';' <<<"$before") ($orders_before orders)"

# The supervisor reads the heartbeat on this machine's clock: written there too.
heartbeat_fresh() {
  local hb
  hb="$(cat "$data/data/.heartbeat" 2>/dev/null)" && [ -n "$hb" ] && [ $(( $(date +%s) - hb )) -lt 120 ] && [ $(( hb - $(date +%s) )) -lt 120 ]
}
wait_for "heartbeat on this machine's clock" heartbeat_fresh
! grep -q "FREEZE DETECTED" "$tmp/run1.log" || fail "the supervisor took the program for frozen"

# --- A stop, and a start over the services left running.
kill -TERM "$run_pid"
stopped() { ! kill -0 "$run_pid" 2>/dev/null; }
run_pid_was=$run_pid
run_pid=""
wait_for "program to end on SIGTERM" stopped
wait "$run_pid_was"; code=$?
[ "$code" = 0 ] || fail "the program ended with $code on SIGTERM"
step "stopped"
recoveries_before="$(cat "$data"/logs/* 2>/dev/null | grep -c "Trade recovery complete")"
links_before="$(link_count)"
start_demo 2
wait_for "links after the restart" links_up
grep -q "using the demo's running simulated services again" "$tmp/run2.log" || fail "the second run did not use the running services"
recovered() { [ "$(cat "$data"/logs/* 2>/dev/null | grep -c "Trade recovery complete")" -gt "$recoveries_before" ]; }
wait_for "trade recovery to finish" recovered
step "restarted, recovery done"
[ "$(row_state)" = monitoring ] || fail "after the restart the row is '$(row_state)', not monitoring"
after="$(exits)"
[ "$after" = "$before" ] || fail "the exits changed over the restart: before '$before', after '$after'"
orders_after="$(gateway orders | jq '.result | length')"
[ "$orders_after" = "$orders_before" ] || fail "the restart placed orders: $orders_before before, $orders_after after"
positions="$(gateway positions | jq '[.result[] | select(.position != 0)] | length')"
[ "$positions" = 1 ] || fail "the gateway holds $positions positions, not 1"
! grep -q "FREEZE DETECTED" "$tmp/run2.log" || fail "the supervisor took the program for frozen"
step "the same position with the same exits and no new order"
echo "demo_smoke: PASSED in $(( $(date +%s) - started )) s"
