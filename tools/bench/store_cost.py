"""The "store" row of the bench: what keeping results and commands on disk costs.

- Fresh daemons in alternating runs, store off, on with sync full and on with sync normal (each
  on a new file): commands one at a time, then the open loop near 1,000/s (every command
  answered, p99, CPU per command).
- The window in which a crash loses a command silently: libmosquitto acknowledges a QoS 1
  command before the daemon has it, and the record reaches the disk only in the main loop's next
  pass. One at a time, the driver notes when the broker's PUBACK came (the broker hands the
  command to the daemon as it acknowledges it) and a logger stand-in notes when the command's
  request came; the record is committed before the command starts, so PUBACK to request is the
  window plus one hand-off to a worker and one loopback request. Also at the default
  execute_wait_interval, with and without wake_on_message.
- An outage of the broker under load: periodic reads keep making results while the broker is
  away; the file and its -wal, sampled every 20 ms, against a small max_bytes.
"""

import bisect
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt

from large_commands import wait_for

VARIANTS = (("off", None), ("full", "full"), ("normal", "normal"))
OUTAGE_MAX_BYTES = 2 * 1024 * 1024
OUTAGE_SUB = "orvvpp/vppcmd-outage/command"
OUTAGE_PUB = "orvvpp/vppcmd-outage/result"


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    k = (len(values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return round(values[lo] + (values[hi] - values[lo]) * (k - lo), 4)


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def file_bytes(path):
    total = 0
    for name in (path, path + "-wal"):
        try:
            total += os.stat(name).st_size
        except FileNotFoundError:
            pass
    return total


def figures(path):
    """The statistics file's figures, by name without the vppcmd_ prefix; {} before the first."""
    values = {}
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r"vppcmd_(\w+) (\S+)$", line.strip())
                if m:
                    values[m.group(1)] = float(m.group(2))
    except FileNotFoundError:
        pass
    return values


class TimedLogger:
    """A logger stand-in of its own that notes when each request came."""

    def __init__(self, bench):
        self.times = os.path.join(bench.work, "store-requests.txt")
        port_file = os.path.join(bench.work, "store-logger.port")
        self.proc = bench.start([os.path.join(bench.args.tools, "bench_logger"), port_file, self.times],
                                "bench_logger_store")
        wait_for("the timed logger stand-in start", lambda: os.path.exists(port_file), 10)
        with open(port_file) as f:
            self.url = f"http://127.0.0.1:{int(f.read())}/"

    def requests(self):
        with open(self.times) as f:
            return sorted(int(line) for line in f if line.strip())


def window(drive, requests):
    """Per command one at a time: the broker's PUBACK to the logger's request, and (a bound that
    holds whatever the order of the broker's two writes) the publish call to the request."""
    after_puback, after_send = [], []
    for sent, acked, answered in zip(drive["send_ns"], drive["puback_ns"], drive["arrival_ns"]):
        if sent < 0 or answered < 0:
            continue
        k = bisect.bisect_left(requests, sent)
        if k == len(requests) or requests[k] > answered:
            continue
        after_send.append((requests[k] - sent) / 1e6)
        if acked >= 0:
            after_puback.append((requests[k] - acked) / 1e6)
    return {"count": len(after_puback), "p50_ms": percentile(after_puback, 50),
            "p99_ms": percentile(after_puback, 99), "max_ms": max(after_puback, default=None),
            "send_p99_ms": percentile(after_send, 99), "send_max_ms": max(after_send, default=None)}


def restart(bench, extra):
    if bench.daemon is not None:
        bench.stop(bench.daemon)
        if bench.daemon in bench.procs:
            bench.procs.remove(bench.daemon)
    bench.start_daemon(extra)


def store_settings(bench, name, sync, logger):
    extra = {"logger_http": {"logger_url": logger.url}}
    if sync is not None:
        path = os.path.join(bench.work, f"store-{name}.db")
        for stale in (path, path + "-wal", path + "-shm"):
            if os.path.exists(stale):
                os.remove(stale)
        extra["store"] = {"path": path, "sync": sync}
    return extra


def serial_run(bench, count, logger):
    r = bench.drive(["--serial", str(count), "--timeout", "5", "--times"])
    lat = r["latency_ms"]
    return {"received": r["received"], "sent": r["sent"], "p50_ms": percentile(lat, 50),
            "p99_ms": percentile(lat, 99), "window": window(r, logger.requests())}


def alternating(bench, rate, serial, repeat, logger):
    a = bench.args
    runs = {name: [] for name, _ in VARIANTS}
    for k in range(repeat):
        for name, sync in VARIANTS:
            print(f"bench: store {name}: {serial} one at a time, open loop {rate}/s for {a.seconds:g} s ({k + 1})",
                  file=sys.stderr)
            extra = store_settings(bench, name, sync, logger)
            restart(bench, extra)
            one = serial_run(bench, serial, logger)
            loop = bench.open_loop(rate, a.seconds, a.drain, bench.daemon)
            path = extra.get("store", {}).get("path")
            runs[name].append({"serial": one, "open_loop": loop, "store_bytes": file_bytes(path) if path else None})
    summary = {}
    for name, values in runs.items():
        summary[name] = {
            "runs": values,
            "lost": sum(v["open_loop"]["lost"] + v["serial"]["sent"] - v["serial"]["received"] for v in values),
            "cpu_ms_per_command": median(v["open_loop"]["cpu_ms_per_command"] for v in values),
            "p99_ms": median(v["open_loop"]["p99_ms"] for v in values),
            "serial_p50_ms": median(v["serial"]["p50_ms"] for v in values),
            "window_p50_ms": median(v["serial"]["window"]["p50_ms"] for v in values),
            "window_p99_ms": median(v["serial"]["window"]["p99_ms"] for v in values),
            "window_max_ms": max((v["serial"]["window"]["max_ms"] or 0 for v in values), default=None),
        }
    off = summary["off"]
    for name in ("full", "normal"):
        s = summary[name]
        for key in ("cpu_ms_per_command", "p99_ms", "serial_p50_ms"):
            s[key + "_ratio"] = round(s[key] / off[key], 3) if s[key] and off[key] else None
    return summary


def default_interval_windows(bench, count, logger):
    """The window at the default execute_wait_interval (1000 ms), where a command waits for the
    main loop's next pass before its record is written, and with wake_on_message. The start
    bound (num_concurrent_exec within an interval) is raised above `count`: it holds starts back
    after the record is written, which would stretch the measure but not the window."""
    result = {}
    unbound = {"num_concurrent_exec": count + 10}
    for name, extra in (("interval_1000", {"execute_wait_interval": 1000, "exec_param": dict(unbound)}),
                        ("interval_1000_wake", {"execute_wait_interval": 1000,
                                                "exec_param": dict(unbound, wake_on_message=True)})):
        print(f"bench: store full, {count} one at a time, {name.replace('_', ' ')}", file=sys.stderr)
        settings = store_settings(bench, name, "full", logger)
        settings.update(extra)
        restart(bench, settings)
        result[name] = serial_run(bench, count, logger)
    return result


class Keeper:
    """A subscriber with a session the broker keeps across its restart: counts the results."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.count = 0
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id="bench-outage-keeper", clean_session=False)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(OUTAGE_PUB, qos=1)
        self.client.on_subscribe = lambda c, u, mid, granted: self.subscribed.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        with self.lock:
            self.count += 1

    def received(self):
        with self.lock:
            return self.count

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def periodic_read(number):
    return json.dumps({"trace_id": f"outage-{number}", "order": [{
        "commandtype": "ReadFromEchonetDevice", "type": "read", "number": number, "loggerid": "LG01",
        "plantid": "PL01", "period": 1,
        "command": [{"classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001", "epc": "0xE0"}]}]})


def outage(bench, periodic, seconds):
    """Periodic reads (period 1 s) make `periodic` results a second; the broker goes away for
    `seconds`, then comes back. The store's file and -wal are sampled against max_bytes."""
    folder = os.path.join(bench.work, "store-outage")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    port = free_port()
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\n"
                f"persistence true\npersistence_location {folder}/\n")
        if not bench.args.stock_broker:
            f.write("set_tcp_nodelay true\n")
    store = os.path.join(folder, "store.db")
    stats = os.path.join(folder, "vppcmd.prom")
    settings = bench.daemon_settings()
    settings["store"] = {"path": store, "max_bytes": OUTAGE_MAX_BYTES}
    settings["stats"] = {"file": stats, "interval": 1}
    settings["log"]["log_dir"] = folder
    with open(os.path.join(folder, "dez.conf"), "w") as f:
        json.dump(settings, f)
    with open(os.path.join(folder, "mqttif.conf"), "w") as f:
        json.dump({"broker_uri": f"tcp://127.0.0.1:{port}", "client_id": "vppcmd-bench-outage",
                   "topic_sub": OUTAGE_SUB, "topic_pub": OUTAGE_PUB, "qos": 1,
                   # Back soon after the broker: the drain, not the back-off, is measured.
                   "reconnect_max": 2}, f)

    def start_broker():
        proc = bench.start(["/usr/sbin/mosquitto", "-c", conf], "mosquitto-outage")
        wait_for("the outage broker's start", lambda: listening(port), 10)
        return proc

    broker = start_broker()
    keeper = Keeper(port)
    daemon = None
    peak = {"bytes": 0}
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.02):
            peak["bytes"] = max(peak["bytes"], file_bytes(store))

    sampler = threading.Thread(target=sample, daemon=True)
    try:
        wait_for("the keeping subscriber's subscription", keeper.subscribed.is_set, 10)
        daemon = bench.start([bench.args.vppcmd, "-c", os.path.join(folder, "dez.conf"), "-m",
                              os.path.join(folder, "mqttif.conf")], "vppcmd-outage")
        wait_for("the outage daemon's hello", lambda: keeper.received() > 0, 60)
        print(f"bench: store outage: {periodic} periodic reads a second, broker away for {seconds:g} s",
              file=sys.stderr)
        for info in [keeper.client.publish(OUTAGE_SUB, periodic_read(n), qos=1) for n in range(1, periodic + 1)]:
            info.wait_for_publish(60)
        wait_for("the periodic reads' first rounds", lambda: keeper.received() > 2 * periodic, 60)
        sampler.start()
        bench.stop(broker)
        away = time.monotonic()
        time.sleep(seconds)  # the outage: a phase of fixed length, as the open loop's
        during = figures(stats)
        broker = start_broker()
        back, back_wall = time.monotonic(), time.time()
        connects = during.get("link_connects_total", 0)
        reconnected = None

        def drained():
            # No more kept than one round of the periodic reads makes, in a report written after
            # the return; the daemon's reconnect (its back-off) is noted on the way.
            nonlocal reconnected
            now = figures(stats)
            if reconnected is None and now.get("link_connects_total", 0) > connects:
                reconnected = time.monotonic() - back
            return os.path.getmtime(stats) > back_wall + 1 and now.get("store_results", 1e9) <= periodic
        wait_for("the kept results' delivery", drained, 120)
        drained_s = time.monotonic() - back
        sampling.set()
        sampler.join(timeout=5)
        after = figures(stats)
        keeper.client.publish(OUTAGE_SUB, json.dumps({"order": [{"commandtype": "stop", "target": "all"}]}),
                              qos=1).wait_for_publish(10)
        return {"periodic_per_s": periodic, "outage_s": round(back - away, 2), "max_bytes": OUTAGE_MAX_BYTES,
                "peak_bytes": peak["bytes"], "within": peak["bytes"] <= OUTAGE_MAX_BYTES,
                "kept_at_return": during.get("store_results"), "store_bytes_at_return": during.get("store_bytes"),
                "dropped_at_return": during.get("outbox_dropped_total"),
                "dropped": after.get("outbox_dropped_total"), "errors": after.get("store_errors_total"),
                "reconnected_s": round(reconnected, 2) if reconnected is not None else None,
                "drained_s": round(drained_s, 2)}
    finally:
        sampling.set()
        keeper.close()
        if daemon is not None:
            bench.stop(daemon)
        bench.stop(broker)


