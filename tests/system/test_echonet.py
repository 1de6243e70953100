"""ECHONET Lite end to end: broker, daemon, vpplogger and emulated nodes, each node in a network
namespace of its own; vpplogger, the daemon and the broker share the logger's namespace."""

import json
import os
import shutil
import tempfile
import unittest

import vpptest
from echonet_net import EchonetNet, Emulator, LoggerProcess

READ = "ReadFromEchonetDevice"
WRITE = "WriteToEchonetDevice"
MEASURE = "GetLatestMeasurementData"

PV = {"classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001"}
BATTERY = {"classcode": "0x027D01", "makercode": "0x000005", "serial": "BT0001"}
# The meter has no serial number (0x8D): it is pinned in the settings.
METER = {"classcode": "0x028801", "makercode": "0x000005", "serial": ""}
FRONT_PORT = 8082
REQUEST_TIMEOUT_MS = 400


def order(commandtype, trace_id, number, command=None, **members):
    element = {"commandtype": commandtype, "loggerid": "LG01", "plantid": "PL01", "type": "test", "number": number}
    if command is not None:
        element["command"] = [command]
    element.update(members)
    return {"trace_id": trace_id, "order": [element]}


class EchonetEndToEndTest(vpptest.DaemonTestCase):

    @classmethod
    def setUpClass(cls):
        reason = EchonetNet.probe()
        if reason:
            raise unittest.SkipTest("no network namespaces here: " + reason)
        cls.net = EchonetNet(2)
        cls.shared = tempfile.mkdtemp(prefix="vpplogger-echonet-")
        try:
            cls.net.enter()
            cls.nodes = [
                Emulator(os.path.join(cls.shared, "node0"), cls.net.node_ns[0], cls.net.node_addresses[0],
                         ["solar:PV0001", "battery:BT0001"]),
                Emulator(os.path.join(cls.shared, "node1"), cls.net.node_ns[1], cls.net.node_addresses[1], ["meter:-"]),
            ]
            settings = {
                "front": {"port": FRONT_PORT},
                "echonet": {"request_timeout": REQUEST_TIMEOUT_MS, "retries": 1},
                "echonet_devices": [{"address": cls.net.node_addresses[1], "eoj": "0x028801",
                                     "maker_code": "0x000005", "serial": ""}],
                "measurements": [
                    {"id": "101", "name": "PV power", "unit": "kW", "branch": "1", "device": "1", "interval": 1,
                     "decoding": {"signed": False, "bytes": 2, "scale": 0.001},
                     "source": {"echonet": dict(PV, epc="0xE0")}},
                    {"id": "301", "name": "Bought power", "unit": "W", "branch": "1", "device": "2", "interval": 1,
                     "decoding": {"signed": True, "bytes": 4, "scale": 1},
                     "source": {"echonet": dict(METER, epc="0xE7")}},
                ],
            }
            cls.logger = LoggerProcess(os.path.join(cls.shared, "logger"), settings, FRONT_PORT)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "logger"):
            cls.logger.stop()
        for node in getattr(cls, "nodes", []):
            node.stop()
        if hasattr(cls, "net"):
            cls.net.close()
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        super().setUp()
        for node in self.nodes:
            node.control(fault="none")
        self.start_session({"logger_http": {"logger_url": self.logger.url}})

    def tearDown(self):
        for marker in ("Sanitizer", "runtime error"):
            self.assertNotIn(marker, self.logger.stderr())

    def replies(self, trace_id):
        return [json.loads(p) for _, p in self.server.messages(self.daemon.pub_topic)
                if json.loads(p).get("trace_id") == trace_id]

    def reply(self, message):
        self.send(message)
        trace_id = message["trace_id"]
        return vpptest.wait_until(lambda: self.replies(trace_id), what="the reply to " + trace_id)[0]

    def item(self, message):
        """The one value of the reply to `message`, without its send time."""
        item = self.reply(message)["values"][0]
        item.pop("stime", None)
        return item

    def set_value(self, node, eoj, epc, value):
        self.assertNotIn("error", self.nodes[node].control(set={"eoj": eoj, "epc": epc, "value": value}))

    def test_read_write_periodic_read_and_measurement(self):
        self.set_value(0, "0x027901", "0xE0", "0x0BB8")
        self.assertEqual(self.item(order(READ, "R-1", 11, dict(PV, epc="0xE0"))),
                         {"classcode": "0x027901", "number": 11, "serial": "PV0001", "status": "SUCCESS",
                          "type": "test", "value": 3000, "valuestr": "0x0BB8"})
        self.assertEqual(self.item(order(WRITE, "W-1", 12, dict(BATTERY, epc="0xDA", setvalue="0x42"))),
                         {"classcode": "0x027D01", "number": 12, "serial": "BT0001", "status": "SUCCESS",
                          "type": "test", "value": 0, "valuestr": "0x42"})
        self.assertEqual(self.item(order(READ, "R-2", 13, dict(BATTERY, epc="0xDA")))["valuestr"], "0x42")
        self.assertEqual(self.item(order(READ, "R-3", 14, dict(METER, epc="0xE7")))["valuestr"], "0x000001F4")

        self.send(order(READ, "P-1", 15, dict(PV, epc="0xE0"), period=1))
        vpptest.wait_until(lambda: len(self.replies("P-1")) >= 2, what="two runs of the periodic read")
        self.send({"trace_id": "S", "order": [{"commandtype": "stop", "number": 15}]})
        for reply in self.replies("P-1")[:2]:
            self.assertEqual(reply["values"][0]["valuestr"], "0x0BB8")

        def measured():
            values = self.reply(order(MEASURE, "M-%d" % len(self.server.messages()), 16))["values"]
            return values if len(values) == 2 else None
        values = vpptest.wait_until(measured, what="both measurement points read")
        for value in values:
            self.assertRegex(value.pop("t"), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(values, [
            # The class codes are the daemon's own, from its settings (tarolink platform).
            {"MeasurementId": "101", "branch": "1", "classcode": "0x79", "device": "1", "name": "PV power",
             "unit": "kW", "value": 3},
            {"MeasurementId": "301", "branch": "1", "classcode": "0x80", "device": "2", "name": "Bought power", "unit": "W",
             "value": 500},
        ])

    # The faults go to the battery, which no measurement point reads: each spoils exactly the
    # requests counted here.
    def test_each_fault_ends_in_a_failure_and_no_answer_is_taken_for_another_request(self):
        # (fault, requests it spoils): a read is sent twice (retries 1), a refusal ends it at once.
        cases = [("silent", 2), ("late", 2), ("sna", 1), ("wrong_tid", 2), ("malformed", 2)]
        for number, (fault, count) in enumerate(cases, start=20):
            with self.subTest(fault=fault):
                self.set_value(0, "0x027D01", "0xE2", "0x00000001")
                self.nodes[0].control(fault=fault, count=count, delay=REQUEST_TIMEOUT_MS * 1.5 / 1000,
                                      eoj="0x027D01")
                failed = self.item(order(READ, "F-%s" % fault, number, dict(BATTERY, epc="0xE2")))
                self.assertEqual(failed["status"], "FAILURE", failed)
                self.nodes[0].control(fault="none")
                self.set_value(0, "0x027D01", "0xE2", "0x%08X" % number)
                after = self.item(order(READ, "A-%s" % fault, number + 100, dict(BATTERY, epc="0xE2")))
                self.assertEqual(after["valuestr"], "0x%08X" % number, fault)

    def test_a_duplicate_answer_and_an_inf_flood_do_not_disturb_the_reads(self):
        self.set_value(0, "0x027D01", "0xE2", "0x00000101")
        self.nodes[0].control(fault="duplicate", count=1, eoj="0x027D01")
        self.assertEqual(self.item(order(READ, "D-1", 31, dict(BATTERY, epc="0xE2")))["valuestr"], "0x00000101")
        self.set_value(0, "0x027D01", "0xE2", "0x00000202")
        self.nodes[1].control(flood=3000, to=self.net.logger_address)
        self.assertEqual(self.item(order(READ, "D-2", 32, dict(BATTERY, epc="0xE2")))["valuestr"], "0x00000202")


if __name__ == "__main__":
    unittest.main()
