#!/usr/bin/python3
"""Logger-service simulator: answers commandRequest documents over HTTP like the gateway's logger.

It stands in for the logger service in demos and tests. It keeps a small set of simulated
ECHONET Lite and Modbus devices and a measurement set, answers every POSTed commandRequest
with a commandResponse, and has a control endpoint for fault injection:

  POST   /control   {"mode": "normal"|"failure"|"slow"|"drop", "delay": s, "count": n}
                     (a slow request still held is answered at once when the mode is set again)
  GET    /control   the current fault state
  GET    /requests  every request received so far, as JSON
  DELETE /requests  forget the recorded requests

Any other POST path is the logger endpoint. Run with --help for the options and
--print-config for the built-in device set, which is also the format of --config files.
"""

import argparse
import copy
import datetime
import json
import os
import signal
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATUS_SUCCESS = "SUCCESS"
STATUS_FAILURE = "FAILURE"
MODES = ("normal", "failure", "slow", "drop")
MAX_BODY_BYTES = 1 << 20

CMD_READ_ECHONET = "ReadFromEchonetDevice"
CMD_WRITE_ECHONET = "WriteToEchonetDevice"
CMD_SEND_DEVICE = "SendDeviceCommand"
CMD_LATEST_MEASUREMENT = "GetLatestMeasurementData"

MEASUREMENT_ATTRIBUTES = ("branch", "device", "MeasurementId", "name", "t", "unit")

# Modbus exception codes.
ILLEGAL_FUNCTION = 0x01
ILLEGAL_DATA_ADDRESS = 0x02
ILLEGAL_DATA_VALUE = 0x03

DEFAULT_CONFIG = {
    "echonet": [
        {
            "classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001",
            "properties": {"0x80": "0x30", "0x88": "0x42", "0xE0": "0x0BB8", "0xE1": "0x0001E240"},
            "writable": ["0x80"],
        },
        {
            "classcode": "0x028801", "makercode": "0x000005", "serial": "MT0001",
            "properties": {"0x80": "0x30", "0xE7": "0x000001F4", "0xE0": "0x00012345"},
            "writable": [],
        },
        {
            "classcode": "0x027D01", "makercode": "0x000005", "serial": "BT0001",
            "properties": {"0x80": "0x30", "0xDA": "0x42", "0xE4": "0x50", "0xE2": "0x00001388"},
            "writable": ["0x80", "0xDA"],
        },
    ],
    "modbus": [
        {"channel": 1, "address": 1, "holding_count": 64, "holding": {"0": 230, "1": 50, "10": 1000},
         "input_count": 32, "input": {"0": 1234, "1": 5678}},
        {"channel": 2, "address": 1, "holding_count": 64, "holding": {"0": 100, "1": 200},
         "input_count": 16, "input": {"0": 42}},
    ],
    "measurements": [
        {"branch": "1", "device": "1", "MeasurementId": "101", "name": "PV power", "unit": "kW", "value": "2.45"},
        {"branch": "1", "device": "2", "MeasurementId": "301", "name": "Bought energy", "unit": "kWh",
         "value": "1523.7"},
        {"branch": "1", "device": "3", "MeasurementId": "701", "name": "Battery charge", "unit": "%", "value": "80"},
    ],
}


