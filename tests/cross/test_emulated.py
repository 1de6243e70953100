"""The cross-built daemon under emulation answers the demo's session: hello, read, write, raw
Modbus, an unknown command, a periodic command and its stop."""

import platform
import unittest

import crosstest
from test_device_commands import TIMESTAMP


class EmulatedSessionTest(crosstest.SessionTestCase):

    def test_the_target_daemon_answers_the_demo_session(self):
        self.assertNotIn(crosstest.target_machine(), ("unknown", crosstest.ELF_MACHINES[62]),
                         f"the daemon under test is not a foreign binary for this {platform.machine()} machine")
        self.start()
        hello = self.hello()
        self.assertRegex(hello["timestamp"], TIMESTAMP)

        before, written, after = self.read_write_read()
        self.assertRegex(before["timestamp"], TIMESTAMP)
        self.assertEqual({k: before["values"][0][k] for k in ("number", "status", "value", "valuestr")},
                         {"number": 11, "status": "SUCCESS", "value": 48, "valuestr": "0x30"})
        self.assertEqual({k: written["values"][0][k] for k in ("status", "valuestr")},
                         {"status": "SUCCESS", "valuestr": "0x31"})
        self.assertEqual(after["values"][0]["value"], 49)

        modbus = self.raw_modbus()["values"][0]
        self.assertEqual({k: modbus[k] for k in ("requestdata", "responsedata", "status")},
                         {"requestdata": "0103000A0001", "responsedata": "01030203E8", "status": "SUCCESS"})

        self.assertEqual(self.unknown_command()["values"][0]["status"], "FAILURE")

        runs = self.periodic_then_stop(runs=2)
        self.assertEqual({r["number"] for r in runs}, {77})
        for run in runs:
            self.assertRegex(run["stime"], TIMESTAMP)
            self.assertEqual([item["value"] for item in run["values"]], [2.45, 1523.7, 80])


if __name__ == "__main__":
    unittest.main()
