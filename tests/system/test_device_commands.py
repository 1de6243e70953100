"""The device and measurement commands end to end: broker, daemon and the logger simulator."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import vpptest
from vpptest import loc

SOURCE_DIR = os.environ.get("VPPCMD_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SIMULATOR = os.path.join(SOURCE_DIR, "tools", "logger_sim.py")
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")
SIM_DEVICES = os.path.join(FIXTURES, "logger-sim-modbus-channel-3-address-17.json")
TCP_CHANNEL_SETTINGS = os.path.join(FIXTURES, "settings-tcp-channel-3.xml")

READ = "ReadFromEchonetDevice"
WRITE = "WriteToEchonetDevice"
SEND = "SendDeviceCommand"
MEASURE = "GetLatestMeasurementData"

PV = {"classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001"}
TIMESTAMP = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$"

# Reads holding register 10 of unit 1.
MODBUS_READ = "0103000A0001"


class LoggerSim:
    """tools/logger_sim.py on a free loopback port, with its request record and fault control."""

    def __init__(self, folder, *arguments):
        os.makedirs(folder, exist_ok=True)
        port_file = os.path.join(folder, "port")
        self.stderr_path = os.path.join(folder, "logger_sim.stderr")
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", SIMULATOR, "--port", "0", "--port-file", port_file, "--config", SIM_DEVICES,
                 *arguments], stdout=subprocess.DEVNULL, stderr=stderr, stdin=subprocess.DEVNULL)

        def port():
            if self.process.poll() is not None:
                raise AssertionError(f"logger_sim exited with {self.process.returncode}")
            with open(port_file) as f:
                return int(f.read())
        self.port = vpptest.wait_until(lambda: os.path.exists(port_file) and port(), timeout=10,
                                       what="the logger simulator's port")
        self.url = f"http://127.0.0.1:{self.port}/"

    def _call(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=json.dumps(body) if body is not None else None)
            return json.loads(connection.getresponse().read())
        finally:
            connection.close()

    def requests(self, command=None):
        """The logger requests received so far (optionally only those naming `command`)."""
        return [r for r in self._call("GET", "/requests") if command is None or r["command"] == command]

    def control(self, **settings):
        return self._call("POST", "/control", settings)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def order(commandtype, trace_id, number, command=None, **members):
    element = {"commandtype": commandtype, "loggerid": "LG01", "plantid": "PL01", "type": "test", "number": number}
    if command is not None:
        element["command"] = [command]
    element.update(members)
    return {"trace_id": trace_id, "order": [element]}


class DeviceCommandTestCase(vpptest.DaemonTestCase):

    def start(self, settings=None, sim_arguments=()):
        """Simulator, broker, a server client on the result topic and a daemon posting to the simulator."""
        self.sim = LoggerSim(self._subfolder("logger_sim"), *sim_arguments)
        self.addCleanup(self.sim.stop)
        return self.start_session(vpptest.deep_merge({"logger_http": {"logger_url": self.sim.url}}, settings))

    def replies(self, trace_id):
        """The published replies carrying `trace_id`, parsed, in arrival order."""
        out = []
        for _, payload in self.server.messages(self.daemon.pub_topic):
            parsed = json.loads(payload)
            if parsed.get("trace_id") == trace_id:
                out.append(parsed)
        return out

    def reply(self, message):
        """Sends `message` and returns its one reply."""
        self.send(message)
        trace_id = message["trace_id"]
        return vpptest.wait_until(lambda: self.replies(trace_id), what=f"the reply to {trace_id}")[0]

    def sync(self, trace_id):
        """Returns once every message sent before has been taken in by the daemon: an unknown
        command sent now is answered only after the messages ahead of it were queued."""
        self.reply({"trace_id": trace_id, "order": [{"commandtype": "Sync", "number": 0}]})

    def assert_no_more_requests(self, command, replies_of, seconds):
        """Once the requests already started have been answered, no further `command`
        request reaches the simulator for `seconds` (longer than the period)."""
        def settled():
            return len(self.sim.requests(command)) == sum(len(self.replies(t)) for t in replies_of)
        vpptest.wait_until(settled, what="the running commands to finish")
        seen = len(self.sim.requests(command))
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual(len(self.sim.requests(command)), seen)
            time.sleep(0.1)


class OneShotTest(DeviceCommandTestCase):

    def test_read_and_write_an_echonet_property(self):
        self.start()
        before = self.reply(order(READ, "R-1", 11, dict(PV, epc="0x80")))
        written = self.reply(order(WRITE, "W-1", 12, dict(PV, epc="0x80", setvalue="0x31")))
        after = self.reply(order(READ, "R-2", 13, dict(PV, epc="0x80")))

        self.assertRegex(before["timestamp"], TIMESTAMP)
        item = before["values"][0]
        self.assertRegex(item.pop("stime"), TIMESTAMP)
        self.assertEqual(item, {"classcode": "0x027901", "number": 11, "serial": "PV0001", "status": "SUCCESS",
                                "type": "test", "value": 48, "valuestr": "0x30"})
        # The write reads its answer as a decimal number, which stops at the x.
        self.assertEqual({k: written["values"][0][k] for k in ("status", "value", "valuestr")},
                         {"status": "SUCCESS", "value": 0, "valuestr": "0x31"})
        self.assertEqual(after["values"][0]["value"], 49)
        self.assertEqual([r["data"] for r in self.sim.requests(WRITE)],
                         [{"1": "0x027901", "2": "0x000005", "3": "PV0001", "4": "0x80", "5": "0x31"}])

    def test_send_device_command_reports_plain_frames_and_the_frame_check(self):
        daemon = self.start({"hello": {"ack_timeout": 1000}})
        settings_xml = daemon.settings["hello"]["systemsetting_xml"]
        command = {"channel": 3, "address": 17, "modbuscmd": MODBUS_READ}

        # No system settings file yet: the channel table is empty, so the frame carries a CRC.
        crc = self.reply(order(SEND, "S-1", 21, command))["values"][0]
        self.assertEqual({k: crc[k] for k in ("requestdata", "responsedata", "status")},
                         {"requestdata": MODBUS_READ, "responsedata": "01030203E8", "status": "SUCCESS"})

        shutil.copy(TCP_CHANNEL_SETTINGS, settings_xml)
        vpptest.wait_until(lambda: self.hello_published(), what="a hello that read the channel table")
        tcp = self.reply(order(SEND, "S-2", 22, command))["values"][0]
        self.assertEqual({k: tcp[k] for k in ("requestdata", "responsedata", "status")},
                         {"requestdata": "000100000006" "01" + MODBUS_READ[2:],
                          "responsedata": "000100000005" "01" "030203E8", "status": "SUCCESS"})
        self.assertEqual([r["data"] for r in self.sim.requests(SEND)],
                         [{"1": "0317", "2": MODBUS_READ, "3": "CRC"}, {"1": "0317", "2": MODBUS_READ, "3": "None"}])

    def hello_published(self):
        for _, payload in self.server.messages(self.daemon.pub_topic):
            values = json.loads(payload).get("values", [])
            if values and values[0].get("commandtype") == "hello":
                return True
        return False

    def test_latest_measurement_data(self):
        self.start()
        reply = self.reply(order(MEASURE, "M-1", 31))
        self.assertEqual((reply["number"], reply["type"]), (31, "test"))
        self.assertRegex(reply["stime"], TIMESTAMP)
        items = [{k: v for k, v in item.items() if k != "t"} for item in reply["values"]]
        self.assertEqual(items, [
            {"MeasurementId": "101", "branch": "1", "classcode": "0x79", "device": "1", "name": "PV power",
             "unit": "kW", "value": 2.45},
            {"MeasurementId": "301", "branch": "1", "classcode": "0x80", "device": "2", "name": "Bought energy",
             "unit": "kWh", "value": 1523.7},
            {"MeasurementId": "701", "branch": "1", "classcode": "0x7d", "device": "3", "name": "Battery charge",
             "unit": "%", "value": 80},
        ])
        self.assertEqual([r["data"] for r in self.sim.requests(MEASURE)], [{"loggerid": "LG01", "plantid": "PL01"}])

    def test_failure_status_is_retried(self):
        daemon = self.start({"exec_param": {"exec_retry_num": 3}})
        self.sim.control(mode="failure")
        item = self.reply(order(READ, "F-1", 41, dict(PV, epc="0x80")))["values"][0]

        self.assertEqual(item["status"], "FAILURE")
        self.assertEqual([r["outcome"] for r in self.sim.requests(READ)], ["FAILURE"] * 3)
        self.assertLogInOrder(daemon, [
            loc("CommandRunner.cpp") + r"    !!!!! EXECUTE !!!!! : retry count -> 1",
            loc("CommandRunner.cpp") + r"    !!!!! EXECUTE !!!!! : retry count -> 2",
        ])


    def test_keep_alive_decides_whether_reads_share_one_logger_connection(self):
        for keep_alive, distinct_ports in ((False, 3), (True, 1)):
            with self.subTest(keep_alive=keep_alive):
                daemon = self.start({"logger_http": {"keep_alive": keep_alive}})
                for n in range(3):
                    item = self.reply(order(READ, f"K-{keep_alive}-{n}", 50 + n, dict(PV, epc="0x80")))["values"][0]
                    self.assertEqual(item["status"], "SUCCESS")

                ports = {r["client_port"] for r in self.sim.requests(READ)}
                self.assertEqual(len(ports), distinct_ports)
                self.assertLogInOrder(daemon, [r"     other settings",
                                               r"         logger_http\.keep_alive += " + str(keep_alive).lower()])


class PeriodicTest(DeviceCommandTestCase):

    def test_periodic_read_repeats_until_stopped_by_its_number(self):
        self.start()
        self.send(order(READ, "P-77", 77, dict(PV, epc="0x80"), period=2))
        vpptest.wait_until(lambda: len(self.replies("P-77")) >= 2, what="two runs of the periodic read")
        self.assertEqual({r["values"][0]["number"] for r in self.replies("P-77")}, {77})

        self.send({"order": [{"commandtype": "stop", "number": 77}]})
        self.sync("sync-1")
        self.assert_no_more_requests(READ, ["P-77"], seconds=3)

    def test_stop_all_ends_every_periodic_command(self):
        self.start()
        self.send(order(READ, "A", 1, dict(PV, epc="0x80"), period=2))
        self.send(order(MEASURE, "B", 2, period="2"))
        vpptest.wait_until(lambda: len(self.replies("A")) >= 2 and len(self.replies("B")) >= 2,
                           what="two runs of each periodic command")

        self.send({"order": [{"commandtype": "stop", "target": "all"}]})
        self.sync("sync-all")
        self.assert_no_more_requests(None, ["A", "B"], seconds=3)

    def test_write_with_a_period_never_reaches_the_logger_and_is_answered_with_a_failure(self):
        daemon = self.start()
        self.send(order(WRITE, "W-P", 5, dict(PV, epc="0x80", setvalue="0x31"), period=30))
        self.sync("sync-write")
        self.assertIsNotNone(daemon.find_log(
            loc("PeriodicData.cpp") + r"  in analizeMessage : It cannot be executed periodically by writing\."))
        self.assertEqual(self.sim.requests(WRITE), [])
        self.assertEqual([r["values"][0]["status"] for r in self.replies("W-P")], ["FAILURE"])


class StalledLoggerTest(DeviceCommandTestCase):
    """A logger that accepts a request and does not answer it."""

    SKIP = loc("WaitExecDataQueue.cpp") + r"  skip periodic command : previous run still running : number -> 61"

    def skips(self):
        return sum(1 for level, m in self.daemon.log_messages() if level == "W" and re.fullmatch(self.SKIP, m))

    def threads(self):
        return len(os.listdir(f"/proc/{self.daemon.process.pid}/task"))

    def stall_a_periodic_read(self):
        """A periodic read of period 1 whose first run hangs in the logger for several periods,
        while the daemon's thread count and the logger's requests are watched."""
        self.start()
        # No system settings file here: the hello runs but publishes nothing.
        worker_ended = loc("CommandRunner.cpp") + r"  end executeOrder"
        vpptest.wait_until(lambda: self.daemon.find_log(worker_ended) is not None, what="the hello's worker to end")
        idle_threads = self.threads()
        self.sim.control(mode="slow", delay=600)
        self.send(order(READ, "STALL", 61, dict(PV, epc="0x80"), period=1))
        # A held request is recorded before the simulator reads its command.
        vpptest.wait_until(self.sim.requests, what="the first run to reach the logger")
        most_threads = 0

        def skipped_three_times():
            nonlocal most_threads
            most_threads = max(most_threads, self.threads())
            return self.skips() >= 3
        vpptest.wait_until(skipped_three_times, what="three skipped due times")
        self.assertEqual(len(self.sim.requests()), 1)
        self.assertLessEqual(most_threads, idle_threads + 1)
        self.assertEqual(self.replies("STALL"), [])

    def test_periodic_read_runs_once_at_a_time_and_resumes_when_the_logger_answers(self):
        self.stall_a_periodic_read()
        self.sim.control(mode="normal")
        vpptest.wait_until(lambda: len(self.replies("STALL")) >= 3, what="the stalled run and two more")
        self.assertEqual([r["values"][0]["status"] for r in self.replies("STALL")[:3]], ["SUCCESS"] * 3)
        self.send({"order": [{"commandtype": "stop", "number": 61}]})
        self.sync("sync-stall")
        self.assert_no_more_requests(READ, ["STALL"], seconds=2)

    def test_sigterm_ends_the_daemon_while_a_periodic_run_hangs(self):
        self.stall_a_periodic_read()
        started = time.monotonic()
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 20)
        self.assertIsNotNone(self.daemon.find_log(
            loc("dez_cmd.cpp") + r"    1 worker\(s\) still running : leaving their objects alive"))

    def test_http_timeout_ends_a_hanging_read_after_its_retries(self):
        daemon = self.start({"http_conn": {"timeout": 500, "retry_num": 1}})
        self.sim.control(mode="slow", delay=600, count=2)
        self.send(order(READ, "T-1", 71, dict(PV, epc="0x80")))
        vpptest.wait_until(lambda: daemon.find_log(
            loc("LoggerCommand.cpp") + r"  Result of sending XML from logger -> 28") is not None,
            what="the read to fail")
        self.assertLogInOrder(daemon, [
            loc("HttpConnectionManager.cpp") + r" in httpPostPlane : failed -> Timeout was reached",
            loc("HttpConnectionManager.cpp") + r" in http_access : failed to access url : Retry remaining -> 1",
            loc("HttpConnectionManager.cpp") + r" in httpPostPlane : failed -> Timeout was reached",
            loc("HttpConnectionManager.cpp") + r" in http_access : failed to access url : Retry remaining -> 0",
        ])
        self.assertEqual(len(self.sim.requests()), 2)
        self.assertEqual(self.reply(order(READ, "T-2", 72, dict(PV, epc="0x80")))["values"][0]["status"], "SUCCESS")


class StopTest(DeviceCommandTestCase):

    def test_sigterm_while_a_worker_waits_for_a_slow_logger(self):
        daemon = self.start(sim_arguments=("--mode", "slow", "--delay", "60"))
        self.send(order(READ, "SLOW", 51, dict(PV, epc="0x80")))
        vpptest.wait_until(lambda: self.sim.requests(), what="the request to reach the slow logger")

        started = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 20)
        self.assertIsNotNone(daemon.find_log(
            loc("dez_cmd.cpp") + r"    1 worker\(s\) still running : leaving their objects alive"))
        self.assertEqual(self.replies("SLOW"), [])


if __name__ == "__main__":
    unittest.main()