class SimFailure(Exception):
    """A request that the simulated logger answers with status FAILURE and one detail code."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class ConfigError(Exception):
    pass


def crc16_modbus(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    crc = crc16_modbus(frame)
    return frame + bytes((crc & 0xFF, crc >> 8))


def hex_key(text):
    """Compares codes like 0x80, 0X80 and 80 as equal."""
    text = (text or "").strip().lower()
    return text[2:] if text.startswith("0x") else text


def now_text():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


class EchonetDevice:
    def __init__(self, entry):
        self.key = (hex_key(entry["classcode"]), hex_key(entry["makercode"]), str(entry["serial"]))
        self.properties = {hex_key(epc): str(value) for epc, value in entry.get("properties", {}).items()}
        self.writable = {hex_key(epc) for epc in entry.get("writable", [])}


class ModbusException(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class ModbusDevice:
    def __init__(self, entry):
        self.key = (int(entry["channel"]), int(entry["address"]))
        self.tables = {}
        for fc, name in ((3, "holding"), (4, "input")):
            count = int(entry.get(name + "_count", 0))
            table = [0] * count
            for address, value in entry.get(name, {}).items():
                index = int(address, 0)
                if not 0 <= index < count:
                    raise ValueError("register %s is outside %s_count %d" % (address, name, count))
                table[index] = int(value) & 0xFFFF
            self.tables[fc] = table

    def answer(self, pdu):
        """The response PDU (function code first) to a request PDU."""
        fc, body = pdu[0], pdu[1:]
        try:
            if fc in (3, 4):
                return self._read(fc, body)
            if fc == 6:
                return self._write_single(body)
            if fc == 16:
                return self._write_multiple(body)
            raise ModbusException(ILLEGAL_FUNCTION)
        except ModbusException as error:
            return bytes((fc | 0x80, error.code))

    def _registers(self, fc, address, quantity):
        table = self.tables[fc]
        if address + quantity > len(table):
            raise ModbusException(ILLEGAL_DATA_ADDRESS)
        return table

    def _read(self, fc, body):
        if len(body) != 4:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        address, quantity = int.from_bytes(body[0:2], "big"), int.from_bytes(body[2:4], "big")
        if not 1 <= quantity <= 125:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        table = self._registers(fc, address, quantity)
        data = b"".join(value.to_bytes(2, "big") for value in table[address:address + quantity])
        return bytes((fc, len(data))) + data

    def _write_single(self, body):
        if len(body) != 4:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        address = int.from_bytes(body[0:2], "big")
        self._registers(3, address, 1)[address] = int.from_bytes(body[2:4], "big")
        return bytes((6,)) + body

    def _write_multiple(self, body):
        if len(body) < 5:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        address, quantity = int.from_bytes(body[0:2], "big"), int.from_bytes(body[2:4], "big")
        values = body[5:]
        if not 1 <= quantity <= 123 or body[4] != 2 * quantity or len(values) != 2 * quantity:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        table = self._registers(3, address, quantity)
        for i in range(quantity):
            table[address + i] = int.from_bytes(values[2 * i:2 * i + 2], "big")
        return bytes((16,)) + body[0:4]


class Plant:
    """The simulated devices and measurements; one lock guards every read and write."""

    def __init__(self, config):
        try:
            self.echonet = {d.key: d for d in map(EchonetDevice, config.get("echonet", []))}
            self.modbus = {d.key: d for d in map(ModbusDevice, config.get("modbus", []))}
            self.measurements = [dict(m) for m in config.get("measurements", [])]
        except (KeyError, ValueError, TypeError, IndexError, AttributeError) as error:
            raise ConfigError("bad device configuration: %r" % (error,)) from error
        self.lock = threading.Lock()
        self.transaction = 0

    def _echonet_device(self, data):
        device = self.echonet.get((hex_key(data.get("1")), hex_key(data.get("2")), data.get("3", "")))
        if device is None:
            raise SimFailure("NO_DEVICE")
        return device

    def read_echonet(self, data):
        with self.lock:
            value = self._echonet_device(data).properties.get(hex_key(data.get("4")))
        if value is None:
            raise SimFailure("NO_PROPERTY")
        return [("1", value)]

    def write_echonet(self, data):
        value = data.get("5", "")
        with self.lock:
            device = self._echonet_device(data)
            epc = hex_key(data.get("4"))
            if epc not in device.writable:
                raise SimFailure("NOT_WRITABLE")
            if not value:
                raise SimFailure("NO_VALUE")
            device.properties[epc] = value
        return [("1", value)]

    def send_device(self, data):
        target = data.get("1", "")
        if len(target) != 4 or not target.isdigit():
            raise SimFailure("BAD_TARGET")
        try:
            frame = bytes.fromhex(data.get("2", ""))
        except ValueError:
            raise SimFailure("BAD_FRAME") from None
        with self.lock:
            device = self.modbus.get((int(target[:2]), int(target[2:])))
            if device is None:
                raise SimFailure("NO_DEVICE")
            check = data.get("3", "")
            if check == "CRC":
                sent, reply = self._rtu_exchange(device, frame)
            elif check == "None":
                sent, reply = self._tcp_exchange(device, frame)
            else:
                raise SimFailure("BAD_FRAME_CHECK")
        # The echo carries the channel and address in front, the reply two more status digits.
        return [("1", target + sent.hex().upper()), ("2", target + "00" + reply.hex().upper())]

    @staticmethod
    def _rtu_exchange(device, frame):
        if len(frame) < 2:
            raise SimFailure("BAD_FRAME")
        unit = frame[0:1]
        return with_crc(frame), with_crc(unit + device.answer(frame[1:]))

    def _tcp_exchange(self, device, frame):
        """Takes a frame with or without its MBAP header; both directions carry one."""
        has_header = len(frame) >= 8 and frame[2:4] == b"\0\0" and int.from_bytes(frame[4:6], "big") == len(frame) - 6
        if has_header:
            transaction, unit, pdu = frame[0:2], frame[6:7], frame[7:]
        else:
            if len(frame) < 2:
                raise SimFailure("BAD_FRAME")
            self.transaction = (self.transaction + 1) & 0xFFFF
            transaction, unit, pdu = self.transaction.to_bytes(2, "big"), frame[0:1], frame[1:]

        def mbap(body):
            return transaction + b"\0\0" + (len(body) + 1).to_bytes(2, "big") + unit + body

        return mbap(pdu), mbap(device.answer(pdu))

    def latest_measurements(self):
        with self.lock:
            return [dict(m) for m in self.measurements]


class FaultState:
    """The fault mode for the next requests; guarded by its own lock."""

    def __init__(self, mode="normal", delay=1.0, count=None):
        self.lock = threading.Lock()
        # Wakes the held slow requests whenever the mode is set.
        self.changed = threading.Condition(self.lock)
        self.generation = 0
        self.mode, self.delay, self.remaining = "normal", 1.0, None
        self.set(mode, delay, count)

    def set(self, mode, delay=None, count=None):
        if mode not in MODES:
            raise ValueError("mode must be one of %s" % ", ".join(MODES))
        if delay is not None and (not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0):
            raise ValueError("delay must be a number of seconds >= 0")
        if count is not None and (not isinstance(count, int) or isinstance(count, bool) or count < 0):
            raise ValueError("count must be an integer >= 0")
        with self.lock:
            if delay is not None:
                self.delay = float(delay)
            # A mode for zero requests is no fault at all.
            self.mode, self.remaining = ("normal", None) if count == 0 else (mode, count)
            self.generation += 1
            self.changed.notify_all()

    def hold(self, delay):
        """Waits `delay` seconds for a slow request, or until the mode is set again: a test can
        play a logger that stalls and later answers again."""
        deadline = time.monotonic() + delay
        with self.lock:
            generation = self.generation
            while self.generation == generation:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.changed.wait(left)

    def take(self):
        """The mode and delay for one logger request; a counted mode runs out to normal."""
        with self.lock:
            mode, delay = self.mode, self.delay
            if self.remaining is not None:
                self.remaining -= 1
                if self.remaining == 0:
                    self.mode, self.remaining = "normal", None
            return mode, delay

    def snapshot(self):
        with self.lock:
            return {"mode": self.mode, "delay": self.delay, "count": self.remaining}


class RequestLog:
    """Every request received, in order; guarded by its own lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, entry):
        with self.lock:
            entry["seq"] = len(self.entries) + 1
            self.entries.append(entry)
        return entry

    def update(self, entry, **fields):
        with self.lock:
            entry.update(fields)

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.entries)

    def clear(self):
        with self.lock:
            self.entries.clear()


