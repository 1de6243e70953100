"""Support for the black-box tests of vppcmd.

A test builds what a gateway would have: a private mosquitto on a free loopback port
(`Broker`), a folder with the daemon's settings, MQTT layer configuration, group file and log
folder (`Daemon`), and a server-side MQTT client that publishes commands and collects results
(`MqttClient`). `DaemonTestCase` ties them to a unittest test and cleans up after it.

Every wait is bounded: `wait_until` polls a condition until a deadline and fails with a clear
message. Traffic goes to 127.0.0.1 only. The daemon under test is $VPPCMD_BIN.
"""

import copy
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

MOSQUITTO = "/usr/sbin/mosquitto"

# Generous, since the daemon may run under a sanitizer; passing tests never wait this long.
TIMEOUT = 30.0

# A log line: "2024-01-31 12:00:00 I : message".
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([TDIWEC]) : (.*)$")


def loc(source_file):
    """Regex for the "[file:line]" prefix of a log line written from `source_file`."""
    return r"\[" + re.escape(source_file) + r":\d+\]"


def wait_until(condition, timeout=TIMEOUT, interval=0.02, what="condition"):
    """Polls `condition` until it returns a true value, and returns that value.

    Raises AssertionError naming `what` when `timeout` seconds pass first.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def free_port():
    """A loopback TCP port on which nothing listened when it was chosen."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def deep_merge(base, overrides):
    """Copy of dict `base` with `overrides` merged in; nested dicts merge key by key."""
    merged = copy.deepcopy(base)
    for key, value in (overrides or {}).items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = deep_merge(merged[key], value)
        else:
            merged[key] = copy.deepcopy(value)
    return merged


class Broker:
    """A private mosquitto on a free loopback port, logging everything into its own folder."""

    def __init__(self, folder):
        self.port = free_port()
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.config_path = os.path.join(folder, "mosquitto.conf")
        self.log_path = os.path.join(folder, "mosquitto.log")
        with open(self.config_path, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    "log_dest stderr\nlog_type all\n")
        self._process = None
        self.start()

    @property
    def uri(self):
        """The broker's address as the MQTT layer configuration writes it."""
        return f"tcp://127.0.0.1:{self.port}"

    def start(self):
        """Starts the broker (again, on the same port) and waits until it accepts connections."""
        if self._process is not None:
            return
        with open(self.log_path, "ab") as log:
            self._process = subprocess.Popen([MOSQUITTO, "-c", self.config_path],
                                             stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL)
        try:
            wait_until(self._ready, timeout=10, what=f"mosquitto on port {self.port}")
        except AssertionError:
            self.stop()
            raise AssertionError(f"mosquitto did not come up:\n{self.log()}") from None

    def _ready(self):
        if self._process.poll() is not None:
            raise AssertionError(f"mosquitto exited with {self._process.returncode}:\n{self.log()}")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def stop(self):
        """Terminates the broker and waits (bounded) until it has exited."""
        if self._process is None:
            return
        self._process.terminate()
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None

    def log(self):
        """Everything the broker has logged so far."""
        with open(self.log_path, errors="replace") as f:
            return f.read()


