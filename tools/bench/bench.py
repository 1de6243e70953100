#!/usr/bin/python3
"""Benchmark of vppcmd on this machine, all on loopback (run it through scripts/bench).

Starts a private mosquitto, the logger stand-in (bench_logger) and the daemon, drives the
daemon as the server would (bench_driver) and measures idle cost, latency one command at a
time and an open loop at fixed rates. The same phases run first against a null responder,
which shows what the driver and the broker manage on their own. Then CPU per command near
1000 commands/s with the statistics off and on (interval 1 s), in alternating runs, and the store's
cost, window and bound (store_cost.py), and what reads cost while thousands of periodic commands
wait (waiting_periodic.py). Prints a table, writes JSON and draws one PNG (report.py); the
/proc figures of a process come from procstat.py.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import echonet_bench
import large_commands
import modbus_bench
import store_cost
import waiting_periodic
from procstat import MemorySampler, Proc
from report import draw, print_table

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

COMMAND_TOPIC = "orvvpp/vppcmd-bench/command"
RESULT_TOPIC = "orvvpp/vppcmd-bench/result"
STATS_TOPIC = "orvvpp/vppcmd-bench/stats"

# Settings the bench gives the daemon unless --set says otherwise.
BASE_SETTINGS = {
    "execute_wait_interval": 1,
    "hello": {"ack_timeout": 500, "setting_wait": 0, "appver": "bench-none"},
    "exec_param": {"num_concurrent_exec": 16},
    "log": {"log_level": 2},
}


class Stop(Exception):
    """SIGINT or SIGTERM: everything started is stopped on the way out."""


def on_signal(signum, frame):
    raise Stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"bench: {what} did not happen within {seconds:.0f} s")


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def merge(base, extra):
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            merge(base[key], value)
        else:
            base[key] = value
    return base


def parse_assignment(text):
    """'section.key=JSON' or 'key=JSON' -> nested dict; a value that is not JSON is a string."""
    if "=" not in text:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    path, raw = text.split("=", 1)
    try:
        value = json.loads(raw)
    except ValueError:
        value = raw
    result = value
    for part in reversed(path.split(".")):
        result = {part: result}
    return result


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vppcmd-bench.")
        self.procs = []
        self.broker_port = free_port()
        self.logger_port = None
        self.daemon = None
        self.broker = None
        self.logger = None

    # --- processes ---------------------------------------------------------------

    def start(self, argv, name, **kwargs):
        out = open(os.path.join(self.work, name + ".out"), "w")
        p = subprocess.Popen(argv, stdout=kwargs.pop("stdout", out), stderr=out, **kwargs)
        self.procs.append(p)
        return p

    def stop(self, p, seconds=5):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=seconds)

    def cleanup(self):
        for p in reversed(self.procs):
            try:
                self.stop(p)
            except Exception:
                pass
        if self.args.keep:
            print(f"bench: work folder kept: {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_broker(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.broker_port} 127.0.0.1\nallow_anonymous true\n")
            # The daemon, not the broker, is measured: no queue limit for a slow subscriber.
            f.write("max_queued_messages 1000000\n")
            if not self.args.stock_broker:
                f.write("set_tcp_nodelay true\n")
        self.broker = self.start(["/usr/sbin/mosquitto", "-c", conf], "mosquitto")

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.broker_port), timeout=0.2).close()
                return True
            except OSError:
                return False

        wait_until("the broker start", listening, 10)

    def start_logger(self):
        port_file = os.path.join(self.work, "logger.port")
        self.logger = self.start([os.path.join(self.args.tools, "bench_logger"), port_file], "bench_logger")
        wait_until("the logger stand-in start", lambda: os.path.exists(port_file), 10)
        with open(port_file) as f:
            self.logger_port = int(f.read())

    def daemon_settings(self):
        group = os.path.join(self.work, "group")
        with open(group, "w") as f:
            f.write("dez_group=bench\n")
        xml = os.path.join(self.work, "SystemSetting.xml")
        shutil.copy(os.path.join(ROOT, "tools", "demo", "SystemSetting.xml"), xml)
        settings = merge(
            {
                "cmd_substrate_code": "echo BENCH-SUBSTRATE",
                "cmd_ssid_generater": "echo bench-ap",
                "mqtt": {"platform": "tarolink", "file_group": group},
                "hello": {"systemsetting_xml": xml},
                "logger_http": {"logger_url": f"http://127.0.0.1:{self.logger_port}/"},
                "log": {"log_dir": os.path.join(self.work, "log"), "log_file": "dez.log"},
            },
            json.loads(json.dumps(BASE_SETTINGS)),
        )
        for extra in self.args.set:
            merge(settings, extra)
        return settings

    def start_daemon(self, extra=None):
        settings = merge(self.daemon_settings(), extra or {})
        mqtt = {"broker_uri": f"tcp://127.0.0.1:{self.broker_port}", "client_id": "vppcmd-bench",
                "topic_sub": COMMAND_TOPIC, "topic_pub": RESULT_TOPIC, "qos": 1}
        for extra in self.args.mqtt_set:
            merge(mqtt, extra)
        with open(os.path.join(self.work, "dez.conf"), "w") as f:
            json.dump(settings, f, indent=1)
        with open(os.path.join(self.work, "mqttif.conf"), "w") as f:
            json.dump(mqtt, f)
        self.daemon = self.start([self.args.vppcmd, "-c", os.path.join(self.work, "dez.conf"),
                                  "-m", os.path.join(self.work, "mqttif.conf")], "vppcmd")
        self.wait_answering("the daemon")
        return settings

    def wait_answering(self, who):
        """Probes with single commands until one is answered (at most 60 s)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.daemon is not None and self.daemon.poll() is not None:
                raise SystemExit(f"bench: vppcmd exited with {self.daemon.returncode}; see {self.work}/vppcmd.out")
            r = self.drive(["--serial", "1", "--timeout", "2", "--drain", "0"])
            if r["received"] == 1:
                return
        raise SystemExit(f"bench: {who} did not answer within 60 s")

    def drive(self, extra):
        argv = [os.path.join(self.args.tools, "bench_driver"), "run", "--port", str(self.broker_port),
                "--cmd-topic", COMMAND_TOPIC, "--res-topic", RESULT_TOPIC] + extra
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        try:
            out, err = p.communicate(timeout=600)
        except BaseException:
            p.kill()
            p.wait()
            raise
        finally:
            self.procs.remove(p)
        if p.returncode != 0:
            raise SystemExit(f"bench: driver failed ({p.returncode}): {err.strip()}")
        return json.loads(out)

    # --- phases ------------------------------------------------------------------

    def idle(self, seconds):
        proc = Proc(self.daemon.pid)
        time.sleep(1)  # let the start settle
        ticks0 = proc.cpu_seconds()
        ns0, tasks0 = proc.run_ns()
        t0 = time.monotonic()
        with MemorySampler(proc) as mem:
            time.sleep(seconds)
        elapsed = time.monotonic() - t0
        ns1, tasks1 = proc.run_ns()
        ticks1 = proc.cpu_seconds()
        # Schedstat is exact but misses threads that ended; ticks count them coarsely.
        cpu = (ns1 - ns0) / 1e9 if tasks0 == tasks1 else ticks1 - ticks0
        m = proc.memory_kib()
        return {"seconds": round(elapsed, 2), "cpu_pct": round(100 * cpu / elapsed, 4),
                "rss_kib": m["VmRSS"], "anon_kib": m["RssAnon"], "peak_anon_kib": mem.peak_anon}

    def serial(self, count):
        r = self.drive(["--serial", str(count), "--timeout", "5"])
        lat = sorted(r["latency_ms"])
        return {"sent": r["sent"], "received": r["received"], "lost": r["sent"] - r["received"],
                "p50_ms": percentile(lat, 50), "p90_ms": percentile(lat, 90), "p99_ms": percentile(lat, 99),
                "max_ms": lat[-1] if lat else None, "latency_ms": r["latency_ms"]}

    def open_loop(self, rate, seconds, drain, target):
        watched = {"daemon": target, "broker": self.broker, "logger": self.logger}
        procs = {k: Proc(p.pid) for k, p in watched.items() if p is not None}
        load = os.getloadavg()[0]
        perf = None
        if self.args.perf == rate and target is self.daemon:
            os.makedirs(self.args.out, exist_ok=True)
            path = os.path.join(self.args.out, f"perf-{self.args.label}-{rate}.data")
            perf = self.start(["perf", "record", "--call-graph", self.args.perf_call_graph, "-o", path,
                               "-p", str(target.pid)], "perf")
            time.sleep(1)
        cpu0 = {k: p.cpu_seconds() for k, p in procs.items()}
        switches0 = procs["daemon"].switches()
        t0 = time.monotonic()
        with MemorySampler(procs["daemon"]) as mem:
            r = self.drive(["--rate", str(rate), "--seconds", str(seconds), "--drain", str(drain)])
        elapsed = time.monotonic() - t0
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=60)
        cpu = {k: p.cpu_seconds() - cpu0[k] for k, p in procs.items()}
        # Threads that ended during the phase take their switches along: a lower bound then.
        switches = sum(n - switches0.get(tid, 0) for tid, n in procs["daemon"].switches().items())
        lat = sorted(r["latency_ms"])
        return {
            "rate": rate, "sent": r["sent"], "received": r["received"], "lost": r["sent"] - r["received"],
            "sent_per_s": round(r["sent"] / r["send_seconds"], 1) if r["send_seconds"] else None,
            "results_per_s": round(r["received"] / r["span_seconds"], 1) if r["span_seconds"] else None,
            "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99), "max_ms": lat[-1] if lat else None,
            "send_lag_p99_ms": r.get("send_lag_p99_ms"), "send_lag_max_ms": r.get("send_lag_max_ms"),
            "peak_rss_kib": mem.peak_rss, "peak_anon_kib": mem.peak_anon,
            # Per result: commands still unanswered at the end count against the ones answered.
            "cpu_ms_per_command": round(1000 * cpu["daemon"] / r["received"], 4) if r["received"] else None,
            "switches_per_command": round(switches / r["received"], 2) if r["received"] else None,
            "broker_cpu_pct": round(100 * cpu["broker"] / elapsed, 1),
            "logger_cpu_pct": round(100 * cpu["logger"] / elapsed, 1),
            "load1_before": round(load, 2),
        }

    def measure(self, target, with_idle):
        a = self.args
        result = {}
        if with_idle:
            print(f"bench: idle {a.idle_seconds:g} s", file=sys.stderr)
            result["idle"] = self.idle(a.idle_seconds)
        print(f"bench: {a.serial} commands one at a time", file=sys.stderr)
        result["serial"] = self.serial(a.serial)
        result["open_loop"] = []
        for rate in a.rates:
            runs = []
            for k in range(a.repeat):
                print(f"bench: open loop {rate}/s for {a.seconds:g} s"
                      + (f" ({k + 1} of {a.repeat})" if a.repeat > 1 else ""), file=sys.stderr)
                runs.append(self.open_loop(rate, a.seconds, a.drain, target))
                time.sleep(1)
            # CPU time per command drifts with what the other core does: the run with the
            # median figure stands for the rate, the others are kept beside it; peak memory
            # is the largest of all runs.
            runs.sort(key=lambda r: r["cpu_ms_per_command"] if r["cpu_ms_per_command"] is not None else float("inf"))
            chosen = dict(runs[len(runs) // 2])
            if len(runs) > 1:
                chosen["cpu_ms_per_command_runs"] = [r["cpu_ms_per_command"] for r in runs]
                chosen["p99_ms_runs"] = sorted(r["p99_ms"] for r in runs if r["p99_ms"] is not None)
                chosen["peak_rss_kib"] = max(r["peak_rss_kib"] for r in runs)
                chosen["peak_anon_kib"] = max(r["peak_anon_kib"] for r in runs)
            result["open_loop"].append(chosen)
        return result

    def stats_cost(self, rate):
        """CPU per command with the statistics off and on (interval 1 s, topic and file), in
        alternating runs on fresh daemons, so that drift of the machine hits both alike."""
        a = self.args
        on = {"stats": {"topic": STATS_TOPIC, "interval": 1, "file": os.path.join(self.work, "vppcmd.prom")}}
        runs = {"off": [], "on": []}
        for k in range(max(1 if a.smoke else 3, a.repeat)):
            for variant in ("off", "on"):
                print(f"bench: statistics {variant}, open loop {rate}/s for {a.seconds:g} s ({k + 1})", file=sys.stderr)
                self.stop(self.daemon)
                self.procs.remove(self.daemon)
                self.start_daemon(on if variant == "on" else None)
                runs[variant].append(self.open_loop(rate, a.seconds, a.drain, self.daemon)["cpu_ms_per_command"])
        result = {"rate": rate}
        for variant, values in runs.items():
            values = sorted(v for v in values if v is not None)
            result[variant] = values
            result[variant + "_median"] = values[len(values) // 2] if values else None
        return result

    def run(self):
        a = self.args
        report = {"label": a.label, "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                  "host": {"cpus": os.cpu_count(), "load_at_start": [round(x, 2) for x in os.getloadavg()],
                           "kernel": os.uname().release},
                  "broker": "stock" if a.stock_broker else "set_tcp_nodelay true",
                  "vppcmd": os.path.abspath(a.vppcmd), "commit": git_commit(a.vppcmd)}
        report["host"]["wakeup_cpu_us"] = wakeup_cost(a.tools, 300 if a.smoke else 3000)
        self.start_broker()
        self.start_logger()
        store_rate = min(a.rates, key=lambda r: abs(r - 1000))
        if a.only_echonet:
            report["echonet"] = echonet_bench.measure(a.vpplogger, a.smoke)
            return report
        if a.only_large:
            report["large_commands"] = large_commands.measure(self, a.large_count, a.large_bytes)
            return report
        if a.only_periodic:
            report["periodic_waiting"] = waiting_periodic.measure(self, a.periodic_count, (COMMAND_TOPIC, RESULT_TOPIC))
            return report
        if a.only_store:
            report["store"] = store_cost.measure(self, store_rate)
            report["load_at_end"] = [round(x, 2) for x in os.getloadavg()]
            return report
        if not a.no_null:
            print("bench: null responder (the driver's own ceiling)", file=sys.stderr)
            null = self.start([os.path.join(a.tools, "bench_driver"), "respond", "--port", str(self.broker_port),
                               "--cmd-topic", COMMAND_TOPIC, "--res-topic", RESULT_TOPIC], "null")
            self.wait_answering("the null responder")
            report["null"] = self.measure(null, with_idle=False)
            self.stop(null)
        report["settings"] = self.start_daemon()
        report["vppcmd_result"] = self.measure(self.daemon, with_idle=True)
        if not a.no_stats_cost:
            report["stats_cost"] = self.stats_cost(store_rate)
        if not a.no_store_cost:
            report["store"] = store_cost.measure(self, store_rate)
        if a.periodic_count > 0:
            report["periodic_waiting"] = waiting_periodic.measure(self, a.periodic_count, (COMMAND_TOPIC, RESULT_TOPIC))
        self.stop(self.daemon)
        if a.large_count > 0:
            print(f"bench: large commands ({a.large_count} of {a.large_bytes} bytes waiting)", file=sys.stderr)
            report["large_commands"] = large_commands.measure(self, a.large_count, a.large_bytes)
        if not a.no_echonet:
            print("bench: vpplogger and emulated ECHONET Lite nodes", file=sys.stderr)
            report["echonet"] = echonet_bench.measure(a.vpplogger, a.smoke)
        report["load_at_end"] = [round(x, 2) for x in os.getloadavg()]
        return report


def wakeup_cost(tools, rounds):
    """CPU microseconds that waking a sleeping thread costs here, 1 ms apart: the price of each
    hand-off between threads at 1,000 commands/s, which varies a lot between machines."""
    try:
        out = subprocess.run([os.path.join(tools, "bench_driver"), "wakeup", "--rounds", str(rounds)], capture_output=True, text=True,
                             timeout=60, check=True).stdout
        return json.loads(out)["cpu_us_per_wakeup"]
    except (OSError, subprocess.SubprocessError, ValueError, KeyError):
        return None


def git_commit(binary):
    folder = os.path.dirname(os.path.abspath(binary))
    try:
        return subprocess.run(["git", "-C", folder, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, timeout=10).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vppcmd", default=os.path.join(ROOT, "build", "vppcmd"), help="daemon binary to measure")
    parser.add_argument("--tools", default=os.path.join(ROOT, "build-bench"), help="folder of bench_driver, bench_logger")
    parser.add_argument("--set", action="append", default=[], type=parse_assignment, metavar="SECTION.KEY=JSON",
                        help="daemon setting, e.g. exec_param.wake_on_message=true (repeatable)")
    parser.add_argument("--mqtt-set", action="append", default=[], type=parse_assignment, metavar="KEY=JSON",
                        help="MQTT layer setting (repeatable)")
    parser.add_argument("--stock-broker", action="store_true", help="mosquitto without set_tcp_nodelay")
    parser.add_argument("--quick", action="store_true", help="short phases, for trying the bench out")
    parser.add_argument("--smoke", action="store_true", help="a few seconds in all, to check the tooling")
    parser.add_argument("--no-null", action="store_true", help="skip the null-responder ceiling")
    parser.add_argument("--no-stats-cost", action="store_true",
                        help="skip the runs with the statistics off and on (interval 1 s)")
    parser.add_argument("--rates", type=lambda t: [int(x) for x in t.split(",")], default=[100, 300, 1000, 3000])
    parser.add_argument("--seconds", type=float, help="length of each open-loop phase (default 10)")
    parser.add_argument("--serial", type=int, help="commands one at a time (default 2000)")
    parser.add_argument("--idle", type=float, help="length of the idle phase (default 30)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each open-loop phase; the one with the median CPU per command is shown")
    parser.add_argument("--no-store-cost", action="store_true",
                        help="skip the store's runs (off, sync full, sync normal), its window and its outage")
    parser.add_argument("--only-store", action="store_true", help="run only the store's runs")
    parser.add_argument("--large-count", type=int, default=None,
                        help="commands of the large-commands row (default 2000, 100 with --smoke)")
    parser.add_argument("--large-bytes", type=int, default=100 * 1024, help="bytes of each large command")
    parser.add_argument("--only-large", action="store_true", help="run only the large-commands row")
    parser.add_argument("--periodic-count", type=int, default=None,
                        help="periodic commands waiting in the periodic-waiting row (default 5000, 20 with --smoke; 0: no row)")
    parser.add_argument("--only-periodic", action="store_true", help="run only the periodic-waiting row")
    parser.add_argument("--vpplogger", default=os.path.join(ROOT, "build", "vpplogger"),
                        help="logger service binary of the ECHONET Lite rows")
    parser.add_argument("--no-echonet", action="store_true", help="skip vpplogger's ECHONET Lite rows")
    parser.add_argument("--only-echonet", action="store_true", help="run only vpplogger's ECHONET Lite rows")
    parser.add_argument("--only-modbus", action="store_true",
                        help="run only vpplogger's Modbus rows (against pymodbus devices)")
    parser.add_argument("--label", default="vppcmd")
    parser.add_argument("--out", default=os.path.join(ROOT, "build-bench", "results"), help="folder for JSON and PNG")
    parser.add_argument("--baseline", help="JSON of an earlier run, drawn beside this one")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs, settings)")
    parser.add_argument("--perf", type=int, metavar="RATE",
                        help="record the daemon with perf record during the open loop at RATE")
    parser.add_argument("--perf-call-graph", default="fp", help="perf's --call-graph mode (fp, dwarf)")
    args = parser.parse_args()
    args.repeat = max(1, args.repeat)
    # The smoke only checks that the rows work: a few entries, not thousands.
    if args.periodic_count is None:
        args.periodic_count = 20 if args.smoke else 5000
    if args.large_count is None:
        args.large_count = 100 if args.smoke else 2000
    if args.smoke:
        defaults = (1, 20, 1, 10)
        args.rates = [50]
    elif args.quick:
        defaults = (5, 300, 2, 5)
    else:
        defaults = (30, 2000, 10, 15)
    given = (args.idle, args.serial, args.seconds)
    args.idle_seconds, args.serial, args.seconds = (g if g is not None else d for g, d in zip(given, defaults))
    args.drain = defaults[3]
    for name in ("bench_driver", "bench_logger"):
        if not os.access(os.path.join(args.tools, name), os.X_OK):
            raise SystemExit(f"bench: {name} not built in {args.tools} (scripts/bench builds it)")
    baseline = None
    if args.baseline:
        with open(args.baseline) as f:
            baseline = json.load(f)

    if args.only_modbus:
        with tempfile.TemporaryDirectory(prefix="bench-modbus-") as work:
            report = {"modbus": modbus_bench.measure(args.tools, args.vpplogger, work, 200 if args.smoke else 2000,
                                                     1 if args.smoke else 5)}
        print_table(report)
        return 0
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    bench = Bench(args)
    try:
        report = bench.run()
    except Stop:
        print("\nbench: interrupted, stopping", file=sys.stderr)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        bench.cleanup()
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, f"bench-{args.label}")
    with open(stem + ".json", "w") as f:
        json.dump(report, f, indent=1)
    print_table(report)
    if "echonet" in report:
        echonet_bench.print_rows(report["echonet"])
    if "vppcmd_result" in report:
        draw(report, baseline, stem + ".png")
        print(f"\nwritten: {stem}.json, {stem}.png")
    else:
        print(f"\nwritten: {stem}.json")
    return 0


if __name__ == "__main__":
    sys.exit(main())
