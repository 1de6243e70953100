"""Support for the tests of the daemon's broker link: brokers that are restarted with other
settings, the server's side on each broker, and the check that the daemon serves.

"Serves" is judged as the server sees it: a command published on the daemon's subscribe topic
is answered on its publish topic. The probe is a command of an unknown type, which the daemon
answers at once with a failure reply carrying the probe's trace id.
"""

import itertools
import json
import os
import pwd
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

import vpptest

OPENSSL = "/usr/bin/openssl"


class ConfigurableBroker(vpptest.Broker):
    """A `vpptest.Broker` whose configuration may change between restarts: extra `options`
    lines, and a TLS listener on `tls_port` serving `certfile` (with `keyfile`). The plain
    listener on `port` stays, for the server's side."""

    def __init__(self, folder, options=(), tls=None):
        self.options = list(options)
        self.tls = tls  # None, or {"certfile": ..., "keyfile": ...}
        self.tls_port = vpptest.free_port()
        super().__init__(folder)

    @property
    def tls_uri(self):
        return f"ssl://127.0.0.1:{self.tls_port}"

    def start(self):
        lines = [f"listener {self.port} 127.0.0.1"]
        if self.tls:
            lines += [f"listener {self.tls_port} 127.0.0.1",
                      f"certfile {self.tls['certfile']}", f"keyfile {self.tls['keyfile']}"]
        lines += ["allow_anonymous true"] if not any(o.startswith("allow_anonymous") for o in self.options) else []
        # Run as root, mosquitto would switch to its own user before reading the TLS files in the
        # test's private folder; naming the current user keeps it as it is.
        lines += self.options + [f"user {pwd.getpwuid(os.getuid()).pw_name}", "log_dest stderr", "log_type all"]
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        super().start()

    def restart(self, options=None, tls=None):
        """Stops the broker and starts it again on the same ports with new settings; returns the
        length of its log before the new start, for `log_since`."""
        self.stop()
        if options is not None:
            self.options = list(options)
        if tls is not None:
            self.tls = tls
        mark = len(self.log())
        self.start()
        return mark

    def log_since(self, mark):
        return self.log()[mark:]


def make_certificates(folder):
    """Two unrelated CAs and, signed by each, a broker certificate for 127.0.0.1; returns the
    paths by name: "ca", and "good" and "stranger" as {"certfile", "keyfile"}."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run([OPENSSL, *args], cwd=folder, check=True, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with open(os.path.join(folder, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    certificates = {}
    for ca, server in (("ca", "good"), ("other-ca", "stranger")):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-keyout", f"{ca}.key", "-out", f"{ca}.crt", "-subj", f"/CN=vpptest {ca}")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{server}.key", "-out", f"{server}.csr", "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", f"{server}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.cnf", "-out", f"{server}.crt")
        certificates[server] = {"certfile": os.path.join(folder, f"{server}.crt"),
                                "keyfile": os.path.join(folder, f"{server}.key")}
    certificates["ca"] = os.path.join(folder, "ca.crt")
    return certificates


class ServerLink:
    """The server's side on one broker: subscribed to the daemon's results, again after every
    reconnect, so that it outlives restarts of its broker (paho reconnects by itself). With
    `clean_session` False the broker keeps what comes for it while it reconnects."""

    _count = itertools.count(1)

    def __init__(self, port, result_topic, clean_session=True):
        self.port = port
        self._result_topic = result_topic
        self._lock = threading.Lock()
        self._replies = []
        self._subscribed = threading.Event()
        self._client = mqtt.Client(client_id=f"vpptest-server-{os.getpid()}-{next(self._count)}",
                                   clean_session=clean_session, protocol=mqtt.MQTTv311)
        self._client.on_connect = self._on_connect
        self._client.on_disconnect = lambda *args: self._subscribed.clear()
        self._client.on_subscribe = lambda *args: self._subscribed.set()
        self._client.on_message = self._on_message
        self._client.reconnect_delay_set(min_delay=0.2, max_delay=1)
        self._client.connect_async("127.0.0.1", port, keepalive=30)
        self._client.loop_start()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(self._result_topic, 1)

    def _on_message(self, client, userdata, message):
        try:
            parsed = json.loads(message.payload)
        except ValueError:
            return
        if isinstance(parsed, dict):
            with self._lock:
                self._replies.append(parsed)

    def ready(self):
        return self._subscribed.is_set()

    def publish(self, topic, payload):
        """Publishes at QoS 1 without waiting; a message for a broker that is away is dropped."""
        if self.ready():
            self._client.publish(topic, payload if isinstance(payload, str) else json.dumps(payload), qos=1)

    def replies(self, trace_id=None):
        with self._lock:
            return [r for r in self._replies if trace_id is None or r.get("trace_id") == trace_id]

    def close(self):
        self._client.disconnect()
        self._client.loop_stop()


class LinkTestCase(vpptest.DaemonTestCase):
    """Brokers, server links and daemons for the broker-link tests, all cleaned up at the end."""

    _probes = itertools.count(1)

    def start_configurable_broker(self, options=(), tls=None):
        broker = ConfigurableBroker(self._subfolder("broker"), options, tls)
        self.addCleanup(broker.stop)
        return broker

    def link(self, port, daemon, clean_session=True):
        link = ServerLink(port, daemon.pub_topic, clean_session)
        self.addCleanup(link.close)
        return link

    def wait_serving(self, daemon, links, timeout=vpptest.TIMEOUT):
        """Publishes a probe on every ready link about once a second until one is answered;
        returns the index in `links` of the link whose broker carried the answer. Fails at once
        when the daemon exits."""
        deadline = time.monotonic() + timeout
        probes = set()
        while True:
            if daemon.process.poll() is not None:
                self.fail(f"vppcmd exited ({daemon.process.returncode}) instead of serving; "
                          f"stderr:\n{daemon.stderr()}\nlog tail:\n{daemon.log()[-3000:]}")
            trace_id = f"probe-{next(self._probes)}"
            probes.add(trace_id)
            for link in links:
                link.publish(daemon.sub_topic, {"trace_id": trace_id, "order": [{"commandtype": "Probe", "number": 0}]})
            round_end = min(deadline, time.monotonic() + 1.0)
            while time.monotonic() < round_end:
                for index, link in enumerate(links):
                    if any(r.get("trace_id") in probes for r in link.replies()):
                        return index
                time.sleep(0.02)
            if time.monotonic() >= deadline:
                self.fail(f"vppcmd did not answer a probe within {timeout} s; stderr:\n{daemon.stderr()}")

    def wait_for(self, daemon, condition, what, timeout=vpptest.TIMEOUT):
        """`vpptest.wait_until` that shows the daemon's stderr when it times out."""
        try:
            return vpptest.wait_until(condition, timeout=timeout, what=what)
        except AssertionError as e:
            self.fail(f"{e}; vppcmd stderr:\n{daemon.stderr()}")

    def assert_running(self, daemon):
        self.assertIsNone(daemon.process.poll(), f"vppcmd exited; stderr:\n{daemon.stderr()}")
