#!/bin/sh
# The booted package test's scenario, inside the freshly booted root: the README's install
# steps, then the service's life under systemd. Every wait is bounded; the first failure ends
# the scenario with the daemon's journal in the step log.
set -u
out=/srv/boottest-out
conf=/usr/local/etc/orvvpp
SUB=orvvpp/vppcmd-boottest/command
PUB=orvvpp/vppcmd-boottest/result
: >"$out/steps.log"

step() { echo "$(date +%T) $*" >>"$out/steps.log"; }

fail() {
  step "FAIL: $*"
  {
    systemctl status vppcmd --no-pager
    journalctl -u vppcmd --no-pager -n 40
    tail -n 40 /var/local/orvlog/dez.log
  } >>"$out/steps.log" 2>&1
  echo "FAIL: $*" >"$out/result"
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  bound=$1
  what=$2
  shift 2
  deadline=$(($(date +%s) + bound))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "$what: not within $bound s"
    sleep 0.2
  done
}

run() {
  step "\$ $*"
  sh -ec "$*" </dev/null >>"$out/steps.log" 2>&1 || fail "$* -> exit $?"
}

# The operator's edits of the examples: the root's own broker, no TLS, a short first wait.
edit_examples() {
  step "edit the examples for this root's broker"
  python3 - "$conf" "$SUB" "$PUB" <<'PY' || fail "editing the examples"
import json, sys
conf, sub, pub = sys.argv[1:]
with open(f"{conf}/mqttif.conf") as f:
    m = json.load(f)
m.update(broker_uri="tcp://127.0.0.1:1883", client_id="vppcmd-boottest", topic_sub=sub, topic_pub=pub)
for key in ("ca_file", "cert_file", "key_file"):
    m.pop(key, None)
with open(f"{conf}/mqttif.conf", "w") as f:
    json.dump(m, f)
with open(f"{conf}/dez.conf") as f:
    d = json.load(f)
d["hello"]["setting_wait"] = 1000
# The store where the example puts it, set here too so that the scenario does not rest on it.
d.setdefault("store", {})["path"] = "/var/lib/vppcmd/store.db"
with open(f"{conf}/dez.conf", "w") as f:
    json.dump(d, f)
PY
}

subscribe() {
  [ -n "${subscriber:-}" ] && kill "$subscriber" 2>/dev/null
  mosquitto_sub -h 127.0.0.1 -t "$PUB" -q 1 >>"$out/results.txt" 2>>"$out/steps.log" &
  subscriber=$!
}

# read_command ID: the README's read with trace_id ID.
read_command() {
  echo '{"trace_id": "'"$1"'", "order": [{"commandtype": "ReadFromEchonetDevice", "type": "read",
    "number": 1, "loggerid": "LG01", "plantid": "PL01", "period": "oneshot", "command": [{"classcode":
    "0x027901", "makercode": "0x000005", "serial": "PV0001", "epc": "0xE0"}]}]}'
}

# ask ID: sends the README's read with trace_id ID until its result comes (bounded).
ask() {
  id=$1
  message=$(read_command "$id")
  deadline=$(($(date +%s) + 60))
  until grep -q "\"trace_id\":\"$id\"" "$out/results.txt" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "no result for $id within 60 s"
    mosquitto_pub -h 127.0.0.1 -q 1 -t "$SUB" -m "$message" 2>/dev/null
    waited=0
    until [ $waited -ge 25 ] || grep -q "\"trace_id\":\"$id\"" "$out/results.txt" 2>/dev/null; do
      sleep 0.2
      waited=$((waited + 1))
    done
  done
  grep "\"trace_id\":\"$id\"" "$out/results.txt" | grep -q '"status":"SUCCESS"' || fail "result for $id is not a success"
  step "answered: $id"
}

main_pid() { systemctl show -p MainPID --value vppcmd; }

step "booted: $(systemctl is-system-running)"
wait_for 30 "mosquitto active" systemctl is-active mosquitto
systemd-run --quiet --unit=logger-sim /usr/bin/python3 /srv/boottest/logger_sim.py >>"$out/steps.log" 2>&1
wait_for 30 "logger simulator listening" python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8082), 1)'

# The README's install steps, as written; the package itself was made on the host. apt
# answers its own questions as an operator would, yes.
printf 'APT::Get::Assume-Yes "true";\n' >/etc/apt/apt.conf.d/90boottest
export DEBIAN_FRONTEND=noninteractive
cd /srv || fail "cd /srv"
edited=
while IFS= read -r line; do
  command=$(echo "$line" | sed 's/[[:space:]]*#.*$//')
  case "$command" in
  "" | scripts/package*) continue ;;
  *check-config*) [ -n "$edited" ] || { edit_examples; edited=1; } ;;
  esac
  run "$command"
  case "$command" in
  "apt install"*)
    # A first install neither enables nor starts the service.
    [ "$(systemctl is-enabled vppcmd)" = disabled ] || fail "enabled by the first install"
    systemctl is-active --quiet vppcmd && fail "started by the first install"
    ;;
  esac
done </srv/boottest/readme-steps.sh
[ -n "$edited" ] || fail "the README's steps hold no check-config"

systemctl is-active --quiet vppcmd || fail "not active after enable --now"
[ "$(stat -c %G:%a /var/local/orvlog)" = adm:2750 ] || fail "log folder is $(stat -c %G:%a /var/local/orvlog)"
[ "$(stat -c %G:%a /var/local/orvlog/dez.log)" = adm:640 ] || fail "log is $(stat -c %G:%a /var/local/orvlog/dez.log)"
subscribe
ask boot-start