def parse_request(body):
    """(root attributes, command name, data map) of a commandRequest; ValueError when malformed."""
    if b"<!DOCTYPE" in body or b"<!ENTITY" in body:
        raise ValueError("document type declarations are not accepted")
    try:
        root = ET.fromstring(body)
    except ET.ParseError as error:
        raise ValueError("not well-formed XML: %s" % error) from None
    if root.tag != "commandRequest":
        raise ValueError("root element is %r, not commandRequest" % root.tag)
    command = (root.findtext("command") or "").strip()
    data = {}
    request_data = root.find("requestData")
    for child in request_data if request_data is not None else []:
        key = child.get("x", "") if child.tag == "p" else child.tag
        data[key] = (child.text or "").strip()
    return dict(root.attrib), command, data


def response_document(attributes, status, entries=(), measurements=None, details=()):
    root = ET.Element("commandResponse", {k: attributes.get(k, "") for k in ("id", "loggerId", "plantId")})
    ET.SubElement(root, "status").text = status
    if entries or measurements:
        response_data = ET.SubElement(root, "responseData")
        for key, value in entries:
            ET.SubElement(response_data, "p", {"x": key}).text = value
        for record in measurements or []:
            record = dict({"t": now_text()}, **record)
            attrs = {name: str(record[name]) for name in MEASUREMENT_ATTRIBUTES if name in record}
            ET.SubElement(response_data, "p", attrs).text = str(record.get("value", ""))
    if details:
        detail = ET.SubElement(root, "detail")
        for code in details:
            ET.SubElement(detail, "code").text = code
    ET.indent(root)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"


