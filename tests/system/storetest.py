"""Support for the store's black-box tests: commands that the logger simulator's record ties to
their trace ids, the daemon's store lines and figures, files set aside, a flood of commands, and
faults of the disk switched on and off in a running daemon (libfiu's fiu-run and fiu-ctrl)."""

import errno
import glob
import os
import re
import subprocess
import threading

from prometheus_client.parser import text_string_to_metric_families

import linktest
import vpptest
from test_device_commands import LoggerSim, PV, READ, WRITE, order

SANITIZER = os.environ.get("VPPCMD_SANITIZER")
# A store line of the log, with or without the location in front.
STORE_LINE = re.compile(r"(?:\[[^\]]*\]\s*)?store: (.*)")
CUT_OFF = "command cut off by a restart"
IN_MEMORY = ", results kept in memory"


def command(kind, trace_id, number):
    """A read or a write of the simulated PV's 0x80. Its logger request carries `trace_id` as
    the logger id: the simulator's record tells which commands reached the logger."""
    data = dict(PV, epc="0x80")
    if kind == WRITE:
        data["setvalue"] = "0x30" if number % 2 else "0x31"
    message = order(kind, trace_id, number, data)
    message["order"][0]["loggerid"] = trace_id
    return message


def logger_ids(sim, outcome=None):
    """The logger ids of the requests that reached the simulator (that ended with `outcome`)."""
    ids = set()
    for request in sim.requests():
        m = re.search(r'\bloggerId="([^"]*)"', request.get("body") or "")
        if m and (outcome is None or request["outcome"] == outcome):
            ids.add(m.group(1))
    return ids


def store_lines(daemon, level=None):
    """The text after "store: " of the daemon's store lines (at `level`), in order."""
    out = []
    for lvl, text in daemon.log_messages():
        m = STORE_LINE.fullmatch(text)
        if m and (level is None or lvl == level):
            out.append(m.group(1))
    return out


