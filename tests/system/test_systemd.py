"""vppcmd under a unit of Type=notify: readiness, status lines, watchdog pings and the stop."""

import os
import re
import signal
import socket
import threading
import unittest

import vpptest
from test_lifecycle import start_on_defaults

CONNECTED = r"    initConn : MQTT Connect -> success \(0\)"


class NotifySocket:
    """The service manager's end: a unix datagram socket that records every notification with
    the daemon's log as it stood when the notification arrived."""

    def __init__(self, folder, daemon):
        self.path = os.path.join(folder, "notify.sock")
        self._daemon = daemon
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.bind(self.path)
        self._socket.settimeout(0.1)
        self._lock = threading.Lock()
        self._received = []
        self._running = True
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while self._running:
            try:
                data = self._socket.recv(4096)
            except socket.timeout:
                continue
            log = [m for _, m in self._daemon.log_messages()]
            with self._lock:
                self._received.append((data.decode(), log))

    def received(self):
        """(notification text, log messages at its arrival) pairs, in arrival order."""
        with self._lock:
            return list(self._received)

    def wait_for(self, state, count=1):
        """Waits until `count` notifications carry the line `state`; returns the last of them."""
        def found():
            matching = [r for r in self.received() if state in r[0].split("\n")]
            return len(matching) >= count and matching[count - 1]
        return vpptest.wait_until(found, what=f"{count} x {state} on the notify socket")

    def close(self):
        self._running = False
        self._thread.join(timeout=5)
        self._socket.close()


class NotifyTest(vpptest.DaemonTestCase):

    def test_ready_after_the_session_opens_watchdog_pings_and_stopping_after_sigterm(self):
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri, settings={"hello": {"setting_wait": 200}})
        notify = NotifySocket(self.folder, daemon)
        self.addCleanup(notify.close)
        daemon.start(env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "2000000"})

        text, log = notify.wait_for("READY=1")
        self.assertIn("STATUS=waiting setting_wait (200 ms)", text.split("\n"))
        self.assertTrue(any(re.fullmatch(CONNECTED, m) for m in log),
                        f"READY=1 came before the session was open; log then:\n{log}")
        states = [t for t, _ in notify.received()]
        self.assertEqual(states[0], "STATUS=connecting to the MQTT broker")

        # Serving names the broker it is connected to, then the counts.
        notify.wait_for("STATUS=serving, connected to " + broker.uri + "; 0 commands, 0 failed, 0 waiting")
        # A 2 s watchdog wants a ping every second; a few of them show that they keep coming.
        notify.wait_for("WATCHDOG=1", count=3)
        self.assertNotIn("STOPPING=1", "\n".join(t for t, _ in notify.received()))

        # A lost broker is what the status shows then, with the next attempt, and the counts.
        broker.stop()
        unreachable = re.compile(r"STATUS=broker unreachable since \d\d:\d\d:\d\d \(.+\), next attempt in \d+ s"
                                 r"; 0 commands, 0 failed, 0 waiting")
        vpptest.wait_until(lambda: any(unreachable.fullmatch(line) for t, _ in notify.received()
                                       for line in t.split("\n")), what="the lost broker in the status")

        daemon.send_signal(signal.SIGTERM)
        text, log = notify.wait_for("STOPPING=1")
        self.assertIn("STATUS=stopping", text.split("\n"))
        self.assertTrue(any("receive signal -> 15" in m for m in log), log)
        self.assertEqual(daemon.wait_exit(), 0)


class DefaultsStatusTest(vpptest.DaemonTestCase):

    def test_status_says_the_daemon_runs_on_built_in_defaults(self):
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri)
        notify = NotifySocket(self.folder, daemon)
        self.addCleanup(notify.close)
        start_on_defaults(self, daemon, "[1]", env={"NOTIFY_SOCKET": notify.path})

        text, _ = notify.wait_for("READY=1")
        states = [t for t, _ in notify.received()]
        self.assertEqual(states[0], f"STATUS=running on built-in defaults: {daemon.settings_path}: "
                                    "expected a JSON object, found an array")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