class LoggerSimulator:
    """The simulated logger service: plant, fault state and request record behind one HTTP server."""

    def __init__(self, plant, faults):
        self.plant = plant
        self.faults = faults
        self.requests = RequestLog()

    def answer(self, attributes, command, data):
        """The commandResponse text for a well-formed request; failures become status FAILURE."""
        handlers = {
            CMD_READ_ECHONET: lambda: (self.plant.read_echonet(data), None),
            CMD_WRITE_ECHONET: lambda: (self.plant.write_echonet(data), None),
            CMD_SEND_DEVICE: lambda: (self.plant.send_device(data), None),
            CMD_LATEST_MEASUREMENT: lambda: ((), self.plant.latest_measurements()),
        }
        if command not in handlers:
            return STATUS_FAILURE, response_document(attributes, STATUS_FAILURE, details=("UNKNOWN_COMMAND",))
        try:
            entries, measurements = handlers[command]()
        except SimFailure as failure:
            return STATUS_FAILURE, response_document(attributes, STATUS_FAILURE, details=(failure.code,))
        return STATUS_SUCCESS, response_document(attributes, STATUS_SUCCESS, entries, measurements)


class Handler(BaseHTTPRequestHandler):
    server_version = "logger-sim/1.0"
    # HTTP/1.1 so that a client's "Expect: 100-continue" is answered at once.
    protocol_version = "HTTP/1.1"
    # An idle kept-alive connection is closed after this many seconds.
    timeout = 60

    @property
    def sim(self):
        return self.server.simulator

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("%s logger_sim %s %s\n" % (now_text(), self.address_string(), format % args))

    def log_request(self, code="-", size="-"):
        pass  # every request writes its own line

    def _send(self, status, body, content_type):
        payload = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value, indent=1) + "\n", "application/json")

    def _read_body(self):
        """The request body, or None (connection to be closed) when its length is unusable."""
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY_BYTES:
            self.close_connection = True
            return None
        return self.rfile.read(length)

    def do_GET(self):
        views = {"/requests": self.sim.requests.snapshot, "/control": self.sim.faults.snapshot}
        status = 200 if self.path in views else 404
        self._send_json(status, views[self.path]() if status == 200 else {"error": "unknown path"})
        self.log_message("GET %s -> %d", self.path, status)

    def do_DELETE(self):
        status = 404
        if self.path == "/requests":
            self.sim.requests.clear()
            status = 200
        self._send_json(status, {"cleared": status == 200})
        self.log_message("DELETE %s -> %d", self.path, status)

    def do_POST(self):
        try:
            if self.path == "/control":
                self._control()
            else:
                self._logger_request()
        except (ConnectionError, TimeoutError):
            self.close_connection = True
        except Exception as error:  # the simulator must outlive any input
            self.log_message("POST %s -> internal error %r", self.path, error)
            self.close_connection = True

    def _control(self):
        body = self._read_body()
        try:
            settings = json.loads(body.decode("utf-8")) if body is not None else None
            if not isinstance(settings, dict):
                raise ValueError("expected a JSON object")
            self.sim.faults.set(settings.get("mode", "normal"), settings.get("delay"), settings.get("count"))
        except (ValueError, UnicodeDecodeError) as error:
            self._send_json(400, {"error": str(error)})
            self.log_message("POST /control -> 400 %s", error)
            return
        state = self.sim.faults.snapshot()
        self._send_json(200, state)
        self.log_message("POST /control -> 200 %s", json.dumps(state))

    def _logger_request(self):
        body = self._read_body()
        entry = self.sim.requests.add({
            "time": now_text(),
            "method": "POST",
            "path": self.path,
            "client_port": self.client_address[1],
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace") if body is not None else None,
            "command": None,
            "data": None,
            "outcome": None,
        })
        mode, delay = self.sim.faults.take()
        if mode == "drop":
            self.sim.requests.update(entry, outcome="dropped")
            self.close_connection = True
            self.log_message("POST %s -> dropped", self.path)
            return
        if mode == "slow":
            self.sim.faults.hold(delay)
        try:
            if body is None:
                raise ValueError("missing or oversized Content-Length")
            attributes, command, data = parse_request(body)
        except ValueError as error:
            self.sim.requests.update(entry, outcome="bad request")
            self._send(400, response_document({}, STATUS_FAILURE, details=("BAD_REQUEST",)), "text/xml")
            self.log_message("POST %s -> 400 bad request: %s", self.path, error)
            return
        if mode == "failure":
            status, document = STATUS_FAILURE, response_document(attributes, STATUS_FAILURE, details=("SIMULATED",))
        else:
            status, document = self.sim.answer(attributes, command, data)
        self.sim.requests.update(entry, command=command, data=data, outcome=status)
        self._send(200, document, "text/xml")
        self.log_message("POST %s %s %s -> %s%s", self.path, command or "-", json.dumps(data), status,
                         " (slow %.3gs)" % delay if mode == "slow" else "")


