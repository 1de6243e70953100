"""SIGHUP reads both files again: a good edit applies without a restart while commands run, a
value out of its range gets its default as at a start, a file a start could not take either is
refused and changes nothing, a new broker takes over the session; `vppcmd
--reload`, the unit's ExecReload, returns once the reload is applied or refused."""

import json
import os
import re
import signal
import subprocess
import unittest

import vpptest
from vpptest import loc
from test_device_commands import DeviceCommandTestCase, LoggerSim, PV, READ, order
from test_systemd import NotifySocket

RELOAD = loc("Reload.cpp")
HTTP = loc("HttpConnectionManager.cpp")
APPLIED = RELOAD + r"  reload : settings applied -> (.*)"


class ReloadTestCase(DeviceCommandTestCase):

    def start(self, settings=None, env=None):
        """Simulator, broker, server client and a daemon whose notifications are recorded; `env`
        is added to the daemon's environment."""
        self.sim = LoggerSim(self._subfolder("logger_sim"))
        self.addCleanup(self.sim.stop)
        self.broker = self.start_broker()
        self.daemon = self.make_daemon(self.broker.uri, settings=vpptest.deep_merge(
            {"logger_http": {"logger_url": self.sim.url}, "hello": {"ack_timeout": 60000}}, settings))
        self.notify = NotifySocket(self.folder, self.daemon)
        self.addCleanup(self.notify.close)
        self.server = self.connect_client(self.broker)
        self.server.subscribe(self.daemon.pub_topic)
        self.daemon.start(env=dict({"NOTIFY_SOCKET": self.notify.path}, **(env or {})))
        self.notify.wait_for("READY=1")
        self.send({"order": [{"commandtype": "hello ack"}]})
        return self.daemon

    def edit(self, settings=None, mqtt=None):
        """Rewrites the files with these changes over what they held at start (so that an edit
        undoes the last one), and sends SIGHUP."""
        daemon = self.daemon
        if settings is not None:
            daemon._write("dez.conf", json.dumps(vpptest.deep_merge(daemon.settings, settings), indent=2))
        if mqtt is not None:
            daemon._write("mqttif.conf", json.dumps(vpptest.deep_merge(daemon.mqtt_config, mqtt), indent=2))
        daemon.send_signal(signal.SIGHUP)

    def statuses(self, trace_id):
        return [r["values"][0]["status"] for r in self.replies(trace_id) if r.get("values")]

    def periodic_after(self, count):
        vpptest.wait_until(lambda: len(self.replies("periodic")) > count, what="the periodic command going on")