class MqttClient:
    """A server-side MQTT client (python3-paho-mqtt, 1.x API) that records what it receives.

    Messages are kept as (topic, payload text) pairs in arrival order.
    """

    _count = 0

    def __init__(self, broker, client_id=None, timeout=TIMEOUT):
        MqttClient._count += 1
        self._client = mqtt.Client(client_id=client_id or f"vpptest-{os.getpid()}-{MqttClient._count}",
                                   clean_session=True, protocol=mqtt.MQTTv311)
        self._lock = threading.Lock()
        self._messages = []
        self._subscribed = set()
        self._connected = threading.Event()
        self._client.on_connect = self._on_connect
        self._client.on_message = self._on_message
        self._client.on_subscribe = self._on_subscribe
        self._client.connect("127.0.0.1", broker.port, keepalive=60)
        self._client.loop_start()
        if not self._connected.wait(timeout):
            self.close()
            raise AssertionError(f"test client could not connect to {broker.uri}")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            self._connected.set()

    def _on_message(self, client, userdata, message):
        with self._lock:
            self._messages.append((message.topic, message.payload.decode("utf-8", errors="replace")))

    def _on_subscribe(self, client, userdata, mid, granted_qos):
        with self._lock:
            self._subscribed.add(mid)

    def subscribe(self, topic, qos=1, timeout=TIMEOUT):
        """Subscribes to `topic` and waits for the broker's acknowledgement."""
        result, mid = self._client.subscribe(topic, qos)
        if result != mqtt.MQTT_ERR_SUCCESS:
            raise AssertionError(f"subscribe to {topic} failed: {mqtt.error_string(result)}")

        def acknowledged():
            with self._lock:
                return mid in self._subscribed
        wait_until(acknowledged, timeout, what=f"SUBACK for {topic}")

    def publish(self, topic, payload, qos=1, retain=False, timeout=TIMEOUT):
        """Publishes `payload` (text, or a dict/list sent as JSON) and waits until it is sent."""
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload)
        info = self._client.publish(topic, payload, qos=qos, retain=retain)
        if not info.wait_for_publish(timeout) and not info.is_published():
            raise AssertionError(f"publish to {topic} was not acknowledged within {timeout} s")

    def publish_burst(self, topic, payload, count, timeout=TIMEOUT):
        """Publishes text `payload` `count` times at QoS 0 without waiting in between, then
        waits until the last one has been written to the broker."""
        info = None
        for _ in range(count):
            info = self._client.publish(topic, payload, qos=0)
        if not info.wait_for_publish(timeout) and not info.is_published():
            raise AssertionError(f"burst to {topic} was not written within {timeout} s")

    def messages(self, topic=None):
        """The messages received so far, optionally only those on `topic`."""
        with self._lock:
            return [m for m in self._messages if topic is None or m[0] == topic]

    def wait_for_messages(self, count, topic=None, timeout=TIMEOUT):
        """Waits until at least `count` messages (on `topic`, if given) have arrived; returns them."""
        return wait_until(lambda: len(self.messages(topic)) >= count and self.messages(topic),
                          timeout, what=f"{count} message(s) on {topic or 'any topic'}")

    def wait_for_json(self, predicate, topic=None, timeout=TIMEOUT):
        """Waits for a received JSON message for which `predicate(parsed)` is true; returns it."""
        def match():
            for _, payload in self.messages(topic):
                try:
                    parsed = json.loads(payload)
                except ValueError:
                    continue
                if predicate(parsed):
                    return parsed
            return None
        return wait_until(match, timeout, what="a matching JSON message")

    def close(self):
        self._client.disconnect()
        self._client.loop_stop()


