"""vpplogger's HTTP front as the daemon and anyone else meet it: real HTTP on loopback, the
bounds, keep-alive, the refusal codes, the settings check; and the daemon itself against it."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import unittest
import xml.etree.ElementTree as ET

import vpptest
from loggertest import Logger

READ = "ReadFromEchonetDevice"


def request_xml(command=READ, data=(("classcode", "0x027901"), ("epc", "0x80")), ids='id="r1" loggerId="LG01" plantId="PL01"'):
    items = "".join(f'<p x="{k}">{v}</p>' for k, v in data)
    return (f'<?xml version="1.0" encoding="UTF-8"?><commandRequest {ids}><command>{command}</command>'
            f"<requestData>{items}</requestData></commandRequest>").encode()


def read_text(path):
    """The file's text, or None while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def parse(body):
    """(status, [(code, field)], root attributes) of a commandResponse."""
    root = ET.fromstring(body)
    assert root.tag == "commandResponse", body
    codes = [(c.text, c.get("field")) for c in root.iterfind("detail/code")]
    return root.findtext("status"), codes, dict(root.attrib)


class LoggerTestCase(vpptest.DaemonTestCase):

    def start_logger(self, settings=None, env=None):
        logger = Logger(self._subfolder("vpplogger"), settings)
        self.addCleanup(self._assert_clean_stop, logger)
        return logger.start(env)

    def _assert_clean_stop(self, logger):
        code = logger.stop()
        stderr = logger.stderr()
        for marker in ("Sanitizer", "runtime error"):
            self.assertNotIn(marker, stderr)
        self.assertEqual(code, 0, stderr)

    def post(self, connection, body, path="/"):
        connection.request("POST", path, body=body, headers={"Content-Type": "text/xml"})
        response = connection.getresponse()
        return response.status, response.read()


class FrontTest(LoggerTestCase):

    def test_refusals_name_their_cause_and_field(self):
        logger = self.start_logger()
        connection = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(connection.close)
        cases = [
            (b"not xml at all", 200, [("NOT_XML", None)]),
            (b"<commandResponse><status>SUCCESS</status></commandResponse>", 200, [("WRONG_ROOT", None)]),
            (request_xml(command=""), 200, [("MISSING_FIELD", "command")]),
            (request_xml(data=(("epc", "0x80"), ("epc", "0x81"))), 200, [("BAD_FIELD", "epc")]),
            (request_xml(command="NoSuchCommand"), 200, [("UNKNOWN_COMMAND", "command")]),
        ]
        for body, http_status, codes in cases:
            with self.subTest(body=body):
                status, reply = self.post(connection, body)
                self.assertEqual(status, http_status)
                self.assertEqual(parse(reply)[:2], ("FAILURE", codes))
        # The refused request's ids are echoed, so the daemon can match the answer.
        _, reply = self.post(connection, request_xml(command="NoSuchCommand"))
        self.assertEqual(parse(reply)[2], {"id": "r1", "loggerId": "LG01", "plantId": "PL01"})
        logger.wait_for_log(r"refused NoSuchCommand : UNKNOWN_COMMAND command \(HTTP 200\)")

    def test_keep_alive_reuses_one_connection(self):
        stats = os.path.join(self.folder, "vpplogger.prom")
        logger = self.start_logger({"stats": {"file": stats, "interval": 3600}})
        connection = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(connection.close)
        ports = set()
        for _ in range(3):
            status, reply = self.post(connection, request_xml(command="NoSuchCommand"))
            self.assertEqual(status, 200)
            ports.add(connection.sock.getsockname()[1])
        self.assertEqual(len(ports), 1)
        logger.send_signal(signal.SIGUSR1)
        text = vpptest.wait_until(lambda: read_text(stats), what="the statistics file")
        self.assertIn("vpplogger_connections_total 1\n", text)
        self.assertIn('vpplogger_failures_total{command="other",code="UNKNOWN_COMMAND"} 3\n', text)

    def test_bounds_answer_413_and_503_with_a_failure_document(self):
        logger = self.start_logger({"front": {"max_body_bytes": 1024, "max_connections": 1}})
        first = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(first.close)
        status, reply = self.post(first, b"<x>" + b"a" * 2000 + b"</x>")
        self.assertEqual((status, parse(reply)[:2]), (413, ("FAILURE", [("BODY_TOO_LARGE", None)])))
        # The connection was closed after the 413; this one is kept open.
        kept = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(kept.close)
        self.assertEqual(self.post(kept, request_xml(command="NoSuchCommand"))[0], 200)
        over = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(over.close)
        status, reply = self.post(over, request_xml())
        self.assertEqual((status, parse(reply)[:2]), (503, ("FAILURE", [("BUSY", None)])))

    def test_a_peer_that_goes_silent_is_let_go(self):
        logger = self.start_logger({"front": {"connection_timeout": 1}})
        with socket.create_connection(("127.0.0.1", logger.port), timeout=10) as idle:
            idle.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<commandRequest")
            idle.settimeout(10)
            # The front closes it (an empty read) well before our own bound.
            self.assertEqual(idle.recv(4096), b"")


