"""Support for the black-box tests of vpplogger's Modbus side.

A test builds a small plant: a pseudo-terminal pair made by socat (`PtyPair`, the logger's end
and the device's end), Debian's pymodbus serving tools/modbus_device.py's datastore on a
terminal or a loopback TCP port (`ModbusDevice`), and vpplogger with its logger.conf and the
system settings file that names the channels (`VppLogger`, a loggertest.Logger). Every wait is bounded.
"""

import http.client
import json
import os
import signal
import subprocess
import xml.etree.ElementTree as ET

import loggertest
import vpptest

SOURCE_DIR = os.environ.get("VPPCMD_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
DEVICE_SCRIPT = os.path.join(SOURCE_DIR, "tools", "modbus_device.py")
SOCAT = "/usr/bin/socat"

SYSTEM_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<logger loggerId="LG01" plantId="PL01">
  <channelList>
{channels}  </channelList>
</logger>
"""
CHANNEL = """    <channel no="{no}">
      <baudRate>{baud}</baudRate>
      <addressList><address no="{address}"><modbusAddress>1</modbusAddress></address></addressList>
    </channel>
"""


def stop_process(process, timeout=10):
    if process is not None and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def system_settings(channels):
    """The system settings XML for {channel number: (baud rate, address)}."""
    return SYSTEM_SETTINGS.format(channels="".join(
        CHANNEL.format(no=no, baud=baud, address=address) for no, (baud, address) in channels.items()))


class PtyPair:
    """Two pseudo-terminals joined by socat; `logger_end` and `device_end` are links to them
    that socat removes when it ends (as an unplugged adapter's device node goes)."""

    def __init__(self, folder, name="line"):
        os.makedirs(folder, exist_ok=True)
        self.logger_end = os.path.join(folder, name + "-logger")
        self.device_end = os.path.join(folder, name + "-device")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [SOCAT, f"pty,raw,echo=0,link={self.logger_end}", f"pty,raw,echo=0,link={self.device_end}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        vpptest.wait_until(lambda: os.path.exists(self.logger_end) and os.path.exists(self.device_end),
                           timeout=10, what="socat's terminals")
        return self

    def stop(self):
        stop_process(self.process)
        vpptest.wait_until(lambda: not os.path.lexists(self.logger_end), timeout=10, what="socat's links to go")


class ModbusDevice:
    """tools/modbus_device.py: pymodbus on a terminal (`serial`) or a loopback port (`tcp_port`)."""

    def __init__(self, folder, serial=None, tcp_port=None):
        os.makedirs(folder, exist_ok=True)
        self.where = ["--serial", serial] if serial else ["--tcp", f"127.0.0.1:{tcp_port}"]
        self.out_path = os.path.join(folder, "device-%s.out" % os.path.basename(serial or str(tcp_port)))
        self.process = None

    def start(self):
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen(["/usr/bin/python3", DEVICE_SCRIPT, *self.where], stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f"the Modbus device exited: {self.output()}")
            return "ready" in self.output()
        vpptest.wait_until(ready, timeout=20, what="the Modbus device")
        return self

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stop(self):
        stop_process(self.process)


class VppLogger(loggertest.Logger):
    """loggertest.Logger with a system settings file naming `channels` ({number: (baud rate,
    address)}) and the `ports` of the modbus section; a short response time-out."""

    def __init__(self, folder, channels, ports, settings=None):
        os.makedirs(folder, exist_ok=True)
        xml_path = os.path.join(folder, "SystemSetting.xml")
        with open(xml_path, "w") as f:
            f.write(system_settings(channels))
        super().__init__(folder, vpptest.deep_merge({
            "front": {"max_in_flight": 64, "max_connections": 64},
            "log": {"log_level": 1},
            "modbus": {"systemsetting_xml": xml_path, "response_timeout": 300, "ports": ports},
        }, settings))

    def check_config(self):
        """--check-config: (exit status, stderr)."""
        done = subprocess.run([self.binary(), "-c", self.settings_path, "--check-config"], capture_output=True,
                              text=True, timeout=30)
        return done.returncode, done.stderr

    def post(self, body):
        """POSTs one commandRequest; its commandResponse's root element."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=vpptest.TIMEOUT)
        try:
            connection.request("POST", "/", body=body.encode(), headers={"Content-Type": "text/xml"})
            return ET.fromstring(connection.getresponse().read())
        finally:
            connection.close()

    def send(self, target, frame, check):
        """One SendDeviceCommand: (status, {key: value} entries, detail code or None)."""
        items = "".join(f'<p x="{k}">{v}</p>' for k, v in (("1", target), ("2", frame), ("3", check)))
        root = self.post('<?xml version="1.0" encoding="UTF-8"?>\n<commandRequest id="L1_1" loggerId="LG01" '
                         f'plantId="PL01"><command>SendDeviceCommand</command><requestData>{items}</requestData>'
                         "</commandRequest>")
        entries = {p.get("x"): p.text for p in root.iter("p")}
        code = root.find("detail/code")
        return root.findtext("status"), entries, (code.text if code is not None else None)

    def latest(self):
        """GetLatestMeasurementData: {MeasurementId: value} of the points that have one."""
        root = self.post('<?xml version="1.0" encoding="UTF-8"?>\n<commandRequest id="L1_1" loggerId="" plantId="">'
                         "<command>GetLatestMeasurementData</command><requestData><loggerid>LG01</loggerid>"
                         "<plantid>PL01</plantid></requestData></commandRequest>")
        return {p.get("MeasurementId"): p.text for p in root.iter("p")}
