"""The "large commands" row of the bench: how fast the daemon starts commands while many wait,
for large ones beside small ones. A daemon of its own takes them all in during its setting_wait,
so that every start happens with the whole rest still waiting."""

import json
import os
import threading
import time

import paho.mqtt.client as mqtt

HOLD_MS = 30000
TOPIC_SUB = "orvvpp/vppcmd-large/command"
TOPIC_PUB = "orvvpp/vppcmd-large/result"


def command(trace_id, number, pad_bytes):
    # The pad is a member nothing reads: large in the queues, small at the logger and in the reply.
    return json.dumps({"trace_id": trace_id, "order": [{
        "commandtype": "ReadFromEchonetDevice", "type": "read", "number": number, "loggerid": "LG01",
        "plantid": "PL01", "period": "oneshot", "pad": "p" * pad_bytes,
        "command": [{"classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001", "epc": "0xE0"}]}]})


class Results:
    def __init__(self, prefix):
        self.prefix = prefix
        self.lock = threading.Lock()
        self.at = []

    def on_message(self, client, userdata, message):
        try:
            trace_id = json.loads(message.payload).get("trace_id", "")
        except ValueError:
            return
        if trace_id.startswith(self.prefix):
            with self.lock:
                self.at.append(time.monotonic())

    def count(self):
        with self.lock:
            return len(self.at)


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: {what} did not happen within {seconds} s")
        time.sleep(0.05)


def run_row(bench, count, pad_bytes, label):
    """Starts a daemon that holds back its commands for HOLD_MS, gives it `count` commands of
    `pad_bytes` each, and returns the rate at which their results come once it serves."""
    settings = bench.daemon_settings()
    settings["hello"]["setting_wait"] = HOLD_MS
    settings["exec_param"].update({"max_waiting": count + 100, "max_waiting_bytes": 2 ** 31 - 1,
                                   "max_command_bytes": pad_bytes + 4096})
    folder = os.path.join(bench.work, label)
    os.makedirs(folder, exist_ok=True)
    settings["log"]["log_dir"] = folder
    with open(os.path.join(folder, "dez.conf"), "w") as f:
        json.dump(settings, f)
    with open(os.path.join(folder, "mqttif.conf"), "w") as f:
        json.dump({"broker_uri": f"tcp://127.0.0.1:{bench.broker_port}", "client_id": "vppcmd-large",
                   "topic_sub": TOPIC_SUB, "topic_pub": TOPIC_PUB, "qos": 1}, f)
    results = Results(label)
    client = mqtt.Client(client_id=f"bench-{label}")
    client.on_message = results.on_message
    client.connect("127.0.0.1", bench.broker_port)
    client.loop_start()
    daemon = None
    try:
        client.subscribe(TOPIC_PUB, qos=1)
        daemon = bench.start([bench.args.vppcmd, "-c", os.path.join(folder, "dez.conf"), "-m",
                              os.path.join(folder, "mqttif.conf")], label)
        log_path = os.path.join(folder, "dez.log")

        def holding():
            try:
                with open(log_path, errors="replace") as f:
                    return "=== Waiting to receive instructions from the server ===" in f.read()
            except FileNotFoundError:
                return False
        wait_for("the daemon's start", holding, 60)
        held_until = time.monotonic() + HOLD_MS / 1000
        infos = [client.publish(TOPIC_SUB, command(f"{label}-{n}", n, pad_bytes), qos=1) for n in range(count)]
        for info in infos:
            info.wait_for_publish(60)
        if time.monotonic() > held_until:
            raise SystemExit("bench: the commands took longer to send than the daemon holds them back")
        peak = 0

        def all_answered():
            nonlocal peak
            peak = max(peak, rss_kib(daemon.pid))
            return results.count() >= count
        wait_for(f"{count} results", all_answered, HOLD_MS / 1000 + 600)
        with results.lock:
            span = results.at[-1] - results.at[0]
        return {"count": count, "bytes": pad_bytes, "starts_per_s": round((count - 1) / span, 1) if span else None,
                "peak_rss_kib": peak}
    finally:
        client.loop_stop()
        client.disconnect()
        if daemon is not None:
            bench.stop(daemon)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(bench, count, pad_bytes):
    return {"small": run_row(bench, count, 0, "large-small"),
            "large": run_row(bench, count, pad_bytes, "large-large")}


def print_rows(rows):
    print(f"large commands, {rows['large']['count']} waiting at once:")
    for name in ("small", "large"):
        r = rows[name]
        print(f"  {name:>5} ({r['bytes']} pad bytes): {r['starts_per_s']} starts/s, "
              f"peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB")
