"""Fleet statistics: the report on the broker, the Prometheus text file, the stop's last report
and the settings that turn it off."""

import json
import os
import re
import signal
import subprocess
import unittest

from prometheus_client.parser import text_string_to_metric_families

import vpptest
from vpptest import loc
from test_device_commands import DeviceCommandTestCase, PV, READ, WRITE, order

SIGNALS = loc("Signals.cpp")
REPORTER = loc("StatsReporter.cpp")
LOOP = loc("MainLoop.cpp")


def read(trace_id, number):
    return order(READ, trace_id, number, dict(PV, epc="0x80"))


class StatsTestCase(DeviceCommandTestCase):

    def start_with_stats(self, stats, settings=None):
        self.stats_topic = "vpptest/vpp-gw/stats"
        self.prom_path = os.path.join(self.folder, "vppcmd.prom")
        section = dict({"topic": self.stats_topic, "interval": 1, "file": self.prom_path}, **stats)
        daemon = self.start(vpptest.deep_merge({"stats": section}, settings))
        return daemon

    def reports(self):
        return [json.loads(p) for _, p in self.server.messages(self.stats_topic)]

    def report_where(self, predicate, what):
        def match():
            latest = self.reports()
            return latest and predicate(latest[-1]) and (latest[-1],)
        return vpptest.wait_until(match, what=what)[0]


