"""The daemon end to end: hello and hello ack, scheduling passes, failure replies, stopping."""

import json
import os
import re
import shutil
import signal
import threading
import time
import unittest

import vpptest
from vpptest import loc

LOOP = loc("MainLoop.cpp")
FIXTURES = os.path.join(os.environ.get("VPPCMD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "tests", "fixtures")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def unknown(number, trace_id="trace-1", kind="Reboot", **entry):
    return {"trace_id": trace_id, "order": [dict({"commandtype": kind, "type": "maintenance", "number": number},
                                                 **entry)]}


def voluntary_switches(pid):
    """Voluntary context switches of each thread of process `pid`, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return counts


def log_seconds(daemon, pattern):
    """Time stamps (whole seconds since the epoch) of the log lines matching `pattern`."""
    regex = re.compile(pattern)
    stamps = []
    for line in daemon.log().splitlines():
        m = vpptest.LOG_LINE.match(line)
        if m and regex.fullmatch(m.group(2)):
            stamps.append(time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")))
    return stamps


def woken_in_3_seconds(daemon):
    """Voluntary context switches of the daemon's threads alive throughout the next 3 s."""
    before = voluntary_switches(daemon.process.pid)
    window = time.monotonic() + 3
    while time.monotonic() < window:
        time.sleep(0.2)
    after = voluntary_switches(daemon.process.pid)
    return sum(after[tid] - before[tid] for tid in before.keys() & after.keys())


DEZ_CMD_WARNING_ZERO_CONCURRENT = (loc("dez_cmd.cpp") + r'  settings file .* : "exec_param\.num_concurrent_exec" '
                                   r'must be at least 1, found 0 : using the default 3')


def cpu_ticks(pid):
    """User and system CPU ticks of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def ticks_in_3_seconds(daemon):
    before = cpu_ticks(daemon.process.pid)
    window = time.monotonic() + 3
    while time.monotonic() < window:
        time.sleep(0.2)
    return cpu_ticks(daemon.process.pid) - before


class MainLoopTestCase(vpptest.DaemonTestCase):

    def start(self, settings=None, platform="stonewake"):
        """A running daemon whose hello describes the devices of a fixture settings file."""
        return self.start_session(vpptest.deep_merge({"mqtt": {"platform": platform}}, settings),
                                  self.system_settings)

    @staticmethod
    def system_settings(daemon):
        shutil.copy(os.path.join(FIXTURES, "settings-devices-and-baud-rates.xml"),
                    daemon.settings["hello"]["systemsetting_xml"])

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

    def test_a_result_is_published_before_the_next_pass(self):
        daemon = self.start({"execute_wait_interval": 1000,
                             "hello": {"setting_wait": 3000, "ack_timeout": 60000},
                             "exec_param": {"num_concurrent_exec": 1}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.send(unknown(1))
        self.send(unknown(2))
        vpptest.wait_until(lambda: len(self.results(status="FAILURE")) == 2, what="two failure replies")

        # The first reply goes out while the loop sleeps, not at the end of the second pass.
        self.assertLogInOrder(daemon, [
            LOOP + r"  execution this time / waiting data num -> 1 / 2",
            loc("Publisher.cpp") + r'  start Send Data : Send Data -> .*"number":1,.*',
            loc("Publisher.cpp") + r"  end Send Data \(MQTT publish\) -> success \(0\)",
            LOOP + r"  execution this time / waiting data num -> 1 / 1",
            loc("Publisher.cpp") + r'  start Send Data : Send Data -> .*"number":2,.*',
        ])

    def test_a_stop_with_a_target_beyond_32_bits_ends_its_periodic_command(self):
        daemon = self.start({"hello": {"ack_timeout": 60000}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.send(unknown(7, period=1))

        def sevens():
            return [p for _, p in self.results(status="FAILURE") if p["values"][0]["number"] == 7]
        vpptest.wait_until(lambda: len(sevens()) >= 2, what="two runs of the periodic command")
        self.send({"order": [{"commandtype": "stop", "target": 1e10, "number": 7}]})
        # Handled after the stop: once its reply is out, the stop has been applied.
        self.send(unknown(8))
        vpptest.wait_until(lambda: any(p["values"][0]["number"] == 8 for _, p in self.results(status="FAILURE")),
                           what="the reply after the stop")
        seen = len(sevens())
        # A run already started when the stop came may still reply; no later one does.
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            self.assertLessEqual(len(sevens()), seen + 1)
            time.sleep(0.1)
        self.assertIsNone(daemon.find_log(loc("PeriodicData.cpp") + r"  in analizeMessage :Cannot convert.*"))

    def test_num_concurrent_exec_zero_runs_with_the_default(self):
        daemon = self.start({"exec_param": {"num_concurrent_exec": 0}})
        daemon.wait_for_log(DEZ_CMD_WARNING_ZERO_CONCURRENT, level="W")
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")

    def test_unknown_command_gets_a_failure_reply(self):
        self.start()
        self.send(unknown(42, trace_id="T-42", kind="Hello"))
        _, reply = vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")[0]
        self.assertEqual(reply["trace_id"], "T-42")
        self.assertRegex(reply["timestamp"], TIMESTAMP)
        self.assertEqual(reply["values"], [{"number": 42, "serial": "", "status": "FAILURE", "stime": "",
                                            "type": "maintenance"}])

    def test_only_a_rejected_command_gets_a_reply(self):
        daemon = self.start()
        self.send("not json")
        self.send({"order": [{"commandtype": "stop", "target": "all"}]})
        self.send({"order": [{"commandtype": "WriteToEchonetDevice", "period": 30, "number": 8}]})
        self.send(unknown(9))
        vpptest.wait_until(lambda: len(self.results(status="FAILURE")) >= 2, what="the failure replies")
        # The text that is no JSON and the stop get none; the rejected write and the unknown
        # command one each.
        self.assertEqual(sorted(r["values"][0]["number"] for _, r in self.results(status="FAILURE")), [8, 9])
        self.assertIsNotNone(daemon.find_log(loc("PeriodicData.cpp") + r"  in analizeMessage : JSON parse error : .*"))
        self.assertIsNotNone(daemon.find_log(
            loc("PeriodicData.cpp") + r"  in analizeMessage : It cannot be executed periodically by writing\."))

    def test_message_without_a_command_ends_its_worker_without_an_end_line(self):
        daemon = self.start()
        vpptest.wait_until(self.hellos, what="the hello")
        self.send({"order": []})
        self.send(unknown(3))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")

        def count(text):
            return sum(1 for _, m in daemon.log_messages() if re.fullmatch(loc("CommandRunner.cpp") + text, m))
        # The hello, the failure reply and the rejected text started; only two ended.
        vpptest.wait_until(lambda: count(r"  end executeOrder") >= 2, what="two finished workers")
        # The rejected text's warnings are not flushed on their own, and an idle daemon writes
        # nothing more: the teardown's flush brings them out.
        self.assertEqual(daemon.stop(), 0)
        self.assertLogInOrder(daemon, [
            loc("MessageTypeFactory.cpp") + r"  in CreateCmdInfoObj : command not found",
            loc("CommandRunner.cpp") + r"    json format is wrong",
            loc("CommandRunner.cpp") + r"    exit  thread",
        ])
        self.assertEqual(count(r"  start executeOrder"), 3)
        self.assertEqual(count(r"  end executeOrder"), 2)
        self.assertEqual(len(self.results(status="FAILURE")), 1)

    def test_empty_message_logs_only_the_receive_line(self):
        daemon = self.start()
        self.send("")
        daemon.wait_for_log(loc("Intake.cpp") + r"  receive form server : subscribe topic -> .* : message -> ")
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")
        added = [m for _, m in daemon.log_messages() if re.fullmatch(loc("Intake.cpp") + r"    add Receive Queue", m)]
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
            loc("Signals.cpp") + r"    receive signal -> 15",
            LOOP + r"  === exit main proc === ",
            loc("dez_cmd.cpp") + r"    delete objects",
        ])
        self.assertIsNone(daemon.find_log(LOOP + r"  execution this time .*"))
        self.assertEqual(self.hellos(), [])

    def test_sigterm_between_passes_ends_the_pass_sleep(self):
        daemon = self.start({"execute_wait_interval": 60000, "hello": {"setting_wait": 0}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        # wait_exit gives up long before the pass sleep would end by itself.
        self.assertEqual(daemon.stop(signal.SIGINT), 0)
        self.assertLogInOrder(daemon, [
            loc("Signals.cpp") + r"    receive signal -> 2",
            LOOP + r"  === exit main proc === ",
            loc("dez_cmd.cpp") + r"    delete objects",
        ])

    def test_a_flood_of_messages_holds_up_neither_the_passes_nor_the_stop(self):
        # Warnings only: at level 2 each flooding message would be logged whole.
        self.broker = self.start_broker()
        self.daemon = daemon = self.make_daemon(self.broker.uri, settings={"hello": {"ack_timeout": 60000},
                                                                          "log": {"log_level": 3}})
        self.system_settings(daemon)
        self.server = self.connect_client(self.broker)
        self.server.subscribe(daemon.pub_topic)
        daemon.start()
        vpptest.wait_until(self.hellos, what="the hello")
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.send(unknown(7, period=1))

        def sevens():
            return sum(1 for _, p in self.results(status="FAILURE") if p["values"][0]["number"] == 7)
        vpptest.wait_until(lambda: sevens() >= 1, what="the first run of the periodic command")

        flooder = self.connect_client(self.broker)
        # Hello acks are applied at once and stored nowhere. The rate is one the daemon keeps
        # up with: beyond that the receive queue grows without bound whatever the loop does.
        ack = json.dumps({"order": [{"commandtype": "hello ack"}]})
        stop = threading.Event()

        def flood():
            ends = time.monotonic() + vpptest.TIMEOUT
            while not stop.is_set() and time.monotonic() < ends:
                flooder.publish_burst(daemon.sub_topic, ack, 10)
                time.sleep(0.005)
        thread = threading.Thread(target=flood, daemon=True)
        self.addCleanup(thread.join, 10)
        self.addCleanup(stop.set)
        thread.start()

        # Passes go on while the flood lasts: the periodic command runs and its results go out.
        seen = sevens()
        vpptest.wait_until(lambda: sevens() >= seen + 2 or not thread.is_alive(), what="two runs during the flood")
        self.send(unknown(8))
        vpptest.wait_until(lambda: any(p["values"][0]["number"] == 8 for _, p in self.results(status="FAILURE"))
                           or not thread.is_alive(), what="a reply during the flood")
        self.assertTrue(thread.is_alive(), "the flood ended before the passes went on")
        self.assertEqual(daemon.stop(), 0)
        self.assertTrue(thread.is_alive(), "the flood ended before the daemon")


class IdleTest(MainLoopTestCase):

    def test_an_idle_daemon_sleeps_until_the_next_pass(self):
        daemon = self.start({"execute_wait_interval": 1000, "hello": {"ack_timeout": 60000}})
        vpptest.wait_until(self.hellos, what="the hello")
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")

        # A pass a second and the MQTT library's own timer, where a loop that polls its sleep
        # wakes a hundred times a second.
        woken = woken_in_3_seconds(daemon)
        self.assertLess(woken, 60, f"{woken} voluntary context switches in 3 s")


    def test_a_zero_pass_interval_idles_like_the_default(self):
        # The same daemon twice, once with the default interval and once with 0, which took
        # the default too rather than passing without a pause.
        ticks = {}
        for interval in (1000, 0):
            daemon = self.start({"execute_wait_interval": interval, "hello": {"ack_timeout": 60000}})
            vpptest.wait_until(self.hellos, what="the hello")
            self.send({"order": [{"commandtype": "hello ack"}]})
            ticks[interval] = ticks_in_3_seconds(daemon)
            self.assertEqual(daemon.stop(), 0, daemon.stderr())
        # A spinning main loop takes about 300 ticks in 3 s.
        self.assertLess(ticks[0], ticks[1000] + 60, ticks)


class WakeOnMessageTest(MainLoopTestCase):

    def test_message_passes_keep_to_num_concurrent_exec_per_interval(self):
        daemon = self.start({"execute_wait_interval": 2000,
                             "hello": {"setting_wait": 3000, "ack_timeout": 60000},
                             "exec_param": {"num_concurrent_exec": 2, "wake_on_message": True}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        self.send({"order": [{"commandtype": "hello ack"}]})
        for number in range(1, 7):
            self.send(unknown(number))
        daemon.wait_for_log(LOOP + r"  execution this time / waiting data num -> 2 / 6")
        # Each of these wakes a pass at once, which must not start more commands yet.
        for _ in range(3):
            self.send({"order": [{"commandtype": "hello ack"}]})
        vpptest.wait_until(lambda: len(self.results(status="FAILURE")) == 6, what="six failure replies")

        passes = LOOP + r"  execution this time / waiting data num -> .*"
        self.assertLogInOrder(daemon, [
            LOOP + r"  execution this time / waiting data num -> 2 / 6",
            LOOP + r"  execution this time / waiting data num -> 2 / 4",
            LOOP + r"  execution this time / waiting data num -> 2 / 2",
        ])
        # The log's own clock: starts at least an interval (2 s) apart show whole seconds
        # at least 2 apart, however late this test reads them.
        stamps = log_seconds(daemon, passes)
        self.assertEqual(len(stamps), 3)
        self.assertGreaterEqual(stamps[1] - stamps[0], 2)
        self.assertGreaterEqual(stamps[2] - stamps[1], 2)

    def test_timer_passes_come_only_for_entries_that_may_be_due(self):
        # An interval of 1 ms would pass a thousand times a second.
        daemon = self.start({"execute_wait_interval": 1, "hello": {"setting_wait": 0, "ack_timeout": 1000},
                             "exec_param": {"wake_on_message": True}})
        # The repeated hello is the only waiting entry: it still goes out every second.
        vpptest.wait_until(lambda: len(self.hellos()) >= 3, what="three hellos")
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")

        woken = woken_in_3_seconds(daemon)
        self.assertLess(woken, 60, f"{woken} voluntary context switches in 3 s")

    def test_a_lone_command_starts_without_waiting_for_the_interval(self):
        # The next pass by the clock is a minute away, beyond every wait of this test.
        self.start({"execute_wait_interval": 60000,
                    "hello": {"setting_wait": 0, "ack_timeout": 60000},
                    "exec_param": {"wake_on_message": True}})
        vpptest.wait_until(self.hellos, what="the hello")
        self.send(unknown(1))
        vpptest.wait_until(lambda: self.results(status="FAILURE"), what="the failure reply")


if __name__ == "__main__":
    unittest.main()