def filesystem(folder):
    """The type and device of the file system that holds the store files: sync costs what it holds."""
    try:
        out = subprocess.run(["df", "--output=fstype,source", folder], capture_output=True, text=True,
                             timeout=10).stdout.split("\n")[1].split()
        return " on ".join(out)
    except (OSError, subprocess.SubprocessError, IndexError):
        return None


def measure(bench, rate):
    a = bench.args
    if a.smoke:
        serial, repeat, defaults, periodic, seconds = 20, 1, 3, 20, 2
    elif a.quick:
        serial, repeat, defaults, periodic, seconds = 200, 1, 10, 1000, 5
    else:
        serial, repeat, defaults, periodic, seconds = 500, max(3, a.repeat), 20, 1000, 10
    started = time.monotonic()
    logger = TimedLogger(bench)
    try:
        result = {"rate": rate, "serial": serial, "filesystem": filesystem(bench.work)}
        result.update(alternating(bench, rate, serial, repeat, logger))
        result["default_interval"] = default_interval_windows(bench, defaults, logger)
        bench.stop(bench.daemon)  # the outage has a daemon of its own
        result["outage"] = outage(bench, periodic, seconds)
        result["seconds"] = round(time.monotonic() - started, 1)
        return result
    finally:
        bench.stop(logger.proc)


