"""The logger-service simulator as a black box: devices, measurements, fault modes and bad input."""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

SOURCE_DIR = os.environ.get("VPPCMD_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SIMULATOR = os.path.join(SOURCE_DIR, "tools", "logger_sim.py")
PYTHON = "/usr/bin/python3"
WAIT_SECONDS = 10

# Devices with known register contents for the Modbus cases.
TEST_CONFIG = {
    "echonet": [
        {"classcode": "0x027D01", "makercode": "0x000005", "serial": "BT0001",
         "properties": {"0x80": "0x30", "0xDA": "0x42", "0xE4": "0x50"}, "writable": ["0xDA"]},
    ],
    "modbus": [
        {"channel": 1, "address": 3, "holding_count": 16, "holding": {"0": 230, "5": 7}, "input_count": 4,
         "input": {"1": 4660}},
        {"channel": 2, "address": 1, "holding_count": 8, "holding": {"0": 100, "1": 200}},
    ],
    "measurements": [
        {"branch": "1", "device": "4", "MeasurementId": "701", "name": "SOC", "t": "2024-05-01 10:00:00",
         "unit": "%", "value": "80"},
        {"branch": "2", "device": "1", "MeasurementId": "101", "name": "PV", "t": "2024-05-01 10:00:00",
         "unit": "kW", "value": "1.5"},
    ],
}


def crc16_modbus(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes((crc & 0xFF, crc >> 8))


def trim_request(echo, tcp):
    """How the daemon cuts the plain request frame out of the echo."""
    return echo[4:] if tcp else echo[4:-4]


def trim_response(text, tcp):
    """How the daemon cuts the plain response frame out of the device response."""
    if tcp:
        rest = text[6:]
        fc = rest[14:16]
        if fc in ("03", "04"):
            return rest[:(int(rest[16:18], 16) + 9) * 2]
        return rest[:24] if fc in ("06", "10") else rest
    fc = text[8:10]
    if fc in ("03", "04"):
        return text[6:][:(int(text[10:12], 16) + 3) * 2]
    return text[6:][:12] if fc in ("06", "10") else text


def device_request(command, entries, request_id="L1_20240501100000"):
    """A device-form commandRequest laid out as the daemon prints it."""
    items = "".join('        <p x="%s">%s</p>\n' % (key, value) for key, value in entries.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<commandRequest id="%s" loggerId="L1" plantId="P1">\n'
            "    <command>%s</command>\n    <requestData>\n%s    </requestData>\n</commandRequest>\n"
            % (request_id, command, items))


def measurement_request():
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<commandRequest id="L1_1" loggerId="" plantId="">\n'
            "    <command>GetLatestMeasurementData</command>\n"
            "    <requestData>\n        <loggerid>L1</loggerid>\n        <plantid>P1</plantid>\n"
            "    </requestData>\n</commandRequest>\n")


def modbus_request(target, frame_hex, check):
    return device_request("SendDeviceCommand", {"1": target, "2": frame_hex, "3": check})


class Response:
    """A commandResponse read the way the daemon's converter reads it."""

    def __init__(self, http_status, text):
        self.http_status = http_status
        root = ET.fromstring(text)
        assert root.tag == "commandResponse", text
        self.attributes = dict(root.attrib)
        self.status = root.findtext("status")
        self.data = {p.get("x"): p.text for p in root.iterfind("responseData/p") if p.get("x") is not None}
        self.records = [dict(p.attrib, value=p.text or "") for p in root.iterfind("responseData/p")]
        self.codes = [c.text for c in root.iterfind("detail/code")]


class Simulator:
    """One simulator process on a free loopback port, stopped by the test's cleanup."""

    def __init__(self, test, *arguments, config=None):
        self.folder = tempfile.TemporaryDirectory()
        test.addCleanup(self.folder.cleanup)
        port_file = os.path.join(self.folder.name, "port")
        command = [PYTHON, SIMULATOR, "--port", "0", "--port-file", port_file, *arguments]
        if config is not None:
            config_file = os.path.join(self.folder.name, "devices.json")
            with open(config_file, "w", encoding="utf-8") as handle:
                json.dump(config, handle)
            command += ["--config", config_file]
        self.stderr_path = os.path.join(self.folder.name, "stderr")
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=stderr)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("simulator did not start: " + self.stderr())
            time.sleep(0.02)
        with open(port_file, encoding="utf-8") as handle:
            self.port = int(handle.read())

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def stop(self, signum=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(signum)
        try:
            return self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(WAIT_SECONDS)
            raise AssertionError("simulator ignored the signal")

    def http(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_SECONDS)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.read().decode("utf-8")
        finally:
            connection.close()

    def post(self, document):
        """Posts a document like the daemon does and reads the commandResponse."""
        headers = {"Content-Type": "text/xml", "User-Agent": "tarolink/1.0"}
        return Response(*self.http("POST", "/", document.encode("utf-8"), headers))

    def control(self, **settings):
        status, text = self.http("POST", "/control", json.dumps(settings).encode("utf-8"))
        return status, json.loads(text)

    def requests(self):
        return json.loads(self.http("GET", "/requests")[1])


class EchonetTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(self, config=TEST_CONFIG)

    def read(self, epc, serial="BT0001"):
        return self.sim.post(device_request("ReadFromEchonetDevice",
                                            {"1": "0x027D01", "2": "0x000005", "3": serial, "4": epc}))

    def write(self, epc, value):
        return self.sim.post(device_request("WriteToEchonetDevice",
                                            {"1": "0x027D01", "2": "0x000005", "3": "BT0001", "4": epc, "5": value}))

    def test_write_is_read_back(self):
        before = self.read("0xDA")
        self.assertEqual((before.status, before.data), ("SUCCESS", {"1": "0x42"}))
        written = self.write("0xDA", "0x44")
        self.assertEqual((written.status, written.data), ("SUCCESS", {"1": "0x44"}))
        self.assertEqual(written.attributes, {"id": "L1_20240501100000", "loggerId": "L1", "plantId": "P1"})
        # EPCs compare without regard to case.
        self.assertEqual(self.read("0xda").data, {"1": "0x44"})

    def test_unknown_device_property_or_read_only_property_fails(self):
        cases = [
            (self.read("0x80", serial="NOSUCH"), "NO_DEVICE"),
            (self.read("0xF0"), "NO_PROPERTY"),
            (self.write("0x80", "0x31"), "NOT_WRITABLE"),
        ]
        for response, code in cases:
            with self.subTest(code=code):
                self.assertEqual((response.status, response.codes, response.data), ("FAILURE", [code], {}))
        self.assertEqual(self.read("0x80").data, {"1": "0x30"})


class ModbusTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(self, config=TEST_CONFIG)

    def exchange(self, target, frame_hex, check):
        response = self.sim.post(modbus_request(target, frame_hex, check))
        self.assertEqual(response.status, "SUCCESS", response.codes)
        return response.data["1"], response.data["2"]

    def rtu(self, frame_hex):
        """The plain request and response frames of a serial channel, CRCs checked."""
        echo, reply = self.exchange("0103", frame_hex, "CRC")
        self.assertEqual(echo[:4], "0103")
        self.assertEqual(echo[4:], frame_hex + crc16_modbus(bytes.fromhex(frame_hex)).hex().upper())
        frame = bytes.fromhex(reply[6:])
        self.assertEqual(crc16_modbus(frame[:-2]), frame[-2:], reply)
        return trim_request(echo, tcp=False), trim_response(reply, tcp=False)

    def test_crc_of_known_frames(self):
        self.assertEqual(crc16_modbus(bytes.fromhex("01030000000A")).hex().upper(), "C5CD")
        self.assertEqual(crc16_modbus(bytes.fromhex("0103000A0001")).hex().upper(), "A408")
        echo, _ = self.exchange("0103", "01030000000A", "CRC")
        self.assertEqual(echo, "0103" + "01030000000A" + "C5CD")

    def test_rtu_read_then_write_then_read_again(self):
        self.assertEqual(self.rtu("010300000002"), ("010300000002", "010304" + "00E6" + "0000"))
        self.assertEqual(self.rtu("010600011234"), ("010600011234", "010600011234"))
        self.assertEqual(self.rtu("010300010001")[1], "0103021234")
        self.assertEqual(self.rtu("0110000200020400AB00CD")[1], "011000020002")
        self.assertEqual(self.rtu("010300020002")[1], "01030400AB00CD")
        self.assertEqual(self.rtu("010400010001")[1], "0104021234")

    def test_rtu_exception_responses(self):
        cases = [
            ("010300100001", "018302"),  # beyond the holding registers
            ("010400030002", "018402"),  # beyond the input registers
            ("010600200001", "018602"),
            ("0103000000FF", "018303"),  # more registers than one read may ask for
            ("012B0E0100", "01AB01"),    # function the device does not know
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                _, reply = self.exchange("0103", request, "CRC")
                self.assertEqual(reply[6:-4], expected)

    def test_tcp_frames_carry_the_mbap_header_and_no_crc(self):
        echo, reply = self.exchange("0201", "010300000002", "None")
        request = trim_request(echo, tcp=True)
        self.assertEqual(request[4:], "0000" + "0006" + "01" + "0300000002")
        response = trim_response(reply, tcp=True)
        self.assertEqual(response, request[:4] + "0000" + "0007" + "01" + "0304" + "0064" + "00C8")
        self.assertEqual(len(reply), 6 + len(response))

    def test_tcp_write_keeps_the_callers_mbap_header(self):
        echo, reply = self.exchange("0201", "00070000000601060001002A", "None")
        self.assertEqual(trim_request(echo, tcp=True), "00070000000601060001002A")
        self.assertEqual(trim_response(reply, tcp=True), "00070000000601060001002A")
        _, reply = self.exchange("0201", "000800000006010300010001", "None")
        self.assertEqual(trim_response(reply, tcp=True), "000800000005010302002A")

    def test_bad_targets_and_frames_fail(self):
        cases = [
            (modbus_request("0104", "010300000001", "CRC"), "NO_DEVICE"),
            (modbus_request("1", "010300000001", "CRC"), "BAD_TARGET"),
            (modbus_request("0103", "01030G", "CRC"), "BAD_FRAME"),
            (modbus_request("0103", "01", "CRC"), "BAD_FRAME"),
            (modbus_request("0103", "010300000001", "XOR"), "BAD_FRAME_CHECK"),
        ]
        for document, code in cases:
            with self.subTest(code=code):
                response = self.sim.post(document)
                self.assertEqual((response.http_status, response.status, response.codes), (200, "FAILURE", [code]))


class MeasurementTest(unittest.TestCase):
    def test_configured_measurements_are_answered_in_order(self):
        sim = Simulator(self, config=TEST_CONFIG)
        response = sim.post(measurement_request())
        self.assertEqual(response.status, "SUCCESS")
        self.assertEqual(response.records, [
            {"branch": "1", "device": "4", "MeasurementId": "701", "name": "SOC", "t": "2024-05-01 10:00:00",
             "unit": "%", "value": "80"},
            {"branch": "2", "device": "1", "MeasurementId": "101", "name": "PV", "t": "2024-05-01 10:00:00",
             "unit": "kW", "value": "1.5"},
        ])

    def test_built_in_set_answers_every_command(self):
        sim = Simulator(self)
        self.assertTrue(sim.post(measurement_request()).records)
        self.assertEqual(sim.post(modbus_request("0101", "010300000001", "CRC")).status, "SUCCESS")
        self.assertEqual(sim.post(modbus_request("0201", "010300000001", "None")).status, "SUCCESS")
        read = sim.post(device_request("ReadFromEchonetDevice",
                                       {"1": "0x027901", "2": "0x000005", "3": "PV0001", "4": "0x80"}))
        self.assertEqual(read.data, {"1": "0x30"})
        unknown = sim.post(device_request("NoSuchCommand", {}))
        self.assertEqual((unknown.status, unknown.codes), ("FAILURE", ["UNKNOWN_COMMAND"]))


class FaultModeTest(unittest.TestCase):
    def test_counted_failure_mode_runs_out(self):
        sim = Simulator(self)
        self.assertEqual(sim.control(mode="failure", count=2)[0], 200)
        statuses = [sim.post(measurement_request()).status for _ in range(3)]
        self.assertEqual(statuses, ["FAILURE", "FAILURE", "SUCCESS"])
        self.assertEqual(json.loads(sim.http("GET", "/control")[1])["mode"], "normal")

    def test_failure_mode_from_the_command_line(self):
        sim = Simulator(self, "--mode", "failure", "--count", "1")
        self.assertEqual(sim.post(measurement_request()).status, "FAILURE")
        self.assertEqual(sim.post(measurement_request()).status, "SUCCESS")

    def test_drop_mode_closes_without_answering(self):
        sim = Simulator(self)
        sim.control(mode="drop", count=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            sim.post(measurement_request())
        self.assertEqual(sim.post(measurement_request()).status, "SUCCESS")
        self.assertEqual([r["outcome"] for r in sim.requests()], ["dropped", "SUCCESS"])

    def test_slow_mode_delays_the_answer(self):
        sim = Simulator(self)
        sim.control(mode="slow", delay=0.5, count=1)
        start = time.monotonic()
        self.assertEqual(sim.post(measurement_request()).status, "SUCCESS")
        self.assertGreaterEqual(time.monotonic() - start, 0.5)

    def test_held_slow_request_is_answered_when_the_mode_is_set_again(self):
        sim = Simulator(self)
        sim.control(mode="slow", delay=600)
        answers = []
        poster = threading.Thread(target=lambda: answers.append(sim.post(measurement_request()).status))
        poster.start()
        self.addCleanup(poster.join, WAIT_SECONDS)
        deadline = time.monotonic() + WAIT_SECONDS
        while not sim.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(sim.requests()), 1)
        self.assertEqual(answers, [])
        sim.control(mode="normal")
        poster.join(WAIT_SECONDS)
        self.assertEqual(answers, ["SUCCESS"])

    def test_bad_control_settings_are_refused(self):
        sim = Simulator(self)
        for settings in ({"mode": "explode"}, {"mode": "slow", "delay": -1}, {"mode": "drop", "count": "x"}):
            with self.subTest(settings=settings):
                self.assertEqual(sim.control(**settings)[0], 400)
        self.assertEqual(sim.http("POST", "/control", b"not json")[0], 400)
        self.assertEqual(json.loads(sim.http("GET", "/control")[1])["mode"], "normal")


class RequestRecordTest(unittest.TestCase):
    def test_requests_are_recorded_and_can_be_cleared(self):
        sim = Simulator(self, config=TEST_CONFIG)
        sim.post(modbus_request("0103", "010300000001", "CRC"))
        recorded = sim.requests()
        self.assertEqual(len(recorded), 1)
        self.assertEqual(recorded[0]["command"], "SendDeviceCommand")
        self.assertEqual(recorded[0]["data"], {"1": "0103", "2": "010300000001", "3": "CRC"})
        self.assertIn(["User-Agent", "tarolink/1.0"], recorded[0]["headers"])
        self.assertEqual(sim.http("DELETE", "/requests")[0], 200)
        self.assertEqual(sim.requests(), [])


class RobustnessTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(self)

    def test_malformed_requests_get_400_with_a_failure_document(self):
        bodies = [
            b"this is not xml",
            b"<commandResponse><status>SUCCESS</status></commandResponse>",
            b"<commandRequest><command>GetLatestMeasurementData</command>",
            b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaa">]><commandRequest>&a;</commandRequest>',
            b"\xff\xfe\x00<",
            b"",
        ]
        for body in bodies:
            with self.subTest(body=body):
                response = Response(*self.sim.http("POST", "/", body, {"Content-Type": "text/xml"}))
                self.assertEqual((response.http_status, response.status), (400, "FAILURE"))
        self.assertEqual(self.sim.post(measurement_request()).status, "SUCCESS")

    def test_broken_http_does_not_stop_the_simulator(self):
        raw = [
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: banana\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
            b"\x00\x01\x02 garbage\r\n\r\n",
            b"POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n<commandRequest>",  # body cut short
        ]
        for data in raw:
            with self.subTest(data=data), socket.create_connection(("127.0.0.1", self.sim.port), WAIT_SECONDS) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                s.recv(65536)
        self.assertIsNone(self.sim.process.poll())
        self.assertEqual(self.sim.post(measurement_request()).status, "SUCCESS")

    def test_signals_stop_it_cleanly_with_one_log_line_per_request(self):
        self.sim.post(measurement_request())
        self.sim.http("GET", "/requests")
        self.assertEqual(self.sim.stop(signal.SIGINT), 0)
        lines = self.sim.stderr().splitlines()
        self.assertEqual(len([line for line in lines if "GetLatestMeasurementData" in line]), 1, lines)
        self.assertEqual(len([line for line in lines if "GET /requests" in line]), 1, lines)
        other = Simulator(self)
        self.assertEqual(other.stop(signal.SIGTERM), 0)


class ConfigurationTest(unittest.TestCase):
    def run_simulator(self, *arguments):
        return subprocess.run([PYTHON, SIMULATOR, *arguments], capture_output=True, text=True,
                              timeout=WAIT_SECONDS)

    def test_bad_configuration_is_reported(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = {"missing.json": None, "notjson.json": "{", "badregister.json": json.dumps(
                {"modbus": [{"channel": 1, "address": 1, "holding_count": 2, "holding": {"5": 1}}]})}
            for name, content in cases.items():
                path = os.path.join(folder, name)
                if content is not None:
                    with open(path, "w", encoding="utf-8") as handle:
                        handle.write(content)
                with self.subTest(name=name):
                    result = self.run_simulator("--port", "0", "--config", path)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn("logger_sim:", result.stderr)

    def test_printed_built_in_configuration_is_a_valid_config_file(self):
        printed = self.run_simulator("--print-config")
        self.assertEqual(printed.returncode, 0)
        config = json.loads(printed.stdout)
        self.assertEqual(set(config), {"echonet", "modbus", "measurements"})
        sim = Simulator(self, config=config)
        self.assertEqual(len(sim.post(measurement_request()).records), len(config["measurements"]))


if __name__ == "__main__":
    unittest.main()