# set_timeout MS: the settings file with http_conn.timeout set to MS (a key a reload applies).
set_timeout() {
  python3 -c "import json; p = '$conf/dez.conf'; d = json.load(open(p)); d.setdefault('http_conn', {})['timeout'] = $1
json.dump(d, open(p, 'w'))" || fail "editing dez.conf"
}
applied_lines() { grep -c "reload : settings applied -> http_conn.timeout" /var/local/orvlog/dez.log; }

pid=$(main_pid)
before=$(applied_lines)
set_timeout 45000
run "systemctl reload vppcmd"
# Read at once: systemctl returned only once the daemon had applied the change.
[ "$(applied_lines)" -eq $((before + 1)) ] || fail "systemctl reload returned before the change applied"
systemctl is-active --quiet vppcmd || fail "not active after reload"
ask boot-reload

# A refused reload (a file a start could not take either: half written) fails systemctl
# reload, with the reason, and the daemon serves on.
cp "$conf/dez.conf" "$out/dez.conf.good" || fail "keeping dez.conf"
printf '{"http_conn": {' >"$conf/dez.conf"
systemctl reload vppcmd 2>>"$out/steps.log" && fail "systemctl reload succeeded with a refused file"
systemctl show -p StatusText --value vppcmd | grep -q "; reload refused: $conf/dez.conf: " ||
  fail "no refusal in the status: $(systemctl show -p StatusText --value vppcmd)"
step "a refused reload fails systemctl reload"
cp "$out/dez.conf.good" "$conf/dez.conf" || fail "restoring dez.conf"
set_timeout 45000
run "systemctl reload vppcmd"

# logrotate's postrotate reopens the log and reloads nothing.
before=$(grep -c "reload" /var/local/orvlog/dez.log)
run "systemctl kill --kill-who=main --signal=USR2 vppcmd"
wait_for 30 "the log reopened by SIGUSR2" grep -q "(SIGUSR2) : log file /var/local/orvlog/dez.log reopened" \
  /var/local/orvlog/dez.log
[ "$(grep -c "reload" /var/local/orvlog/dez.log)" -eq "$before" ] || fail "SIGUSR2 reloaded"

run "kill -HUP $(main_pid)"
ask boot-hup
[ "$(main_pid)" = "$pid" ] || fail "the daemon was restarted by a reload or SIGHUP"

# The logrotate rule is the package's conffile.
dpkg-query -W -f='${Conffiles}' vppcmd | grep -q "^ /etc/logrotate.d/vppcmd " || fail "no logrotate conffile"

run "systemctl stop mosquitto"
wait_for 30 "the lost broker in the status" sh -c 'systemctl show -p StatusText --value vppcmd | grep -q unreachable'
run "systemctl start mosquitto"
wait_for 30 "mosquitto active again" systemctl is-active mosquitto
subscribe
ask boot-broker-back

# shellcheck source=store.sh
. /srv/boottest/store.sh

# A log_dir outside the unit's writable paths is a warning of the check.
python3 -c "import json; d = json.load(open('$conf/dez.conf')); d['log']['log_dir'] = '/srv/elsewhere';
json.dump(d, open('/root/elsewhere.conf', 'w'))" || fail "writing elsewhere.conf"
vppcmd --check-config -q -c /root/elsewhere.conf 2>"$out/check.txt" || fail "check of elsewhere.conf failed"
grep -q "log_dir.*read-only under the service unit" "$out/check.txt" || fail "no warning for log_dir: $(cat "$out/check.txt")"
step "check-config warns of /srv/elsewhere"

started=$(date +%s)
run "systemctl stop vppcmd"
took=$(($(date +%s) - started))
[ "$took" -le 15 ] || fail "systemctl stop took $took s"
[ "$(systemctl show -p Result --value vppcmd)" = success ] || fail "stop result $(systemctl show -p Result --value vppcmd)"
step "stopped in $took s"

# A start that fails says why in the journal and in the status that systemctl shows.
cp "$conf/mqttif.conf" /root/mqttif.conf.good
python3 -c "import json; m = json.load(open('$conf/mqttif.conf'));
m.update(broker_uri='ssl://127.0.0.1:8883', ca_file='$conf/missing.pem'); json.dump(m, open('$conf/mqttif.conf', 'w'))" ||
  fail "writing the TLS configuration"
systemctl start vppcmd >/dev/null 2>&1 && fail "started without its ca_file"
reason="start failed: ca_file $conf/missing.pem: No such file or directory"
wait_for 30 "the reason in the status" sh -c "systemctl show -p StatusText --value vppcmd | grep -qF '$reason'"
wait_for 30 "the reason in the journal" sh -c "journalctl -u vppcmd --no-pager | grep -qF '${reason#start failed: }'"
step "a failed start says: $reason"
systemctl stop vppcmd
systemctl reset-failed vppcmd
cp /root/mqttif.conf.good "$conf/mqttif.conf"

run "apt-get remove -y vppcmd"
run "apt install -y ./build-package/vppcmd_*.deb"
wait_for 30 "the enabled unit started again after remove and install" systemctl is-active vppcmd
ask boot-reinstalled

run "apt-get purge -y vppcmd"
dpkg -s vppcmd >/dev/null 2>&1 && fail "dpkg still knows vppcmd"
for path in /usr/sbin/vppcmd /lib/systemd/system/vppcmd.service /etc/logrotate.d/vppcmd /var/local/orvlog \
  /etc/systemd/system/multi-user.target.wants/vppcmd.service /usr/share/doc/vppcmd /var/lib/vppcmd; do
  [ -e "$path" ] && fail "$path is left after purge"
done
ls /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked 2>/dev/null |
  grep -q vppcmd && fail "deb-systemd-helper state is left after purge"
step "purge left nothing of the package"

kill "$subscriber" 2>/dev/null
echo PASS >"$out/result"
