"""The daemon end to end: hello and hello ack, scheduling passes, failure replies, stopping."""

import json
import os
import re
import shutil
import signal
import time
import unittest

import vpptest
from vpptest import loc

LOOP = loc("dez_cmd_loop.cpp")
FIXTURES = os.path.join(os.environ.get("VPPCMD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "tests", "fixtures")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def unknown(number, trace_id="trace-1", kind="Reboot"):
    return {"trace_id": trace_id, "order": [{"commandtype": kind, "type": "maintenance", "number": number}]}


class MainLoopTestCase(vpptest.DaemonTestCase):

    def start(self, settings=None, platform="stonewake"):
        """A running daemon whose hello describes the devices of a fixture settings file."""
        def system_settings(daemon):
            shutil.copy(os.path.join(FIXTURES, "settings-devices-and-baud-rates.xml"),
                        daemon.settings["hello"]["systemsetting_xml"])
        return self.start_session(vpptest.deep_merge({"mqtt": {"platform": platform}}, settings), system_settings)

    def results(self, commandtype=None, status=None):
        out = []
        for _, payload in self.server.messages(self.daemon.pub_topic):
            parsed = json.loads(payload)
            values = parsed.get("values", [])
            if commandtype and not (values and values[0].get("commandtype") == commandtype):
                continue
            if status and not (values and values[0].get("status") == status):
                continue
            out.append((payload, parsed))
        return out

    def hellos(self):
        return self.results(commandtype="hello")


class HelloTest(MainLoopTestCase):

    def test_hello_repeats_until_the_server_acknowledges_it(self):
        self.start({"hello": {"ack_timeout": 1000}})
        vpptest.wait_until(lambda: len(self.hellos()) >= 2, what="two hellos")

        payload, hello = self.hellos()[0]
        # Compact, keys in byte order, exactly these members.
        self.assertEqual(payload, json.dumps(hello, separators=(",", ":"), sort_keys=True))
        self.assertRegex(hello["timestamp"], TIMESTAMP)
        self.assertEqual(hello["values"], [{
            "commandtype": "hello",
            "machine": [
                {"address": 3, "channel": 1, "loggerid": "LG01", "machinetype": "pcs", "modbusaddress": 10,
                 "model": "M100", "plantid": "PL01", "serial": "PCS-A"},
                {"address": 4, "channel": 1, "loggerid": "LG01", "machinetype": "", "model": "",
                 "plantid": "PL01", "serial": "METER-B"},
            ],
            "sscode": "SUB-0001",
            "type": "hello",
            "vppifversion": "",
        }])

        self.send({"order": [{"commandtype": "hello ack"}]})
        # A command sent after the ack proves that the ack has been applied.
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")
        seen = len(self.hellos())
        # A hello already running when the ack came may still arrive; no later one does.
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            self.assertLessEqual(len(self.hellos()), seen + 1)
            time.sleep(0.1)

    def test_hello_below_one_second_is_sent_once(self):
        daemon = self.start({"hello": {"ack_timeout": 999}})
        vpptest.wait_until(lambda: self.hellos(), what="the hello")
        self.send(unknown(5))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            self.assertEqual(len(self.hellos()), 1)
            time.sleep(0.1)
        self.assertIsNotNone(daemon.find_log(LOOP + r"    !!!!! create hello message and add receive queue !!!!!"))


class PassTest(MainLoopTestCase):

    def test_commands_go_out_num_concurrent_exec_per_pass(self):
        daemon = self.start({"hello": {"setting_wait": 4000, "ack_timeout": 60000},
                             "exec_param": {"num_concurrent_exec": 2}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        # All of this arrives during setting_wait, behind the daemon's own hello.
        self.send({"order": [{"commandtype": "hello ack"}]})
        for number in range(1, 6):
            self.send(unknown(number))
        vpptest.wait_until(lambda: len(self.results(status="FAILURE")) == 5, what="five failure replies")

        self.assertLogInOrder(daemon, [
            LOOP + r"  execution this time / waiting data num -> 2 / 5",
            LOOP + r"  execution this time / waiting data num -> 2 / 3",
            LOOP + r"  execution this time / waiting data num -> 1 / 1",
        ])
        self.assertEqual(sorted(p["values"][0]["number"] for _, p in self.results(status="FAILURE")), [1, 2, 3, 4, 5])
        self.assertEqual(self.hellos(), [])

    def test_num_concurrent_exec_zero_runs_nothing(self):
        daemon = self.start({"exec_param": {"num_concurrent_exec": 0}})
        self.send(unknown(1))
        daemon.wait_for_log(LOOP + r"  receive form server : subscribe topic -> .* : message -> .*Reboot.*")
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            self.assertIsNone(daemon.find_log(LOOP + r"  execution this time .*"))
            time.sleep(0.05)
        self.assertEqual(self.server.messages(daemon.pub_topic), [])

    def test_unknown_command_gets_a_failure_reply(self):
        self.start()
        self.send(unknown(42, trace_id="T-42", kind="Hello"))
        _, reply = vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")[0]
        self.assertEqual(reply["trace_id"], "T-42")
        self.assertRegex(reply["timestamp"], TIMESTAMP)
        self.assertEqual(reply["values"], [{"number": 42, "serial": "", "status": "FAILURE", "stime": "",
                                            "type": "maintenance"}])

    def test_rejected_messages_get_no_reply(self):
        daemon = self.start()
        self.send("not json")
        self.send({"order": [{"commandtype": "stop", "target": "all"}]})
        self.send({"order": [{"commandtype": "WriteToEchonetDevice", "period": 30}]})
        self.send(unknown(9))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")
        self.assertEqual(len(self.results(status="FAILURE")), 1)
        self.assertIsNotNone(daemon.find_log(loc("PeriodicData.cpp") + r"  in analizeMessage : JSON parse error : .*"))
        self.assertIsNotNone(daemon.find_log(
            loc("PeriodicData.cpp") + r"  in analizeMessage : It cannot be executed periodically by writing\."))

    def test_message_without_a_command_ends_its_worker_without_an_end_line(self):
        daemon = self.start()
        vpptest.wait_until(self.hellos, what="the hello")
        self.send({"order": []})
        self.send(unknown(3))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")
        daemon.wait_for_log(loc("dez_cmd_worker.cpp") + r"    exit  thread", level="W")
        self.assertLogInOrder(daemon, [
            loc("MessageTypeFactory.cpp") + r"  in CreateCmdInfoObj : command not found",
            loc("dez_cmd_worker.cpp") + r"    json format is wrong",
            loc("dez_cmd_worker.cpp") + r"    exit  thread",
        ])

        def count(text):
            return sum(1 for _, m in daemon.log_messages() if re.fullmatch(loc("dez_cmd_worker.cpp") + text, m))
        # The hello, the failure reply and the rejected text started; only two ended.
        vpptest.wait_until(lambda: count(r"  end executeOrder") >= 2, what="two finished workers")
        self.assertEqual(count(r"  start executeOrder"), 3)
        self.assertEqual(count(r"  end executeOrder"), 2)
        self.assertEqual(len(self.results(status="FAILURE")), 1)

    def test_empty_message_logs_only_the_receive_line(self):
        daemon = self.start()
        self.send("")
        daemon.wait_for_log(LOOP + r"  receive form server : subscribe topic -> .* : message -> ")
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")
        added = [m for _, m in daemon.log_messages() if re.fullmatch(LOOP + r"    add Receive Queue", m)]
        self.assertEqual(len(added), 1)


class StopTest(MainLoopTestCase):

    def test_sigterm_during_setting_wait_ends_without_a_pass(self):
        daemon = self.start({"hello": {"setting_wait": 60000}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        started = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 20)
        self.assertLogInOrder(daemon, [
            loc("dez_cmd.cpp") + r"    receive signal -> 15",
            LOOP + r"  === exit main proc === ",
            loc("dez_cmd.cpp") + r"    delete objects",
        ])
        self.assertIsNone(daemon.find_log(LOOP + r"  execution this time .*"))
        self.assertEqual(self.hellos(), [])


if __name__ == "__main__":
    unittest.main()