def print_rows(s):
    print(f"store at {s['rate']}/s on {s.get('filesystem') or 'an unknown file system'} "
          f"(median of runs; CPU and p99 on/off ratio beside):")
    print(f"  {'store':>7} {'lost':>5} {'p99 ms':>8} {'CPU ms/cmd':>10} {'ratio':>6} {'p99 ratio':>9} "
          f"{'1-at-a-time p50':>15} {'ratio':>6} | PUBACK to start p50 / p99 / max ms")
    for name, _ in VARIANTS:
        v = s[name]
        ratio = (lambda key: f"{v[key]:.2f}" if v.get(key) else "-")
        print(f"  {name:>7} {v['lost']:>5} {fmt(v['p99_ms']):>8} {fmt(v['cpu_ms_per_command'], 3):>10} "
              f"{ratio('cpu_ms_per_command_ratio'):>6} {ratio('p99_ms_ratio'):>9} {fmt(v['serial_p50_ms'], 3):>15} "
              f"{ratio('serial_p50_ms_ratio'):>6} | {fmt(v['window_p50_ms'])} / {fmt(v['window_p99_ms'])} / "
              f"{fmt(v['window_max_ms'])}")
    for name, r in s["default_interval"].items():
        w = r["window"]
        print(f"  full, {name.replace('_', ' ')}: PUBACK to start p50 / p99 / max {fmt(w['p50_ms'])} / "
              f"{fmt(w['p99_ms'])} / {fmt(w['max_ms'])} ms ({w['count']} commands)")
    o = s["outage"]
    print(f"  outage of {o['outage_s']:g} s under {o['periodic_per_s']} results/s: file + wal at most "
          f"{o['peak_bytes'] / 1048576:.2f} MiB of max_bytes {o['max_bytes'] / 1048576:.2f} MiB "
          f"({'within' if o['within'] else 'OVER'}); at the return {fmt(o['kept_at_return'], 0)} kept and "
          f"{fmt(o['dropped_at_return'], 0)} dropped; reconnected after {fmt(o['reconnected_s'])} s (1 s "
          f"reports), drained after {o['drained_s']:g} s, {fmt(o['dropped'], 0)} dropped by then")
    print(f"  (the store's runs took {s['seconds']:g} s)")


def fmt(value, digits=2):
    if value is None:
        return "-"
    return f"{value:.{digits}f}" if isinstance(value, float) else str(value)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
