"""Nothing lost at the edges: the bound on waiting commands, a flood, and a stop with work in hand."""

import json
import os
import re
import signal
import threading
import time
import unittest

import vpptest
from vpptest import loc
from test_device_commands import DeviceCommandTestCase, PV, READ, order

DEZ_CMD = loc("dez_cmd.cpp")
SIGNALS = loc("Signals.cpp")
LOOP = loc("MainLoop.cpp")
LIMIT = loc("WaitingLimit.cpp")
REFUSED = LIMIT + r"  too many commands waiting \(max_waiting -> (\d+)\) : refused -> (\d+)"
LEFT = DEZ_CMD + r"    left at stop : never started -> (\d+) : still running -> (\d+)"


def proc_status(pid, field):
    """A number of /proc/PID/status ("VmRSS" in kB, "Threads")."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def read(trace_id, number):
    return order(READ, trace_id, number, dict(PV, epc="0x80"))


class OverloadTestCase(DeviceCommandTestCase):

    def statuses(self):
        """Reply status by trace id, for the replies that carry one."""
        out = {}
        for _, payload in self.server.messages(self.daemon.pub_topic):
            parsed = json.loads(payload)
            if "trace_id" in parsed and parsed.get("values"):
                out.setdefault(parsed["trace_id"], []).append(parsed["values"][0]["status"])
        return out

    def refused_counts(self):
        return [int(m.group(2)) for m in (re.fullmatch(REFUSED, text) for _, text in self.daemon.log_messages()) if m]


class WaitingBoundTest(OverloadTestCase):

    def test_commands_beyond_max_waiting_get_the_failure_reply(self):
        # Everything arrives during setting_wait, behind the daemon's own hello: the hello and
        # four reads make the five that may wait.
        daemon = self.start({"hello": {"setting_wait": 3000, "ack_timeout": 60000},
                             "exec_param": {"max_waiting": 5}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        for number in range(1, 11):
            self.send(read(f"R-{number}", number))
        # Beyond the bound too, yet taken: no reply, and the hello never goes out.
        self.send({"order": [{"commandtype": "hello ack"}]})

        vpptest.wait_until(lambda: len(self.statuses()) == 10, what="ten replies")
        statuses = self.statuses()
        self.assertEqual({n: statuses.get(f"R-{n}") for n in range(1, 11)},
                         {n: ["SUCCESS"] if n <= 4 else ["FAILURE"] for n in range(1, 11)})
        refused = self.replies("R-7")[0]
        self.assertRegex(refused.pop("timestamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.assertEqual(refused, {"trace_id": "R-7", "values": [
            {"number": 7, "serial": "", "status": "FAILURE", "stime": "", "type": "test"}]})
        # The refused ones never reached the logger.
        self.assertEqual(len(self.sim.requests(READ)), 4)
        self.assertEqual(self.hellos(), [])
        # One warning at once, the rest of the count at most a second later.
        vpptest.wait_until(lambda: sum(self.refused_counts()) == 6, what="warnings counting six refusals")
        self.assertLessEqual(len(self.refused_counts()), 2)

    def hellos(self):
        return [p for _, p in self.server.messages(self.daemon.pub_topic)
                if json.loads(p).get("values", [{}])[0].get("commandtype") == "hello"]

    def test_memory_stays_flat_under_a_flood(self):
        # The default pacing answers 3 commands a second; 30,000 offered at about 3,000/s
        # took some 80 MB when every one of them was kept.
        daemon = self.start({"execute_wait_interval": 1000, "hello": {"ack_timeout": 60000},
                             "exec_param": {"num_concurrent_exec": 3, "max_waiting": 50},
                             "log": {"log_level": 2}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.reply(read("before", 1))
        pid = daemon.process.pid
        before = proc_status(pid, "VmRSS")

        flooder = self.connect_client(self.broker)
        text = json.dumps({"trace_id": "flood", "order": [{"commandtype": "Reboot", "type": "t", "number": 5}]})
        peak = before
        started = time.monotonic()
        # Under a sanitizer the daemon takes in a message many times slower, and memory is not
        # measured there (below): a tenth of the flood still shows the refusals.
        bursts = 100 if os.environ.get("VPPCMD_SANITIZER") else 1000
        for burst in range(bursts):
            flooder.publish_burst(daemon.sub_topic, text, 30)
            # About 3,000 a second, however long a burst took.
            pause = started + (burst + 1) * 0.01 - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            if burst % 20 == 0:
                peak = max(peak, proc_status(pid, "VmRSS"))
        peak = max(peak, proc_status(pid, "VmRSS"))
        vpptest.wait_until(lambda: self.refused_counts(), what="the warning of refused commands")
        # Generous: kept whole, the flood added 32 MB on the machine this was written on;
        # bounded, well under 1 MB. A sanitizer's allocator holds freed memory back, so its
        # RSS says nothing about what the daemon keeps.
        if not os.environ.get("VPPCMD_SANITIZER"):
            self.assertLess(peak - before, 12 * 1024, f"RSS went from {before} kB to {peak} kB")
        # The daemon goes on answering: refused while the waiting commands are still many,
        # executed once they are through (at 3 a second).
        attempts = iter(range(1000))

        def executed():
            return self.reply(read(f"after-{next(attempts)}", 2))["values"][0]["status"] == "SUCCESS"
        vpptest.wait_until(executed, timeout=90, interval=1, what="a read executed after the flood")


class StopWithWorkTest(OverloadTestCase):

    def test_sigterm_lets_running_commands_finish_and_answers_the_rest(self):
        cases = [
            # The logger answers within the stop's 5 s: the two running results go out.
            ("answered", 3, ["SUCCESS", "SUCCESS"], 0),
            # It does not: both are still running at the bound.
            ("stalled", 60, [], 2),
        ]
        for name, delay, results, still_running in cases:
            with self.subTest(name):
                daemon = self.start({"exec_param": {"max_workers": 2, "num_concurrent_exec": 10},
                                     "hello": {"ack_timeout": 60000}})
                self.send({"order": [{"commandtype": "hello ack"}]})
                self.sim.control(mode="slow", delay=delay)
                for number in range(1, 6):
                    self.send(read(f"S-{number}", number))
                # Counted on arrival: a request's command is known only once it is answered.
                vpptest.wait_until(lambda: len(self.sim.requests()) == 2, what="two reads at the logger")
                daemon.wait_for_log(loc("WorkerPool.cpp")
                                    + r"  all 2 worker threads busy : commands wait for a free one -> \d+")

                self.assertEqual(daemon.stop(), 0, daemon.stderr())
                statuses = self.statuses()
                self.assertEqual(sorted(s for t in ("S-1", "S-2") for s in statuses.get(t, [])), results)
                # The three that never started get the failure reply at once.
                self.assertEqual({t: statuses.get(t) for t in ("S-3", "S-4", "S-5")},
                                 {t: ["FAILURE"] for t in ("S-3", "S-4", "S-5")})
                self.assertLogInOrder(daemon, [
                    SIGNALS + r"    receive signal -> 15",
                    LOOP + r"  === exit main proc === ",
                    DEZ_CMD + r"    delete objects",
                    LEFT,
                ])
                left = [re.fullmatch(LEFT, m) for _, m in daemon.log_messages()]
                left = [m for m in left if m]
                self.assertEqual([(int(m.group(1)), int(m.group(2))) for m in left], [(0, still_running)])


if __name__ == "__main__":
    unittest.main()