class Daemon:
    """One vppcmd process with its own settings, MQTT layer configuration, group file and log.

    `settings` and `mqtt_config` are merged over the defaults below (nested sections key by
    key). The defaults keep the daemon harmless and quick: echo as the generators, a short
    setting_wait, trace-level logging into the folder, and a logger service address on which
    nothing listens.
    """

    def __init__(self, folder, broker_uri, settings=None, mqtt_config=None, client_id="vpp-gw",
                 group="grp-test"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.client_id = client_id
        self.sub_topic = f"vpptest/{client_id}/command"
        self.pub_topic = f"vpptest/{client_id}/result"
        self.group_path = self._write("group", f"# test gateway\ndez_group={group}\n")
        self.settings = deep_merge(self.default_settings(), settings)
        self.mqtt_config = deep_merge({
            "broker_uri": broker_uri,
            "client_id": client_id,
            "topic_sub": self.sub_topic,
            "topic_pub": self.pub_topic,
            "connect_timeout_ms": 5000,
        }, mqtt_config)
        self.settings_path = self._write("dez.conf", json.dumps(self.settings, indent=2))
        self.mqtt_config_path = self._write("mqttif.conf", json.dumps(self.mqtt_config, indent=2))
        log = self.settings["log"]
        self.log_path = os.path.join(log["log_dir"], log["log_file"])
        self.stdout_path = os.path.join(folder, "stdout.txt")
        self.stderr_path = os.path.join(folder, "stderr.txt")
        self.process = None

    def default_settings(self):
        return {
            "cmd_substrate_code": "echo SUB-0001",
            "cmd_ssid_generater": "echo SSID-0001",
            "execute_wait_interval": 50,
            "mqtt": {"platform": "tarolink", "file_group": self.group_path},
            "hello": {
                "ack_timeout": 60000,
                "systemsetting_xml": os.path.join(self.folder, "SystemSetting.xml"),
                "setting_wait": 50,
                "appver": "-rider",
            },
            "exec_param": {"num_concurrent_exec": 3, "exec_retry_num": 1, "exec_retry_wait_interval": 3000},
            "http_conn": {"retry_num": 1, "retry_interval": 1000},
            "logger_http": {"logger_url": f"http://127.0.0.1:{free_port()}/"},
            "return_param": {"countup_number": False},
            "log": {
                "log_dir": os.path.join(self.folder, "log"),
                "log_file": "dez.log",
                "log_max_bytes": 10000000,
                "log_counts": 3,
                "log_level": 0,
            },
        }

    def _write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    @staticmethod
    def binary():
        path = os.environ.get("VPPCMD_BIN")
        if not path:
            raise AssertionError("VPPCMD_BIN must name the vppcmd binary under test")
        return path

    def start(self, args=None, env=None):
        """Starts the daemon with -c and -m (or with `args` instead), with the variables of
        `env` added to the environment, and returns at once."""
        if args is None:
            args = ["-c", self.settings_path, "-m", self.mqtt_config_path]
        run_env = dict(os.environ, **(env or {}))
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([self.binary()] + list(args), stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, cwd=self.folder, env=run_env)
        return self

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def wait_exit(self, timeout=TIMEOUT):
        """Waits until the daemon has exited and returns its exit status."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"vppcmd did not exit within {timeout} s; log:\n{self.log()}") from None

    def stop(self, sig=signal.SIGTERM, timeout=TIMEOUT):
        """Sends `sig` and returns the exit status."""
        self.send_signal(sig)
        return self.wait_exit(timeout)

    def close(self):
        """Kills the daemon if it still runs."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def log(self):
        """The log file's text so far ("" before it exists)."""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_messages(self):
        """The log as (level letter, message) pairs; lines without a time stamp are skipped."""
        pairs = []
        for line in self.log().splitlines():
            m = LOG_LINE.match(line)
            if m:
                pairs.append((m.group(1), m.group(2)))
        return pairs

    def find_log(self, pattern, level=None):
        """Index of the first log message matching regex `pattern` in full, or None."""
        regex = re.compile(pattern)
        for i, (lvl, message) in enumerate(self.log_messages()):
            if (level is None or lvl == level) and regex.fullmatch(message):
                return i
        return None

    def wait_for_log(self, pattern, level=None, timeout=TIMEOUT):
        """Waits until a log message matches regex `pattern` in full; returns its index.

        Fails at once, with the log and stderr, when the daemon exits first.
        """
        def found():
            index = self.find_log(pattern, level)
            if index is None and self.process.poll() is not None:
                raise AssertionError(f"vppcmd exited ({self.process.returncode}) before logging "
                                     f"{pattern!r}; log:\n{self.log()}\nstderr:\n{self.stderr()}")
            return index is not None and (index,)
        return wait_until(found, timeout, what=f"log line {pattern!r}")[0]

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()


class DaemonTestCase(unittest.TestCase):
    """Base class: a temporary folder per test, and brokers, daemons and clients that are
    stopped and removed when the test ends."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vppcmd-system-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self._made = 0

    def _subfolder(self, kind):
        self._made += 1
        return os.path.join(self.folder, f"{kind}-{self._made}")

    def start_broker(self):
        broker = Broker(self._subfolder("broker"))
        self.addCleanup(broker.stop)
        return broker

    def make_daemon(self, broker_uri, **kwargs):
        """A `Daemon` (not yet started) in a fresh folder; see `Daemon` for the arguments."""
        daemon = Daemon(self._subfolder("daemon"), broker_uri, **kwargs)
        self.addCleanup(self._assert_no_sanitizer_report, daemon)
        self.addCleanup(daemon.close)
        return daemon

    def _assert_no_sanitizer_report(self, daemon):
        # A sanitizer report does not always end the daemon; it must not pass unseen.
        if os.path.exists(daemon.stderr_path):
            for marker in ("Sanitizer", "runtime error"):
                self.assertNotIn(marker, daemon.stderr())

    def start_session(self, settings=None, prepare=None):
        """A broker, a server client subscribed to the result topic, and a running daemon whose
        MQTT session is up; kept as self.broker, self.server and self.daemon. `prepare(daemon)`
        may write files into the daemon's folder before it starts."""
        self.broker = self.start_broker()
        self.daemon = self.make_daemon(self.broker.uri, settings=settings)
        if prepare is not None:
            prepare(self.daemon)
        self.server = self.connect_client(self.broker)
        self.server.subscribe(self.daemon.pub_topic)
        self.daemon.start()
        self.daemon.wait_for_log(r"      subscribe Topic --> .*")
        return self.daemon

    def send(self, message):
        """Publishes a command (text, or a dict sent as JSON) from the server client."""
        self.server.publish(self.daemon.sub_topic, message)

    def connect_client(self, broker, **kwargs):
        client = MqttClient(broker, **kwargs)
        self.addCleanup(client.close)
        return client

    def assertLogInOrder(self, daemon, patterns):
        """Each regex of `patterns` matches a log message in full, in this order."""
        messages = [m for _, m in daemon.log_messages()]
        position = 0
        for pattern in patterns:
            regex = re.compile(pattern)
            while position < len(messages) and not regex.fullmatch(messages[position]):
                position += 1
            if position == len(messages):
                self.fail(f"no log message matching {pattern!r} after the earlier ones; log:\n{daemon.log()}")
            position += 1