class CheckConfigTest(LoggerTestCase):

    def check(self, settings):
        logger = Logger(self._subfolder("vpplogger"), settings)
        result = subprocess.run([Logger.binary(), "-c", logger.settings_path, "--check-config"], capture_output=True,
                                text=True, timeout=30)
        return result.returncode, result.stdout, result.stderr

    def test_check_config(self):
        cases = [
            ({}, 0, None),
            ({"front": {"address": "0.0.0.0"}}, 0,
             r'vpplogger: warning: settings file \S+: "front.address": 0.0.0.0 is not a loopback address'),
            ({"front": {"port": 70000}}, 1,
             r'vpplogger: error: settings file \S+: "front.port": must be from 0 to 65535, found 70000'),
            ({"front": {"path": "x"}}, 1, r'"front.path": must begin with /'),
            ({"fronts": {}}, 1, r'"fronts": unknown key'),
        ]
        for settings, code, message in cases:
            with self.subTest(settings=settings):
                returncode, out, err = self.check(settings)
                self.assertEqual(returncode, code, err)
                self.assertIn("front.port = ", out)
                if message:
                    self.assertRegex(err, message)
                else:
                    self.assertEqual(err, "")

    def test_help_and_version(self):
        version = subprocess.run([Logger.binary(), "--version"], capture_output=True, text=True, timeout=30)
        self.assertRegex(version.stdout, r"^vpplogger \d+\.\d+\.\d+\n$")
        usage = subprocess.run([Logger.binary(), "--help"], capture_output=True, text=True, timeout=30)
        self.assertIn("--check-config", usage.stdout)
        wrong = subprocess.run([Logger.binary(), "--nope"], capture_output=True, text=True, timeout=30)
        self.assertEqual(wrong.returncode, 2)


class ReloadTest(LoggerTestCase):

    def test_sighup_applies_live_bounds_and_names_restart_keys(self):
        logger = self.start_logger({"front": {"max_body_bytes": 1024}})
        connection = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(connection.close)
        big = request_xml(command="NoSuchCommand", data=(("pad", "a" * 2000),))
        self.assertEqual(self.post(connection, big)[0], 413)
        settings = dict(logger.settings, front=dict(logger.settings["front"], max_body_bytes=4096, path="/other"))
        with open(logger.settings_path, "w") as f:
            json.dump(settings, f)
        logger.send_signal(signal.SIGHUP)
        logger.wait_for_log(r"reload : done")
        self.assertRegex(logger.log(), r"reload : applied : front.max_body_bytes")
        self.assertRegex(logger.log(), r"reload : needs a restart : front.path")
        connection = http.client.HTTPConnection("127.0.0.1", logger.port, timeout=10)
        self.addCleanup(connection.close)
        self.assertEqual(self.post(connection, big)[0], 200)


class NotifyTest(LoggerTestCase):

    def test_ready_status_watchdog_and_stopping(self):
        path = os.path.join(self.folder, "notify.sock")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        manager.bind(path)
        manager.settimeout(0.2)
        received = []

        def saw(state):
            try:
                received.extend(manager.recv(4096).decode().split("\n"))
            except socket.timeout:
                pass
            return state in received
        logger = self.start_logger(env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "2000000"})
        vpptest.wait_until(lambda: saw("READY=1"), what="READY=1")
        self.assertIn("STATUS=0 requests served, 0 failures", received)
        vpptest.wait_until(lambda: saw("WATCHDOG=1"), what="a watchdog ping")
        logger.send_signal(signal.SIGTERM)
        vpptest.wait_until(lambda: saw("STOPPING=1"), what="STOPPING=1")
        self.assertEqual(logger.process.wait(timeout=vpptest.TIMEOUT), 0)


class DaemonAgainstLoggerTest(LoggerTestCase):
    """The real daemon posting to vpplogger: a device that nothing answers is a FAILURE result."""

    def test_the_daemon_gets_a_failure_over_one_kept_connection(self):
        stats = os.path.join(self.folder, "vpplogger.prom")
        logger = self.start_logger({"stats": {"file": stats, "interval": 3600}})
        self.start_session({"logger_http": {"logger_url": logger.url, "keep_alive": True}})
        pv = {"classcode": "0x027901", "makercode": "0x000005", "serial": "NOBODY", "epc": "0x80"}
        for number, trace in enumerate(("R-1", "R-2"), start=1):
            self.send({"trace_id": trace, "order": [{"commandtype": READ, "loggerid": "LG01", "plantid": "PL01",
                                                     "type": "test", "number": number, "command": [pv]}]})

            def reply(trace=trace):
                for _, payload in self.server.messages(self.daemon.pub_topic):
                    parsed = json.loads(payload)
                    if parsed.get("trace_id") == trace:
                        return parsed
                return None
            item = vpptest.wait_until(reply, what=f"the reply to {trace}")["values"][0]
            self.assertEqual(item["status"], "FAILURE")
            self.assertEqual(item["number"], number)
        logger.send_signal(signal.SIGUSR1)

        def connections():
            match = re.search(r"^vpplogger_connections_total (\d+)$", read_text(stats) or "", re.M)
            return match and int(match.group(1))
        self.assertEqual(vpptest.wait_until(connections, what="the statistics"), 1)


if __name__ == "__main__":
    unittest.main()