def journal_env(daemon):
    """The environment under which the daemon takes its stderr for the journal: systemd names
    the stream it connected as stderr, and the daemon compares it with its own."""
    open(daemon.stderr_path, "wb").close()
    st = os.stat(daemon.stderr_path)
    return {"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"}


class JournalTest(vpptest.DaemonTestCase):

    def start(self, journal, settings=None, serving=CONNECTED):
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri, settings=vpptest.deep_merge({"colour": "red"}, settings))
        daemon.start(env=journal_env(daemon) if journal else None)
        if serving is None:
            vpptest.wait_until(lambda: "ignored : unknown key" in daemon.stderr(), what="the warning on stderr")
        else:
            daemon.wait_for_log(serving)
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        return daemon

    def test_warnings_and_errors_also_go_to_stderr_under_systemd(self):
        daemon = self.start(journal=True)
        lines = daemon.stderr().splitlines()
        ignored = rf'settings file {re.escape(daemon.settings_path)} : "colour" ignored : unknown key'
        self.assertTrue(any(re.fullmatch(r"<4>vppcmd: \[dez_cmd\.cpp:\d+\]  " + ignored, line) for line in lines),
                        lines)
        # Only warnings and worse; the log file keeps every line in its own form.
        self.assertFalse(any("Start DEZ Application" in line for line in lines), lines)
        # The MQTT layer's lines ("connected to ...") come through the log once, not raw besides.
        self.assertFalse(any(line.startswith("mqttif:") for line in lines), lines)
        self.assertIsNotNone(daemon.find_log(r"\[dez_cmd\.cpp:\d+\]  " + ignored, level="W"))

    def test_routine_warnings_stay_in_the_log_file(self):
        # The hello, unacknowledged, and the stop of a gateway that served nothing.
        hello = r"\[CommandRunner\.cpp:\d+\]    no execution command : name -> hello"
        daemon = self.start(journal=True, serving=hello)
        self.assertNotIn("no execution command", daemon.stderr())
        self.assertNotIn("left at stop", daemon.stderr())
        self.assertIsNotNone(daemon.find_log(hello, level="W"))

    def test_warnings_reach_the_journal_whatever_the_log_level(self):
        daemon = self.start(journal=True, settings={"log": {"log_level": 6}}, serving=None)
        self.assertIn('"colour" ignored : unknown key', daemon.stderr())
        self.assertEqual(daemon.log_messages(), [])

    def test_nothing_goes_to_stderr_otherwise(self):
        daemon = self.start(journal=False)
        self.assertNotIn("vppcmd:", daemon.stderr())


if __name__ == "__main__":
    unittest.main()


class StartFailureStatusTest(vpptest.DaemonTestCase):

    def test_a_missing_tls_file_is_named_before_any_connect(self):
        missing = os.path.join(self.folder, "no-such-ca.pem")
        # Nothing listens there: a connect attempt would say so on stderr.
        daemon = self.make_daemon(f"ssl://127.0.0.1:{vpptest.free_port()}", mqtt_config={"ca_file": missing})
        notify = NotifySocket(self.folder, daemon)
        self.addCleanup(notify.close)
        for journal in (False, True):
            with self.subTest(journal=journal):
                env = {"NOTIFY_SOCKET": notify.path, **(journal_env(daemon) if journal else {})}
                daemon.start(env=env)
                self.assertEqual(daemon.wait_exit(), 1)

                reason = f"ca_file {missing}: No such file or directory"
                lines = daemon.stderr().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("start failed", lines[0])
                self.assertTrue(lines[0].endswith(reason), lines)
                if journal:
                    self.assertTrue(lines[0].startswith("<3>vppcmd: "), lines)
                text, _ = notify.wait_for("STOPPING=1", count=2 if journal else 1)
                self.assertIn("STATUS=start failed: " + reason, text.split("\n"))
                self.assertIsNotNone(daemon.find_log(r"\[dez_cmd\.cpp:\d+\]  start failed : " + re.escape(reason),
                                                     level="E"))
                self.assertIsNone(daemon.find_log(r".*MQTT Communication : initialize.*"))

