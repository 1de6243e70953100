"""Support for the cross build's black-box tests: the daemon is the target's binary, run under
qemu through the wrapper that $VPPCMD_BIN names ($VPPCMD_TARGET_BIN is the binary itself)."""

import os
import shutil

import vpptest
from test_device_commands import SOURCE_DIR, DeviceCommandTestCase, LoggerSim, MEASURE, MODBUS_READ, PV, READ, SEND, WRITE, order

# e_machine of an ELF header; the host's is EM_X86_64.
ELF_MACHINES = {183: "AArch64", 40: "ARM", 62: "x86-64"}


def target_machine():
    """The ELF machine of the daemon under test, by name."""
    with open(os.environ["VPPCMD_TARGET_BIN"], "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF", "the daemon under test is not an ELF file"
    return ELF_MACHINES.get(int.from_bytes(header[18:20], "little"), "unknown")


class SessionTestCase(DeviceCommandTestCase):
    """The demo's session, step by step: each step returns the replies it got."""

    def start(self, settings=None):
        """Simulator, broker, server client and the daemon, with the demo's system settings
        file, without which the daemon sends no hello."""
        self.sim = LoggerSim(self._subfolder("logger_sim"))
        self.addCleanup(self.sim.stop)

        def system_settings(daemon):
            shutil.copy(os.path.join(SOURCE_DIR, "tools", "demo", "SystemSetting.xml"),
                        daemon.settings["hello"]["systemsetting_xml"])
        return self.start_session(vpptest.deep_merge({"logger_http": {"logger_url": self.sim.url}}, settings),
                                  system_settings)

    def hello(self):
        """Waits for the daemon's hello and acknowledges it; returns the hello."""
        hello = self.server.wait_for_json(lambda m: m.get("values", [{}])[0].get("commandtype") == "hello",
                                          topic=self.daemon.pub_topic)
        self.send({"order": [{"commandtype": "hello ack"}]})
        return hello

    def read_write_read(self):
        before = self.reply(order(READ, "R-1", 11, dict(PV, epc="0x80")))
        written = self.reply(order(WRITE, "W-1", 12, dict(PV, epc="0x80", setvalue="0x31")))
        after = self.reply(order(READ, "R-2", 13, dict(PV, epc="0x80")))
        return before, written, after

    def raw_modbus(self):
        return self.reply(order(SEND, "S-1", 21, {"channel": 3, "address": 17, "modbuscmd": MODBUS_READ}))

    def unknown_command(self):
        return self.reply(order("Reboot", "U-1", 31))

    def periodic_then_stop(self, runs):
        """The latest measurements every 2 s until `runs` replies came, then a stop by number,
        after which no further run reaches the logger."""
        self.send(order(MEASURE, "P-77", 77, period="2"))
        replies = vpptest.wait_until(lambda: len(self.replies("P-77")) >= runs and self.replies("P-77"),
                                      what=f"{runs} runs of the periodic measurement")
        self.send({"order": [{"commandtype": "stop", "number": 77}]})
        self.sync("sync-stop")
        self.assert_no_more_requests(MEASURE, ["P-77"], seconds=5)
        return replies

