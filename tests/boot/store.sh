# The booted package test's store part, sourced by inside.sh with the broker up and the
# daemon serving: results that wait for a broker gone away stay through `systemctl restart` and
# arrive when it returns. The logger simulator holds two commands until the broker is gone, so
# that their results are made, and kept, while it is away; every step waits on what it needs
# (the logger's requests, the statistics file, the log), never on time.
# shellcheck shell=sh disable=SC2154  # out, conf, SUB, PUB and the helpers come from inside.sh
STORE_DIR=/var/lib/vppcmd
STATS=$STORE_DIR/vppcmd.prom
KEPT=$out/kept.txt

# sim METHOD PATH [JSON]: one request to the logger simulator's own endpoints; prints the reply.
sim() {
  python3 -c 'import sys, urllib.request
data = sys.argv[3].encode() if len(sys.argv) > 3 else None
request = urllib.request.Request("http://127.0.0.1:8082" + sys.argv[2], data=data, method=sys.argv[1])
print(urllib.request.urlopen(request, timeout=5).read().decode())' "$@"
}

# figure NAME: a figure of the statistics file, empty while it has none.
figure() { sed -n "s/^vppcmd_$1 //p" "$STATS" 2>/dev/null; }

held_at_logger() {
  [ "$(sim GET /requests | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" -ge 2 ]
}
commands_recorded() { [ "$(figure store_commands)" -ge 2 ] 2>/dev/null; }
results_kept() { [ "$(figure store_commands)" = 0 ] && [ "$(figure store_results)" -ge 2 ] 2>/dev/null; }
results_gone() { [ "$(figure store_results)" = 0 ]; }
both_kept_arrived() {
  for id in boot-kept-1 boot-kept-2; do
    grep "\"trace_id\":\"$id\"" "$KEPT" | grep -q '"status":"SUCCESS"' || return 1
  done
}
# The log's lines since the restart below ($mark lines before it).
log_since_mark() { tail -n "+$((mark + 1))" /var/local/orvlog/dez.log 2>/dev/null; }
kept_line() { log_since_mark | grep "store: [0-9]* results kept for the next start"; }
stopped_with_results_kept() { kept_line | grep -q "store: \([2-9]\|[1-9][0-9]\+\) results kept"; }

# A subscriber with a session of its own (Debian's mosquitto keeps sessions across its restart),
# so that no result is lost to a race between its reconnect and the daemon's.
keep_subscribed() {
  mosquitto_sub -h 127.0.0.1 -t "$PUB" -q 1 -c -i vppcmd-boottest-keeper >>"$KEPT" 2>>"$out/steps.log" &
  keeper=$!
}
keeper_has_probe() {
  mosquitto_pub -h 127.0.0.1 -q 1 -t "$PUB" -m '{"trace_id":"keeper-probe"}' 2>/dev/null
  grep -q keeper-probe "$KEPT" 2>/dev/null
}

step "store: the statistics file on, for the store's figures"
python3 -c "import json; d = json.load(open('$conf/dez.conf')); d['stats'].update(file='$STATS', interval=1);
json.dump(d, open('$conf/dez.conf', 'w'))" || fail "writing the statistics settings"
run "systemctl restart vppcmd"
[ "$(stat -c %a "$STORE_DIR")" = 750 ] || fail "$STORE_DIR is $(stat -c %a "$STORE_DIR")"
wait_for 30 "the store's figures in the statistics file" sh -c "grep -q '^vppcmd_store_results ' $STATS"
[ -f "$STORE_DIR/store.db" ] || fail "no $STORE_DIR/store.db"
subscribe
ask boot-store-on

keep_subscribed
wait_for 30 "the keeping subscriber's session" keeper_has_probe
sim DELETE /requests >/dev/null || fail "clearing the logger simulator's requests"
sim POST /control '{"mode": "slow", "delay": 55}' >/dev/null || fail "holding the logger simulator's replies"
for id in boot-kept-1 boot-kept-2; do
  mosquitto_pub -h 127.0.0.1 -q 1 -t "$SUB" -m "$(read_command "$id")" || fail "publishing $id"
done
wait_for 30 "both commands at the logger" held_at_logger
wait_for 30 "both commands recorded in the store" commands_recorded
step "store: two commands taken and recorded, their replies held"

run "systemctl stop mosquitto"
wait_for 30 "the lost broker in the status" sh -c 'systemctl show -p StatusText --value vppcmd | grep -q unreachable'
sim POST /control '{"mode": "normal"}' >/dev/null || fail "releasing the logger simulator's replies"
wait_for 30 "both results kept in the store" results_kept
step "store: $(figure store_results) results kept while the broker is away"

mark=$(wc -l </var/local/orvlog/dez.log)
# The start may fail while the broker is away (the unit's Restart= then starts it again until it
# is back); only the stop and what comes after the broker's return are this part's concern.
step "\$ systemctl restart vppcmd"
systemctl restart vppcmd >>"$out/steps.log" 2>&1 || step "the start failed with the broker away: $(systemctl show -p StatusText --value vppcmd)"
wait_for 30 "the stop's count of the results kept" stopped_with_results_kept
step "store: the stop said: $(kept_line | tail -n 1)"

run "systemctl start mosquitto"
wait_for 30 "mosquitto active again" systemctl is-active mosquitto
wait_for 60 "the daemon active again" systemctl is-active vppcmd
kill -0 "$keeper" 2>/dev/null || keep_subscribed
wait_for 60 "the kept results after the broker's return" both_kept_arrived
wait_for 30 "the acknowledged results gone from the store" results_gone
log_since_mark | grep -q "store: command cut off by a restart" && fail "a command answered before the restart was cut off"
step "store: both results arrived after the restart, and left the store"
kill "$keeper" 2>/dev/null
subscribe