class SimulatorServer(ThreadingHTTPServer):
    daemon_threads = True
    # Binds the exact loopback port asked for, or fails, rather than sharing it.
    allow_reuse_address = False

    def __init__(self, address, simulator):
        super().__init__(address, Handler)
        self.simulator = simulator


def load_config(path):
    if path is None:
        return copy.deepcopy(DEFAULT_CONFIG)
    try:
        with open(path, encoding="utf-8") as handle:
            config = json.load(handle)
    except (OSError, ValueError) as error:
        raise ConfigError("cannot read %s: %s" % (path, error)) from error
    if not isinstance(config, dict):
        raise ConfigError("%s: the configuration must be a JSON object" % path)
    return config


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Simulates the gateway's logger service for vppcmd.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8082, help="port to listen on; 0 picks a free one (default 8082)")
    parser.add_argument("--port-file", help="write the port to this file once listening")
    parser.add_argument("--config", help="JSON device configuration (default: the built-in set)")
    parser.add_argument("--print-config", action="store_true", help="print the built-in configuration and exit")
    parser.add_argument("--mode", choices=MODES, default="normal", help="fault mode at start (default normal)")
    parser.add_argument("--delay", type=float, default=1.0, help="seconds that slow mode waits (default 1)")
    parser.add_argument("--count", type=int, help="requests that the start mode lasts (default: all)")
    return parser.parse_args(argv)


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write("%d\n" % port)
    # Renamed into place so a script never reads a half-written file.
    os.replace(temporary, path)


def main(argv=None):
    args = parse_arguments(argv)
    if args.print_config:
        print(json.dumps(DEFAULT_CONFIG, indent=2))
        return 0
    try:
        plant = Plant(load_config(args.config))
        faults = FaultState(args.mode, args.delay, args.count)
    except (ConfigError, ValueError) as error:
        sys.stderr.write("logger_sim: %s\n" % error)
        return 2
    try:
        server = SimulatorServer((args.host, args.port), LoggerSimulator(plant, faults))
    except OSError as error:
        sys.stderr.write("logger_sim: cannot listen on %s:%d: %s\n" % (args.host, args.port, error))
        return 1
    port = server.server_address[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    print("logger_sim listening on http://%s:%d/" % (args.host, port), flush=True)

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    worker.start()
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    sys.stderr.write("%s logger_sim stopped\n" % now_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