class ScriptedRunTest(StatsTestCase):

    def test_report_and_text_file_count_what_happened(self):
        # Everything up to the flood arrives during setting_wait: the daemon's own hello and two
        # reads fill max_waiting, three more reads are refused. The hello has no system settings
        # file to describe and publishes nothing: nine results in all.
        daemon = self.start_with_stats({}, {"hello": {"setting_wait": 3000},
                                            "exec_param": {"max_waiting": 3}})
        self.server.subscribe(self.stats_topic)
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        for number in range(1, 6):
            self.send(read(f"F-{number}", number))
        for number in range(1, 6):
            vpptest.wait_until(lambda: self.replies(f"F-{number}"), what=f"the reply to F-{number}")

        self.sim.control(mode="failure", count=1)
        self.assertEqual(self.reply(read("R-1", 11))["values"][0]["status"], "FAILURE")
        self.sim.control(mode="slow", delay=0.5, count=1)
        self.assertEqual(self.reply(read("R-2", 12))["values"][0]["status"], "SUCCESS")
        self.assertEqual(self.reply(order(WRITE, "W-1", 13, dict(PV, epc="0x80", setvalue="0x31")))
                         ["values"][0]["status"], "SUCCESS")
        self.assertEqual(self.reply(order("Bogus", "U-1", 14))["values"][0]["status"], "FAILURE")
        self.send(json.dumps({"order": [{"commandtype": "hello ack"}]}))
        self.send("")
        self.send("not json")

        expected_commands = {"failed": 5, "malformed": 2, "received": 10, "refused": 3}
        report = self.report_where(lambda r: r["commands"] == expected_commands and r["results"] == 9
                                   and r["waiting"] == 0 and r["workers"]["busy"] == 0,
                                   "a report with every message counted")
        self.assertEqual(report["results"], len(self.server.messages(daemon.pub_topic)))
        self.assertEqual(report["logger"]["requests"], len(self.sim.requests()))
        self.assertEqual((report["logger"]["requests"], report["logger"]["errors"],
                          report["logger"]["timeouts"]), (5, 1, 0))
        self.assertEqual(report["link"], {"broker": self.broker.uri, "connects": 1, "losses": 0, "selftest_failures": 0})
        self.assertEqual(report["outbox"], {"dropped": 0, "refused": 0})
        self.assertEqual((report["periodic"], report["workers"]["max"], report["version"]), (0, 32, "0.1.0"))
        self.assertRegex(report["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.assertGreater(report["rss_kib"], 0)
        self.assertEqual(list(report), sorted(report))
        # The slow request shows in the interval it ended in; an interval without a request
        # has no times.
        slow = [r["logger"] for r in self.reports() if r["logger"]["max_ms"] >= 500]
        self.assertTrue(slow, [r["logger"] for r in self.reports()])
        self.assertGreaterEqual(slow[0]["p99_ms"], 500)
        self.report_where(lambda r: r["logger"]["requests"] == 5 and
                          (r["logger"]["max_ms"], r["logger"]["p50_ms"], r["logger"]["p99_ms"]) == (0, 0, 0),
                          "a report of an interval without a logger request")

        # The text file: Prometheus text with the same counts.
        def samples():
            with open(self.prom_path) as f:
                families = list(text_string_to_metric_families(f.read()))
            values = {s.name: s.value for family in families for s in family.samples}
            return values.get("vppcmd_commands_received_total") == 10 and values
        values = vpptest.wait_until(samples, what="the text file with every message counted")
        self.assertEqual({name: values[f"vppcmd_{name}"] for name in (
            "commands_received_total", "commands_refused_total", "commands_failed_total",
            "commands_malformed_total", "results_total", "logger_requests_total", "logger_errors_total",
            "logger_timeouts_total", "link_connects_total", "link_losses_total", "outbox_dropped_total",
            "outbox_refused_total", "waiting", "periodic", "workers_max")}, {
            "commands_received_total": 10, "commands_refused_total": 3, "commands_failed_total": 5,
            "commands_malformed_total": 2, "results_total": 9, "logger_requests_total": 5,
            "logger_errors_total": 1, "logger_timeouts_total": 0, "link_connects_total": 1,
            "link_losses_total": 0, "outbox_dropped_total": 0, "outbox_refused_total": 0, "waiting": 0, "periodic": 0, "workers_max": 32})
        self.assertEqual([n for n in os.listdir(self.folder) if "vppcmd.prom" in n], ["vppcmd.prom"])

        daemon.send_signal(signal.SIGUSR1)
        daemon.wait_for_log(SIGNALS + r"    receive signal -> 10 \(SIGUSR1\) : statistics : received=10 refused=3 "
                            r"malformed=2 failed=5 results=9 waiting=0 periodic=0 workers_busy=0 workers_max=32 "
                            r"logger_requests=5 logger_errors=1 logger_timeouts=0 .*")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class StopReportTest(StatsTestCase):

    def test_a_stop_publishes_a_last_report(self):
        # An interval far beyond the test: the only report is the one of the stop.
        daemon = self.start_with_stats({"interval": 3600, "file": ""})
        self.server.subscribe(self.stats_topic)
        self.assertEqual(self.reply(order("Bogus", "U-1", 1))["values"][0]["status"], "FAILURE")
        self.assertEqual(self.reports(), [])
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        report = vpptest.wait_until(self.reports, what="the stop's report")[0]
        self.assertEqual(report["commands"], {"failed": 1, "received": 1, "refused": 0})
        # Retained: a dashboard that subscribes later still sees it.
        late = self.connect_client(self.broker)
        late.subscribe(self.stats_topic)
        self.assertEqual(json.loads(late.wait_for_messages(1, self.stats_topic)[0][1]), report)
        self.assertFalse(os.path.exists(self.prom_path))


class BadSettingsTest(StatsTestCase):

    def check(self, daemon):
        run = subprocess.run([daemon.binary(), "--check-config", "-q", "-c", daemon.settings_path,
                              "-m", daemon.mqtt_config_path], capture_output=True, text=True, timeout=60)
        return run.returncode, run.stderr

    def test_a_wildcard_topic_or_a_zero_interval_is_an_error_and_turns_the_report_off(self):
        for stats, key, reason in [
            ({"topic": "fleet/+/stats"}, "stats.topic", "a topic to publish on holds no wildcard (+ or #)"),
            ({"interval": 0}, "stats.interval", "must be at least 1, found 0"),
        ]:
            with self.subTest(key=key):
                daemon = self.make_daemon(f"tcp://127.0.0.1:{vpptest.free_port()}",
                                          settings={"stats": dict({"topic": "fleet/gw/stats"}, **stats)})
                status, err = self.check(daemon)
                self.assertEqual(status, 1)
                self.assertIn(f'vppcmd: error: settings file {daemon.settings_path}: "{key}": {reason}\n', err)

        daemon = self.start_with_stats({"interval": 0})
        daemon.wait_for_log(REPORTER + r'  statistics off : "stats.interval" must be at least 1, found 0', "E")
        self.assertEqual(self.reply(order("Bogus", "U-1", 1))["values"][0]["status"], "FAILURE")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        self.assertFalse(os.path.exists(self.prom_path))


if __name__ == "__main__":
    unittest.main()
