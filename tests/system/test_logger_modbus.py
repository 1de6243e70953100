"""vpplogger's SendDeviceCommand against Modbus devices that Debian's pymodbus serves: RTU over a
socat pseudo-terminal pair and TCP on a loopback port."""

import concurrent.futures
import os
import signal
import tempfile
import shutil
import unittest

import vpptest
from modbustest import ModbusDevice, PtyPair, VppLogger

SERIAL, TCP = 1, 3
SERIAL_TARGET, TCP_TARGET = "0101", "0317"


def crc(frame_hex):
    value = 0xFFFF
    for byte in bytes.fromhex(frame_hex):
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0xA001 if value & 1 else value >> 1
    return frame_hex + "%02X%02X" % (value & 0xFF, value >> 8)


def mbap(transaction, frame_hex):
    return "%04X0000%04X" % (transaction, len(frame_hex) // 2) + frame_hex


class ModbusTestCase(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vpplogger-modbus-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def plant(self, settings=None):
        """A serial line with its device, a TCP device and vpplogger serving both."""
        self.stats_path = os.path.join(self.folder, "vpplogger.prom")
        settings = vpptest.deep_merge({"stats": {"file": self.stats_path}}, settings)
        self.line = PtyPair(os.path.join(self.folder, "line")).start()
        self.addCleanup(self.line.stop)
        self.serial_device = self.start_serial_device()
        self.tcp_port = tcp_port = vpptest.free_port()
        self.tcp_device = ModbusDevice(os.path.join(self.folder, "tcp"), tcp_port=tcp_port).start()
        self.addCleanup(lambda: self.tcp_device.stop())
        self.logger = VppLogger(os.path.join(self.folder, "logger"),
                                {SERIAL: (9600, 1), TCP: (255, 17)},
                                {str(SERIAL): {"device": self.line.logger_end},
                                 str(TCP): {"host": "127.0.0.1", "port": tcp_port}}, settings)
        self.logger.start()
        self.addCleanup(self.logger.stop)
        self.addCleanup(self.assert_no_sanitizer_report)

    def assert_stats(self, counts):
        """The statistics file that SIGUSR1 writes counts {name: (serial, tcp)} per channel."""
        self.logger.send_signal(signal.SIGUSR1)
        expected = [f'vpplogger_modbus_{name}_total{{channel="{channel}"}} {count}'
                    for name, pair in counts.items() for channel, count in zip((SERIAL, TCP), pair)]

        def written():
            try:
                with open(self.stats_path) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                return False
            return all(line in lines for line in expected)
        vpptest.wait_until(written, what=f"the Modbus statistics {expected}")

    def start_serial_device(self):
        device = ModbusDevice(os.path.join(self.folder, "serial"), serial=self.line.device_end).start()
        self.addCleanup(device.stop)
        return device

    def assert_no_sanitizer_report(self):
        for marker in ("Sanitizer", "runtime error"):
            self.assertNotIn(marker, self.logger.stderr())


class ExchangeTest(ModbusTestCase):

    def test_reads_writes_and_exceptions_on_both_kinds_of_channel(self):
        self.plant()
        # (frame, the device's answer); a transaction's MBAP header numbers the TCP exchanges.
        cases = [
            ("010300000002", "01030400E60032"),      # two holding registers: 230 and 50
            ("010600010007", "010600010007"),        # register 1 := 7, echoed
            ("010300000002", "01030400E60007"),      # the write holds
            ("010300640001", "018302"),              # beyond the registers: exception 2
            ("010600640001", "018602"),              # a write beyond them: exception 2 as well
        ]
        for number, (frame, answer) in enumerate(cases, 1):
            with self.subTest(frame=frame, channel="serial"):
                self.assertEqual(self.logger.send(SERIAL_TARGET, frame, "CRC"),
                                 ("SUCCESS", {"1": SERIAL_TARGET + crc(frame), "2": SERIAL_TARGET + "00" + crc(answer)},
                                  None))
            with self.subTest(frame=frame, channel="tcp"):
                self.assertEqual(self.logger.send(TCP_TARGET, frame, "None"),
                                 ("SUCCESS", {"1": TCP_TARGET + mbap(number, frame),
                                              "2": TCP_TARGET + "00" + mbap(number, answer)}, None))
        self.assert_stats({"transactions": (5, 5), "exceptions": (2, 2), "timeouts": (0, 0)})
        # A frame that brings its own MBAP header keeps its transaction number.
        self.assertEqual(self.logger.send(TCP_TARGET, mbap(0x1234, "0103000A0001"), "None"),
                         ("SUCCESS", {"1": TCP_TARGET + mbap(0x1234, "0103000A0001"),
                                      "2": TCP_TARGET + "00" + mbap(0x1234, "01030203E8")}, None))

    def test_refusals_never_reach_the_line(self):
        self.plant()
        cases = [
            (SERIAL_TARGET, "01", "CRC", "BAD_FIELD"),                 # shorter than 2 bytes
            (SERIAL_TARGET, "0103000", "CRC", "BAD_FIELD"),            # odd length
            (SERIAL_TARGET, "01" * 255, "CRC", "BAD_FIELD"),           # longer than an ADU
            (SERIAL_TARGET, "F80300000001", "CRC", "BAD_FIELD"),       # a reserved unit
            (SERIAL_TARGET, "010300000001", "None", "BAD_FIELD"),      # the check of another kind
            ("0901", "010300000001", "CRC", "MODBUS_NO_CHANNEL"),
        ]
        for target, frame, check, code in cases:
            with self.subTest(frame=frame[:16], check=check):
                status, entries, detail = self.logger.send(target, frame, check)
                self.assertEqual((status, entries, detail), ("FAILURE", {}, code))
        # The line saw none of them: the next transaction is the device's first.
        self.assertEqual(self.logger.send(SERIAL_TARGET, "010300000002", "CRC")[0], "SUCCESS")


class FaultTest(ModbusTestCase):

    def test_no_answer_crc_error_and_wrong_unit(self):
        self.plant()
        cases = [
            (SERIAL_TARGET, "090300000001", "CRC", "MODBUS_TIMEOUT"),      # a unit nobody has
            (SERIAL_TARGET, "030300000001", "CRC", "MODBUS_CRC_ERROR"),    # unit 3 spoils its CRC
            (SERIAL_TARGET, "020300000001", "CRC", "MODBUS_WRONG_UNIT"),   # unit 2 answers as 12
            (TCP_TARGET, "090300000001", "None", "MODBUS_TIMEOUT"),
            (TCP_TARGET, "020300000001", "None", "MODBUS_WRONG_UNIT"),
        ]
        for target, frame, check, code in cases:
            with self.subTest(code=code, check=check):
                self.assertEqual(self.logger.send(target, frame, check), ("FAILURE", {}, code))
                # The line is free again: the next request is answered.
                status, entries, _ = self.logger.send(target, "010300000002", check)
                self.assertEqual(status, "SUCCESS")
                self.assertTrue(entries["2"].endswith("01030400E60032" + ("9A11" if check == "CRC" else "")))
        self.assert_stats({"transactions": (6, 4), "timeouts": (1, 1), "crc_errors": (1, 0), "wrong_units": (1, 1),
                           "exceptions": (0, 0)})

    def test_a_port_removed_fails_at_once_and_serves_again_when_back(self):
        self.plant()
        self.assertEqual(self.logger.send(SERIAL_TARGET, "010300000002", "CRC")[0], "SUCCESS")
        self.serial_device.stop()
        self.line.stop()
        self.assertEqual(self.logger.send(SERIAL_TARGET, "010300000002", "CRC"), ("FAILURE", {}, "MODBUS_PORT_MISSING"))
        # The TCP channel goes on meanwhile.
        self.assertEqual(self.logger.send(TCP_TARGET, "010300000002", "None")[0], "SUCCESS")
        self.line.start()
        self.serial_device = self.start_serial_device()
        vpptest.wait_until(lambda: self.logger.send(SERIAL_TARGET, "010300000002", "CRC")[0] == "SUCCESS",
                           what="the serial channel to answer again")

    def test_a_tcp_server_that_goes_is_connected_again_when_back(self):
        self.plant()
        self.assertEqual(self.logger.send(TCP_TARGET, "010300000002", "None")[0], "SUCCESS")
        self.tcp_device.stop()
        status, _, code = self.logger.send(TCP_TARGET, "010300000002", "None")
        self.assertEqual((status, code), ("FAILURE", "MODBUS_UNREACHABLE"))
        # The serial line goes on meanwhile.
        self.assertEqual(self.logger.send(SERIAL_TARGET, "010300000002", "CRC")[0], "SUCCESS")
        self.tcp_device = ModbusDevice(os.path.join(self.folder, "tcp-again"), tcp_port=self.tcp_port).start()
        vpptest.wait_until(lambda: self.logger.send(TCP_TARGET, "010300000002", "None")[0] == "SUCCESS",
                           what="the TCP channel to answer again")

    def test_fifty_requests_at_once_on_one_line_are_answered_one_by_one(self):
        self.plant()

        def write(register):
            frame = "0106%04X%04X" % (register, 1000 + register)
            return frame, self.logger.send(SERIAL_TARGET, frame, "CRC")

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            results = list(pool.map(write, range(50)))
        for frame, (status, entries, detail) in results:
            # A write's answer echoes it: frames mixed on the line would give another echo or none.
            self.assertEqual((status, detail), ("SUCCESS", None), frame)
            self.assertEqual(entries, {"1": SERIAL_TARGET + crc(frame), "2": SERIAL_TARGET + "00" + crc(frame)})
        status, entries, _ = self.logger.send(SERIAL_TARGET, "010300000032", "CRC")
        self.assertEqual(entries["2"], SERIAL_TARGET + "00" + crc("010364" + "".join("%04X" % (1000 + r) for r in range(50))))


class MeasurementTest(ModbusTestCase):

    def test_modbus_registers_are_measurement_points(self):
        def point(number, source):
            return {"id": number, "name": "P" + number, "unit": "V", "branch": "1", "device": "1", "interval": 1,
                    "source": {"modbus": source}}
        self.plant({"measurements": [
            point("901", {"channel": SERIAL, "address": 1, "register": 0, "type": "u16", "scale": 0.1}),
            point("902", {"channel": TCP, "address": 1, "register": 0, "type": "u32"}),
            point("903", {"channel": TCP, "address": 1, "register": 0, "type": "u32", "word_order": "low_first"}),
            point("904", {"channel": TCP, "address": 1, "function": 4, "register": 1, "type": "s16"}),
            point("905", {"channel": SERIAL, "address": 9, "register": 0}),  # nobody answers: never read
        ]})
        # Holding registers 0 and 1 hold 230 and 50, input register 1 holds 5678.
        expected = {"901": "23", "902": str(230 * 65536 + 50), "903": str(50 * 65536 + 230), "904": "5678"}
        vpptest.wait_until(lambda: self.logger.latest() == expected, what=f"the points {expected}")
        # The points' reads and the device commands share the serial line one at a time.
        for _ in range(5):
            self.assertEqual(self.logger.send(SERIAL_TARGET, "010300000002", "CRC")[0], "SUCCESS")


class CheckConfigTest(unittest.TestCase):

    def test_each_channel_problem_is_named(self):
        folder = tempfile.mkdtemp(prefix="vpplogger-modbus-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        logger = VppLogger(folder, {1: (9600, 1), 2: (12345, 1), 3: (9600, 1), 4: (255, 1), 5: (9600, 1)},
                           {"1": {"device": os.path.join(folder, "no-such-tty")},
                            "2": {"device": "/dev/ptmx"},
                            "3": {"device": "/dev/null"},
                            "4": {"host": "127.0.0.1"}})
        status, stderr = logger.check_config()
        self.assertEqual(status, 1, stderr)
        for line in ("channel 1: %s: no such port" % os.path.join(folder, "no-such-tty"),
                     'channel 2: baud rate "12345" is none that a serial line can take',
                     "channel 3: /dev/null: is no serial port",
                     'channel 5: no port in the "modbus" "ports" settings'):
            self.assertIn(line, stderr)
        self.assertNotIn("channel 4", stderr)


if __name__ == "__main__":
    unittest.main()
