"""Network namespaces for the ECHONET Lite tests: one for the logger side, one per emulated node.

Each node binds UDP port 3610, so each needs a namespace of its own. The logger's namespace
holds a bridge with the address 10.200.N.1; each node's namespace a veth whose other end is a
port of that bridge, with the address 10.200.N.(10 + i). These addresses exist inside the
namespaces only. `EchonetNet.probe()` tells whether namespaces can be made here, and why not.

`enter()` moves this whole process into the logger's namespace (before it starts any thread),
so that the broker, the daemon and vpplogger it starts share that namespace's loopback;
`leave()` moves it back.
"""

import ctypes
import json
import os
import subprocess
import sys

import vpptest

SOURCE_DIR = os.environ.get("VPPCMD_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
EMULATOR = os.path.join(SOURCE_DIR, "tools", "echonet_emu.py")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import echonet_emu  # noqa: E402  (the emulator's control client)

CLONE_NEWNET = 0x40000000


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


def _setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


class EchonetNet:
    """The namespaces, bridge and veth pairs of one test class; removed by `close()`."""

    @staticmethod
    def probe():
        """None when namespaces can be made here, otherwise the reason why not."""
        if os.geteuid() != 0:
            return "network namespaces need root"
        name = "vppeprobe%d" % os.getpid()
        try:
            result = _ip("netns", "add", name, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            return "ip netns cannot run: %s" % error
        if result.returncode != 0:
            return "ip netns add failed: " + result.stderr.strip()
        _ip("netns", "del", name, check=False)
        return None

    def __init__(self, nodes):
        tag = os.getpid() % 100000
        self.subnet = "10.200.%d" % (tag % 250)
        self.logger_ns = "vppel%d" % tag
        self.node_ns = ["vppen%d-%d" % (tag, i) for i in range(nodes)]
        self.logger_address = self.subnet + ".1"
        self.node_addresses = ["%s.%d" % (self.subnet, 10 + i) for i in range(nodes)]
        self._home = None
        try:
            self._build()
        except Exception:
            self.close()
            raise

    def _build(self):
        ns = self.logger_ns
        _ip("netns", "add", ns)
        _ip("-n", ns, "link", "set", "lo", "up")
        _ip("-n", ns, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        _ip("-n", ns, "addr", "add", self.logger_address + "/24", "dev", "br0")
        _ip("-n", ns, "link", "set", "br0", "up")
        _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", "br0")
        for i, (node, address) in enumerate(zip(self.node_ns, self.node_addresses)):
            _ip("netns", "add", node)
            _ip("-n", node, "link", "set", "lo", "up")
            _ip("-n", ns, "link", "add", "veth%d" % i, "type", "veth", "peer", "name", "eth0", "netns", node)
            _ip("-n", ns, "link", "set", "veth%d" % i, "master", "br0", "up")
            _ip("-n", node, "addr", "add", address + "/24", "dev", "eth0")
            _ip("-n", node, "link", "set", "eth0", "up")
            _ip("-n", node, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def enter(self):
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        _setns("/run/netns/" + self.logger_ns)

    def leave(self):
        if self._home is not None:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.setns(self._home, CLONE_NEWNET)
            os.close(self._home)
            self._home = None

    def close(self):
        self.leave()
        for ns in self.node_ns + [self.logger_ns]:
            _ip("netns", "del", ns, check=False)


class Emulator:
    """tools/echonet_emu.py as one node in namespace `ns`, with its control socket."""

    def __init__(self, folder, ns, address, devices):
        os.makedirs(folder, exist_ok=True)
        self.control_path = os.path.join(folder, "control.sock")
        self.stderr_path = os.path.join(folder, "emu.stderr")
        self.stdout_path = os.path.join(folder, "emu.stdout")
        args = ["ip", "netns", "exec", ns, "/usr/bin/python3", EMULATOR, "--address", address,
                "--control", self.control_path]
        for device in devices:
            args += ["--device", device]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        vpptest.wait_until(self._ready, timeout=10, what="the emulator at " + address)

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("echonet_emu exited: " + open(self.stderr_path).read())
        with open(self.stdout_path) as f:
            return "ready" in f.read()

    def control(self, **request):
        return echonet_emu.control(self.control_path, request)

    def received(self):
        return self.control()["received"]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def wait_port(port, timeout=vpptest.TIMEOUT):
    """Waits until something accepts TCP connections on 127.0.0.1:`port`."""
    import socket

    def accepting():
        with socket.socket() as s:
            s.settimeout(0.5)
            return s.connect_ex(("127.0.0.1", port)) == 0
    vpptest.wait_until(accepting, timeout=timeout, what="port %d" % port)


class LoggerProcess:
    """vpplogger ($VPPLOGGER_BIN) with a logger.conf of `settings`, in this process's namespace."""

    def __init__(self, folder, settings, port):
        os.makedirs(folder, exist_ok=True)
        binary = os.environ.get("VPPLOGGER_BIN")
        if not binary:
            raise AssertionError("VPPLOGGER_BIN must name the vpplogger binary under test")
        self.settings_path = os.path.join(folder, "logger.conf")
        self.stderr_path = os.path.join(folder, "vpplogger.stderr")
        settings = dict(settings, log={"log_dir": folder, "log_file": "vpplogger.log", "log_level": 1})
        self.log_path = os.path.join(folder, "vpplogger.log")
        with open(self.settings_path, "w") as f:
            json.dump(settings, f, indent=2)
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([binary, "-c", self.settings_path], stdout=err, stderr=err,
                                            stdin=subprocess.DEVNULL, cwd=folder)
        self.port = port
        self.url = "http://127.0.0.1:%d/" % port
        wait_port(port)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=vpptest.TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode
