#!/usr/bin/python3
"""vpplogger's ECHONET Lite rows of the bench, in network namespaces of their own.

Ten emulated nodes (tools/echonet_emu.py, one namespace each) sit on a bridge in the logger's
namespace, where this process moves to run the clients. Rows, measured side by side in one run:
- one Get at a time straight over UDP to a node, then one read at a time through vpplogger's
  HTTP front to the same node: p50 and p99 of each and their ratio (goal: p50 at most 1.5x);
- 16 reads in flight over 10 devices through the front: reads/s, p99, and vpplogger's CPU per
  read (goals: >= 3,000 reads/s, p99 <= 10 ms, <= 0.05 ms CPU per read);
- vpplogger idle at the default discovery interval, after its start and before any load: CPU %
  and RSS (goals: 0.0 %, <= 8 MiB), and its RSS again after the load.
The clients are Python over raw sockets: where they, not vpplogger, are the ceiling, the row
says so through the client's own CPU.

Run: scripts/bench --only-echonet (or this file with --vpplogger BINARY). Needs root.
"""

import argparse
import ctypes
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from procstat import Proc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NETWORK = os.path.join(ROOT, "tools", "demo", "echonet_devices")
EMULATOR = os.path.join(ROOT, "tools", "echonet_emu.py")
FRONT_PORT = 8082
NODES = 10
CLONE_NEWNET = 0x40000000


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    k = (len(values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def request_body(address_index):
    serial = "PV%04d" % (address_index + 1)
    return ('<?xml version="1.0" encoding="UTF-8"?><commandRequest id="b" loggerId="L" plantId="P">'
            "<command>ReadFromEchonetDevice</command><requestData><p x=\"1\">0x027901</p>"
            "<p x=\"2\">0x000005</p><p x=\"3\">%s</p><p x=\"4\">0xE0</p></requestData></commandRequest>" % serial)


class Rig:
    """The namespaces, the nodes and vpplogger; `close()` removes them."""

    def __init__(self, vpplogger, work):
        tag = os.getpid() % 250
        self.lns = "vppbench%d" % os.getpid()
        self.nodes_ns = ["%s-%d" % (self.lns, i) for i in range(NODES)]
        self.subnet = "10.201.%d" % tag
        self.addresses = ["%s.%d" % (self.subnet, 10 + i) for i in range(NODES)]
        self.work = work
        self.processes = []
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        subprocess.run([NETWORK, "up", str(tag), self.lns] + self.nodes_ns, check=True, timeout=60)
        for i, (ns, address) in enumerate(zip(self.nodes_ns, self.addresses)):
            log = open(os.path.join(work, "node%d.log" % i), "wb")
            self.processes.append(subprocess.Popen(
                ["ip", "netns", "exec", ns, "/usr/bin/python3", EMULATOR, "--address", address,
                 "--device", "solar:PV%04d" % (i + 1)], stdout=log, stderr=log))
        deadline = time.monotonic() + 60
        for i in range(NODES):
            path = os.path.join(work, "node%d.log" % i)
            while b"ready" not in open(path, "rb").read():
                if time.monotonic() > deadline:
                    raise SystemExit("bench: emulated node %d did not start" % i)
                time.sleep(0.05)
        self._setns("/run/netns/" + self.lns)
        self.vpplogger_binary = vpplogger
        self.logger = None

    @staticmethod
    def _setns(path):
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(path, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def start_logger(self):
        settings = os.path.join(self.work, "logger.conf")
        with open(settings, "w") as f:
            json.dump({"front": {"port": FRONT_PORT, "max_in_flight": 64}, "echonet": {"request_timeout": 1000},
                       "log": {"log_dir": self.work, "log_file": "vpplogger.log"}}, f)
        log = open(os.path.join(self.work, "vpplogger.log"), "wb")
        self.logger = subprocess.Popen([self.vpplogger_binary, "-c", settings], stdout=log, stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", FRONT_PORT)) == 0:
                    break
            time.sleep(0.05)
        # Discovery has found every node once each answers a read.
        for i in range(NODES):
            while time.monotonic() < deadline and b"SUCCESS" not in http_read(i):
                time.sleep(0.1)
        return Proc(self.logger.pid)

    def close(self):
        for p in ([self.logger] if self.logger else []) + self.processes:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.setns(self.home, CLONE_NEWNET)
        for ns in self.nodes_ns + [self.lns]:
            subprocess.run(["ip", "netns", "del", ns], check=False)


class RawHttp:
    """One kept-alive connection that sends prepared requests and reads each answer by its
    Content-Length: far less of the client's own time in each figure than http.client."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", FRONT_PORT), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.requests = {}

    def request(self, index):
        data = self.requests.get(index)
        if data is None:
            body = request_body(index).encode()
            data = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                    % len(body)) + body
            self.requests[index] = data
        self.sock.sendall(data)
        while b"\r\n\r\n" not in self.buffer:
            self._more()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")))
        while len(self.buffer) < length:
            self._more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return body

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise SystemExit("bench: vpplogger closed the connection")
        self.buffer += chunk

    def close(self):
        self.sock.close()


def http_read(index, connection=None):
    own = connection is None
    connection = connection or RawHttp()
    try:
        return connection.request(index)
    finally:
        if own:
            connection.close()


def direct_gets(rig, count):
    """Round trips of a Get straight over UDP to node 0, from the bridge's own address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((rig.subnet + ".1", 3610))
    sock.settimeout(2)
    times = []
    try:
        for n in range(count):
            tid = (n % 65535 + 1).to_bytes(2, "big")
            frame = b"\x10\x81" + tid + b"\x05\xff\x01\x02\x79\x01\x62\x01\xe0\x00"
            start = time.perf_counter()
            sock.sendto(frame, (rig.addresses[0], 3610))
            while True:
                data = sock.recv(1500)
                if data[2:4] == tid:
                    break
            times.append(time.perf_counter() - start)
    finally:
        sock.close()
    return times


def serial_reads(count):
    connection = RawHttp()
    times = []
    try:
        for _ in range(count):
            start = time.perf_counter()
            body = http_read(0, connection)
            times.append(time.perf_counter() - start)
            if b"SUCCESS" not in body:
                raise SystemExit("bench: a read failed: %r" % body[:200])
    finally:
        connection.close()
    return times


def loaded_reads(proc, seconds, in_flight=16):
    stop = time.monotonic() + seconds
    results, failures, lock, codes = [], [0], threading.Lock(), set()

    def worker(k):
        connection = RawHttp()
        mine, bad, n = [], 0, 0
        while time.monotonic() < stop:
            start = time.perf_counter()
            body = http_read((k + n) % NODES, connection)
            mine.append(time.perf_counter() - start)
            if b"SUCCESS" not in body:
                bad += 1
                codes.add(body[body.find(b"<code"):body.find(b"</code>")].decode(errors="replace"))
            n += 1
        connection.close()
        with lock:
            results.extend(mine)
            failures[0] += bad

    cpu0, client0, wall0 = proc.cpu_seconds(), resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(in_flight)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall, cpu = time.monotonic() - wall0, proc.cpu_seconds() - cpu0
    client = resource.getrusage(resource.RUSAGE_SELF)
    client_cpu = (client.ru_utime + client.ru_stime) - (client0.ru_utime + client0.ru_stime)
    return {"reads": len(results), "failed": failures[0], "reads_per_s": len(results) / wall,
            "p50_ms": percentile(results, 50) * 1e3, "p99_ms": percentile(results, 99) * 1e3,
            "cpu_ms_per_read": cpu * 1e3 / max(1, len(results)), "client_cpu_share": client_cpu / wall, "failure_codes": sorted(codes)}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def idle(proc, seconds):
    """vpplogger left alone after its start and first discovery, before any load."""
    ns0 = proc.run_ns()[0]
    time.sleep(seconds)
    ns1 = proc.run_ns()[0]
    return {"seconds": seconds, "cpu_percent": (ns1 - ns0) / 1e9 / seconds * 100, "rss_kib": rss_kib(proc.pid)}


def measure(vpplogger, smoke=False):
    """The rows as a dict, or {"skipped": reason}."""
    if not os.access(vpplogger, os.X_OK):
        return {"skipped": "no vpplogger at " + vpplogger}
    probe = subprocess.run([NETWORK, "probe"], capture_output=True, text=True)
    if probe.returncode != 0:
        return {"skipped": "no network namespaces: " + (probe.stderr.strip() or "probe failed")}
    work = tempfile.mkdtemp(prefix="vpplogger-bench-")
    rig = Rig(vpplogger, work)
    try:
        count, seconds, idle_seconds = (50, 2, 2) if smoke else (2000, 10, 30)
        direct = direct_gets(rig, count)
        proc = rig.start_logger()
        idle_first = idle(proc, idle_seconds)
        front = serial_reads(count)
        report = {
            "serial": {"direct_p50_ms": percentile(direct, 50) * 1e3, "direct_p99_ms": percentile(direct, 99) * 1e3,
                       "front_p50_ms": percentile(front, 50) * 1e3, "front_p99_ms": percentile(front, 99) * 1e3,
                       "p50_ratio": percentile(front, 50) / percentile(direct, 50)},
            "loaded": loaded_reads(proc, seconds),
            "idle": idle_first,
        }
        report["idle"]["rss_after_load_kib"] = rss_kib(proc.pid)
        return report
    finally:
        rig.close()
        shutil.rmtree(work, ignore_errors=True)


def print_rows(report):
    if "skipped" in report:
        print("echonet: skipped (%s)" % report["skipped"])
        return
    s, l, i = report["serial"], report["loaded"], report["idle"]
    print("echonet one at a time: direct UDP p50 %.3f ms p99 %.3f ms; through the front p50 %.3f ms p99 %.3f ms; "
          "ratio %.2f (goal <= 1.5)" % (s["direct_p50_ms"], s["direct_p99_ms"], s["front_p50_ms"], s["front_p99_ms"],
                                        s["p50_ratio"]))
    print("echonet 16 in flight, 10 devices: %.0f reads/s (goal >= 3000), p50 %.2f ms, p99 %.2f ms (goal <= 10), "
          "%.4f ms CPU per read (goal <= 0.05), %d failed %s; the Python client used %.0f %% of a CPU"
          % (l["reads_per_s"], l["p50_ms"], l["p99_ms"], l["cpu_ms_per_read"], l["failed"], l["failure_codes"],
             l["client_cpu_share"] * 100))
    print("echonet idle %.0f s after start: %.2f %% CPU (goal 0.0), RSS %d KiB (goal <= 8192); RSS after the load %d KiB"
          % (i["seconds"], i["cpu_percent"], i["rss_kib"], i["rss_after_load_kib"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vpplogger", default=os.path.join(ROOT, "build", "vpplogger"))
    parser.add_argument("--smoke", action="store_true", help="a few seconds, to check the tooling")
    parser.add_argument("--json", help="write the rows to this file too")
    args = parser.parse_args()
    report = measure(args.vpplogger, args.smoke)
    print_rows(report)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