class GoodEditTest(ReloadTestCase):

    def test_log_level_and_time_out_apply_while_commands_run(self):
        daemon = self.start({"log": {"log_level": 2}, "http_conn": {"retry_num": 0, "timeout": 60000}})
        self.send(order(READ, "periodic", 99, dict(PV, epc="0x80"), period=1))
        vpptest.wait_until(lambda: self.replies("periodic"), what="the first periodic reply")
        # Every logger request now takes 3 s; one command is under way when the reload comes.
        self.sim.control(mode="slow", delay=3)
        self.send(order(READ, "slow", 7, dict(PV, epc="0x88")))
        vpptest.wait_until(lambda: any("0x88" in (r["body"] or "").lower() for r in self.sim.requests()),
                           what="the slow command at the logger")
        periodic = len(self.replies("periodic"))
        self.assertIsNone(daemon.find_log(r".*", level="D"))

        self.edit({"log": {"log_level": 0}, "http_conn": {"timeout": 1000}})
        index = daemon.wait_for_log(APPLIED)
        self.assertEqual(re.fullmatch(APPLIED, daemon.log_messages()[index][1]).group(1),
                         "http_conn.timeout, log.log_level")
        self.notify.wait_for("RELOADING=1")
        self.notify.wait_for("READY=1", count=2)
        # The running command keeps its own time-out and gets the logger's answer (a time-out
        # would leave the status empty).
        vpptest.wait_until(lambda: self.statuses("slow"), what="the slow command's reply")
        self.assertEqual(len(self.statuses("slow")), 1)
        self.assertNotEqual(self.statuses("slow")[0], "", daemon.log())
        # Later requests give up after the new second; debug lines now reach the log.
        self.periodic_after(periodic)
        timed_out = daemon.wait_for_log(HTTP + r" in httpPostPlane : failed -> Timeout was reached")
        self.assertGreater(timed_out, index)
        self.assertTrue(any(level == "D" for level, _ in daemon.log_messages()[index:]))
        self.assertEqual(daemon.stop(), 0, daemon.stderr())

    def test_keys_read_once_are_named_and_keep_their_value(self):
        daemon = self.start()
        self.edit({"hello": {"ack_timeout": 5000}, "mqtt": {"platform": "stonewake"},
                   "exec_param": {"max_workers": 4}})
        daemon.wait_for_log(APPLIED.replace("(.*)", "exec_param\\.max_workers"))
        daemon.wait_for_log(RELOAD + r"  reload : needs a restart: mqtt\.platform, hello\.ack_timeout", level="W")
        # The statistics show the pool's new bound.
        daemon.send_signal(signal.SIGUSR1)
        daemon.wait_for_log(r".*  receive signal -> 10 \(SIGUSR1\) : statistics : .* workers_max=4( .*)?")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class BrokenEditTest(ReloadTestCase):

    def test_a_broken_edit_is_refused_until_a_fixed_one_applies(self):
        daemon = self.start({"log": {"log_level": 2}})
        self.send(order(READ, "periodic", 99, dict(PV, epc="0x80"), period=1))
        vpptest.wait_until(lambda: self.replies("periodic"), what="the first periodic reply")

        settings = re.escape(daemon.settings_path)
        mqtt = re.escape(daemon.mqtt_config_path)
        # Files half written: a start could not take them either.
        cases = [
            ("dez.conf", '{"log": {"log_level": 0', daemon.settings_path,
             RELOAD + rf'  reload refused : {settings} : is not valid JSON: .+'),
            ("mqttif.conf", '{"qos": ', daemon.mqtt_config_path,
             RELOAD + rf'  reload refused : {mqtt} : .*is not valid JSON: .+'),
        ]
        for number, (name, text, path, line) in enumerate(cases, start=1):
            with self.subTest(path=path):
                daemon._write("dez.conf", json.dumps(daemon.settings))
                daemon._write("mqttif.conf", json.dumps(daemon.mqtt_config))
                daemon._write(name, text)
                daemon.send_signal(signal.SIGHUP)
                daemon.wait_for_log(line, level="E")
                # The refusal comes after the link and the counts that the status shows otherwise.
                status = re.compile(r"STATUS=serving, connected to " + re.escape(self.broker.uri) +
                                    r"; \d+ commands, \d+ failed, \d+ waiting; reload refused: " +
                                    re.escape(path) + ": .+")
                vpptest.wait_until(lambda: any(status.fullmatch(s) for t, _ in self.notify.received()
                                               for s in t.split("\n")), what="the refusal in the status")
                self.notify.wait_for("READY=1", count=1 + number)
                # Nothing changed: no debug line, and the daemon serves on.
                self.assertIsNone(daemon.find_log(r".*", level="D"))
                periodic = len(self.replies("periodic"))
                self.periodic_after(periodic)

        daemon._write("mqttif.conf", json.dumps(daemon.mqtt_config))
        self.edit({"log": {"log_level": 0}}, None)
        daemon.wait_for_log(APPLIED.replace("(.*)", r"log\.log_level"))
        vpptest.wait_until(lambda: daemon.find_log(r".*", level="D") is not None, what="a debug line")
        self.notify.wait_for("READY=1", count=4)
        last_status = [s for t, _ in self.notify.received() for s in t.split("\n") if s.startswith("STATUS=")][-1]
        self.assertNotIn("refused", last_status)
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class OutOfRangeEditTest(ReloadTestCase):
    """A value out of its range gets its default at a reload as at a start, with the start's
    warning, and the rest of the file applies."""

    def test_values_out_of_range_get_their_default_as_at_a_start(self):
        daemon = self.start({"log": {"log_level": 0}})
        settings = re.escape(daemon.settings_path)
        mqtt = re.escape(daemon.mqtt_config_path)
        self.edit({"log": {"log_level": 9}, "http_conn": {"timeout": 1000}}, {"qos": 7})
        index = daemon.wait_for_log(APPLIED)
        self.assertEqual(re.fullmatch(APPLIED, daemon.log_messages()[index][1]).group(1),
                         "http_conn.timeout, log.log_level")
        self.assertIsNotNone(daemon.find_log(
            RELOAD + rf'  settings file {settings} : "log\.log_level" must be from 0 to 6, found 9 : '
                     r'using the default 2', level="W"), daemon.log())
        self.assertIsNotNone(daemon.find_log(
            rf'.*  MQTT link : configuration file {mqtt}: "qos" must be a whole number from 0 to 1, found 7: '
            r'using the default 1', level="W"), daemon.log())
        self.assertIsNone(daemon.find_log(r".*reload refused.*"), daemon.log())
        self.notify.wait_for("READY=1", count=2)
        last_status = [s for t, _ in self.notify.received() for s in t.split("\n") if s.startswith("STATUS=")][-1]
        self.assertNotIn("refused", last_status)
        # The default level (2) holds back debug lines from now on.
        debug_lines = sum(1 for level, _ in daemon.log_messages() if level == "D")
        self.send(order(READ, "after", 5, dict(PV, epc="0x80")))
        vpptest.wait_until(lambda: self.replies("after"), what="a reply after the reload")
        self.assertEqual(sum(1 for level, _ in daemon.log_messages() if level == "D"), debug_lines)
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class BrokerMoveTest(ReloadTestCase):

    def test_a_changed_broker_uri_moves_the_session_without_losing_a_command(self):
        daemon = self.start()
        self.send(order(READ, "periodic", 99, dict(PV, epc="0x80"), period=1))
        vpptest.wait_until(lambda: self.replies("periodic"), what="the first periodic reply")
        second = self.start_broker()
        moved = self.connect_client(second)
        moved.subscribe(daemon.pub_topic)

        self.edit(None, {"broker_uri": second.uri})
        index = daemon.wait_for_log(RELOAD + r"  (reload : MQTT layer configuration applied|reload refused : .*)")
        self.assertNotIn("refused", daemon.log_messages()[index][1])
        # The periodic command registered before goes on, now through the second broker, and a
        # command sent there is answered.
        vpptest.wait_until(lambda: any(json.loads(p).get("trace_id") == "periodic"
                                       for _, p in moved.messages(daemon.pub_topic)),
                           what="a periodic reply through the second broker")
        moved.publish(daemon.sub_topic, json.dumps(order(READ, "there", 8, dict(PV, epc="0x80"))))
        vpptest.wait_until(lambda: any(json.loads(p).get("trace_id") == "there"
                                       for _, p in moved.messages(daemon.pub_topic)),
                           what="the reply through the second broker")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class ReloadAndWaitTest(ReloadTestCase):
    """`vppcmd --reload PID` returns only once the daemon answered: what it changed is in effect
    (the log line is there) when it returns, and a refusal is its exit status 1."""

    def reload_and_wait(self, daemon, runtime):
        return subprocess.run([vpptest.Daemon.binary(), "--reload", str(daemon.process.pid)],
                              env=dict(os.environ, RUNTIME_DIRECTORY=runtime), capture_output=True, text=True,
                              timeout=vpptest.TIMEOUT * 3)

    def test_returns_after_the_reload_applied_or_refused(self):
        runtime = os.path.join(self.folder, "run")
        os.makedirs(runtime)
        daemon = self.start({"log": {"log_level": 2}}, env={"RUNTIME_DIRECTORY": runtime})
        for number, log_level in enumerate((1, 0, 2), start=1):
            with self.subTest(log_level=log_level):
                daemon._write("dez.conf", json.dumps(vpptest.deep_merge(daemon.settings,
                                                                        {"log": {"log_level": log_level}})))
                result = self.reload_and_wait(daemon, runtime)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                applied = [m for _, m in daemon.log_messages() if re.fullmatch(APPLIED, m)]
                self.assertEqual(len(applied), number, daemon.log())
                self.assertEqual(re.fullmatch(APPLIED, applied[-1]).group(1), "log.log_level")

        daemon._write("dez.conf", '{"log": {"log_level": 1')
        result = self.reload_and_wait(daemon, runtime)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"^vppcmd: reload refused: " + re.escape(daemon.settings_path) +
                         r': is not valid JSON: .+\n$')
        self.assertIsNotNone(daemon.find_log(RELOAD + r"  reload refused : .*", level="E"))
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


if __name__ == "__main__":
    unittest.main()