def figures(prom_path):
    """The samples of the statistics file by name; empty before it exists."""
    try:
        with open(prom_path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    return {s.name: s.value for family in text_string_to_metric_families(text) for s in family.samples}


def set_aside(path):
    """The files beside `path` that it was renamed to (<path>.corrupt-<stamp> and the like),
    without the journals that went along."""
    return sorted(p for p in glob.glob(glob.escape(path) + ".*-*") if not p.endswith(("-wal", "-shm", "-journal")))


class StoreTestCase(linktest.LinkTestCase):

    def setUp(self):
        super().setUp()
        self.sim = LoggerSim(self._subfolder("logger_sim"))
        self.addCleanup(self.sim.stop)
        self.store_path = os.path.join(self._subfolder("store"), "store.db")
        os.makedirs(os.path.dirname(self.store_path))

    def store_daemon(self, broker, settings=None, **kwargs):
        """A daemon (not started) keeping its store in self.store_path, posting to the simulator."""
        return self.make_daemon(broker.uri, settings=vpptest.deep_merge({
            "logger_http": {"logger_url": self.sim.url},
            "hello": {"ack_timeout": 600000},
            "store": {"path": self.store_path},
        }, settings), **kwargs)

    def serving_store_daemon(self, broker, settings=None):
        """A started store daemon writing its statistics file every second, serving, and the
        server's link; returns (daemon, server, the statistics file's path)."""
        prom = os.path.join(self.folder, "vppcmd.prom")
        daemon = self.store_daemon(broker, vpptest.deep_merge({"stats": {"file": prom, "interval": 1}}, settings))
        server = self.link(broker.port, daemon)
        daemon.start()
        self.wait_serving(daemon, [server])
        return daemon, server, prom

    @staticmethod
    def statuses(link):
        """Reply statuses by trace id, in arrival order."""
        out = {}
        for reply in link.replies():
            if "trace_id" in reply and reply.get("values"):
                out.setdefault(reply["trace_id"], []).append(reply["values"][0]["status"])
        return out

    def answer(self, link, daemon, trace_id, kind=READ):
        """Sends one command and returns the statuses of its replies once there is one."""
        link.publish(daemon.sub_topic, command(kind, trace_id, 1))
        self.wait_for(daemon, lambda: self.statuses(link).get(trace_id), f"the reply to {trace_id}")
        return self.statuses(link)[trace_id]

    def kill(self, daemon):
        daemon.process.kill()
        daemon.process.wait()
        for marker in ("Sanitizer", "runtime error"):
            self.assertNotIn(marker, daemon.stderr())


class Flood:
    """Reads and writes published at about 60 a second while on, each with a trace id of its own."""

    def __init__(self, link, topic, rng):
        self._link, self._topic, self._rng = link, topic, rng
        self._stop = threading.Event()
        self.sent = 0
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            for _ in range(3):
                kind = self._rng.choice((READ, WRITE))
                self._link.publish(self._topic, command(kind, f"F-{self.sent}", self.sent))
                self.sent += 1

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


FIU_RUN = "/usr/bin/fiu-run"
FIU_CTRL = "/usr/bin/fiu-ctrl"
_fiu_problem = []

# Tries a pwrite() under fiu-run once a fault has been switched on from outside.
FIU_PROBE = """
import errno, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        os.pwrite(fd, b"x", 0)
    except OSError as e:
        print(errno.errorcode.get(e.errno, e.errno))
        sys.exit(0)
    time.sleep(0.02)
print("never failed")
"""


def fiu_ctrl(prefix, pid, *commands):
    args = [FIU_CTRL, "-f", prefix]
    for c in commands:
        args += ["-c", c]
    subprocess.run(args + [str(pid)], check=True, timeout=10, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def fiu_problem(folder):
    """Why faults cannot be switched on and off in a running process here, or None; probed once
    per run with the very tools and failure point the test uses."""
    if not _fiu_problem:
        _fiu_problem.append(_probe_fiu(folder))
    return _fiu_problem[0]


def _probe_fiu(folder):
    if SANITIZER:
        return f"the fault-injection preload does not mix with the {SANITIZER} runtime"
    if not (os.access(FIU_RUN, os.X_OK) and os.access(FIU_CTRL, os.X_OK)):
        return "needs fiu-run and fiu-ctrl (package fiu-utils)"
    prefix = os.path.join(folder, "fiu-probe")
    process = subprocess.Popen([FIU_RUN, "-x", "-f", prefix, "/usr/bin/python3", "-c", FIU_PROBE,
                                os.path.join(folder, "fiu-probe.bin")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        vpptest.wait_until(lambda: os.path.exists(f"{prefix}-{process.pid}.in") or process.poll() is not None,
                           timeout=10, what="fiu-run's control pipe")
        fiu_ctrl(prefix, process.pid, f"enable name=posix/io/rw/pwrite,failinfo={errno.ENOSPC}")
        out, err = process.communicate(timeout=30)
    except (AssertionError, OSError, subprocess.SubprocessError) as e:
        process.kill()
        process.communicate()
        return f"fiu-run and fiu-ctrl do not work here: {e}"
    if out.strip() != "ENOSPC":
        return f"fiu-run and fiu-ctrl do not work here: the probe's pwrite gave {out.strip()!r} {err.strip()}"
    return None


def start_under_fiu(daemon, prefix, env):
    """Starts `daemon` under fiu-run with POSIX fault injection, controlled through pipes named
    after `prefix`, with the variables of `env` added."""
    with open(daemon.stdout_path, "wb") as out, open(daemon.stderr_path, "wb") as err:
        daemon.process = subprocess.Popen(
            [FIU_RUN, "-x", "-f", prefix, daemon.binary(),
             "-c", daemon.settings_path, "-m", daemon.mqtt_config_path],
            stdout=out, stderr=err, stdin=subprocess.DEVNULL, cwd=daemon.folder, env=dict(os.environ, **env))
