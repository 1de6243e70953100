"""A name server that never answers holds up neither the next broker of the list nor a stop: the
daemon runs in its own mount namespace, whose resolv.conf names a loopback UDP port that takes
the queries and answers none."""

import os
import random
import shutil
import signal
import socket
import subprocess
import time
import unittest

import linktest
import vpptest

UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
# A name in no hosts file, so that every lookup of it asks the name server.
NAME = "vpp-broker.example"
CONNECT_TIMEOUT = 3


def namespace_command():
    """The unshare call that gives a process its own mount namespace here, or None."""
    for command in ([UNSHARE, "-m"], [UNSHARE, "-r", "-m"]):
        try:
            if subprocess.run(command + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0:
                return command
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


class SilentNameServer:
    """A UDP socket on port 53 of a loopback address that reads queries and never answers."""

    def __init__(self):
        self.address = f"127.{random.randint(64, 250)}.{random.randint(1, 250)}.1"
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((self.address, 53))
        self.socket.setblocking(False)
        self.queries = 0

    def drain(self):
        """Forgets every query so far, read or waiting."""
        while True:
            try:
                self.socket.recvfrom(4096)
            except BlockingIOError:
                break
        self.queries = 0

    def wait_for_query(self, timeout):
        """True once a query came (counting those already read)."""
        deadline = time.monotonic() + timeout
        while self.queries == 0:
            try:
                self.socket.recvfrom(4096)
                self.queries += 1
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.02)
        return True

    def close(self):
        self.socket.close()


# Run in the namespace with `resolv.conf` bound over /etc/resolv.conf, as the daemon is.
BIND_RESOLV_CONF = ["/bin/sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"']


def probe_lookup(unshare, resolv_conf, name_server):
    """None when a lookup of NAME made as the daemon's will be, in a namespace of its own with
    `resolv_conf` bound over /etc/resolv.conf, reaches `name_server`; else why not. The bind
    mount may be refused, and the host's name service switch may never ask a name server
    (a caching service of its own, say)."""
    command = unshare + ["--"] + BIND_RESOLV_CONF + [resolv_conf, "getent", "ahosts", NAME]
    try:
        probe = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
    except OSError as e:
        return f"cannot run {command[0]}: {e}"
    try:
        reached = name_server.wait_for_query(10)
    finally:
        probe.kill()
        try:
            _, err = probe.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            err = b""
    name_server.drain()
    if reached:
        return None
    why = err.decode(errors="replace").strip() or "no error shown"
    return (f"a lookup with a private resolv.conf in a mount namespace never reached the test's name server "
            f"({why}): this machine resolves names some other way")


class NamespacedDaemon(vpptest.Daemon):
    """The daemon started in a mount namespace of its own, with `resolv_conf` bound over
    /etc/resolv.conf there; unshare and sh exec it, so it keeps their process id."""

    def __init__(self, folder, broker_uri, unshare, resolv_conf, **kwargs):
        super().__init__(folder, broker_uri, **kwargs)
        self.unshare = unshare
        self.resolv_conf = resolv_conf

    def binary(self):
        return self.unshare[0]

    def start(self, args=None, env=None):
        wrapper = ["--"] + BIND_RESOLV_CONF + [self.resolv_conf, vpptest.Daemon.binary(), "-c", self.settings_path,
                                               "-m", self.mqtt_config_path]
        return super().start(args=self.unshare[1:] + wrapper, env=env)


class ResolverTest(linktest.LinkTestCase):

    def setUp(self):
        super().setUp()
        self.unshare = namespace_command()
        if self.unshare is None:
            self.skipTest("unshare -m is not permitted here: no mount namespace for a private resolv.conf")
        try:
            self.name_server = SilentNameServer()
        except OSError as e:
            self.skipTest(f"cannot bind a loopback UDP port 53 for the silent name server: {e}")
        self.addCleanup(self.name_server.close)
        self.resolv_conf = os.path.join(self.folder, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write(f"nameserver {self.name_server.address}\noptions timeout:5 attempts:2\n")
        why = probe_lookup(self.unshare, self.resolv_conf, self.name_server)
        if why is not None:
            self.skipTest(why)
        self.broker = self.start_broker()

    def make_namespaced_daemon(self, connect_timeout):
        uris = [f"tcp://{NAME}:{self.broker.port}", f"tcp://127.0.0.1:{self.broker.port}"]
        daemon = NamespacedDaemon(self._subfolder("daemon"), uris, self.unshare, self.resolv_conf,
                                  mqtt_config={"connect_timeout_ms": connect_timeout * 1000})
        self.addCleanup(self._assert_no_sanitizer_report, daemon)
        self.addCleanup(daemon.close)
        return daemon

    def test_the_second_broker_serves_within_the_connect_timeout(self):
        daemon = self.make_namespaced_daemon(CONNECT_TIMEOUT)
        started = time.monotonic()
        daemon.start()
        served = f"MQTT link : connected to tcp://127.0.0.1:{self.broker.port}"
        self.wait_for(daemon, lambda: served in daemon.log(), "the second broker to serve",
                      timeout=CONNECT_TIMEOUT + 3)
        took = time.monotonic() - started
        self.assertTrue(self.name_server.wait_for_query(0), "the lookup never reached the silent name server")
        self.assertIn(f"MQTT link : cannot connect to tcp://{NAME}:{self.broker.port}: name resolution timed out",
                      daemon.log())
        self.assertLess(took, CONNECT_TIMEOUT + 3)
        link = self.link(self.broker.port, daemon)
        self.wait_serving(daemon, [link])

    def test_sigterm_during_the_lookup_ends_the_daemon_within_5_s(self):
        daemon = self.make_namespaced_daemon(30)
        daemon.start()
        self.assertTrue(self.name_server.wait_for_query(vpptest.TIMEOUT), "no lookup reached the name server")
        stopped = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait_exit(vpptest.TIMEOUT)
        took = time.monotonic() - stopped
        self.assertEqual(status, 0, daemon.stderr())
        self.assertLess(took, 5.0, daemon.stderr())


if __name__ == "__main__":
    unittest.main()
