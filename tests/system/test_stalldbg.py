"""A logger service that takes every request and never answers, for over two minutes, with the
default time-outs and worker bound: the daemon stays within its threads and descriptors,
answers every command once its time-outs end, and catches up once the logger answers again."""

import os
import sys
import time
import unittest

import vpptest
from vpptest import loc
from test_device_commands import PV, READ, order
from test_overload import OverloadTestCase, proc_status

LOOP = loc("MainLoop.cpp")
HTTP = loc("HttpConnectionManager.cpp")
MAX_WORKERS = 32          # the default
STALL_SECONDS = 130       # beyond the default 60 s time-out, twice (one retry)
ONE_SHOTS_PER_SECOND = 5


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class StallTest(OverloadTestCase):

    def test_a_logger_that_never_answers(self):
        # Default time-outs and max_workers; the harness's one HTTP retry.
        daemon = self.start({"hello": {"setting_wait": 2000, "ack_timeout": 60000}, "log": {"log_level": 2}})
        daemon.wait_for_log(LOOP + r"  === Waiting to receive instructions from the server ===")
        pid = daemon.process.pid
        # Before the first pass: the threads and descriptors that are not the workers'.
        fixed_threads, fixed_fds, rss_before = proc_status(pid, "Threads"), descriptors(pid), proc_status(pid, "VmRSS")
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.sim.control(mode="slow", delay=3600)
        self.send(order(READ, "periodic", 99, dict(PV, epc="0x80"), period=1))

        sent = []
        most = {"threads": 0, "fds": 0, "rss": 0}
        started = time.monotonic()
        while time.monotonic() - started < STALL_SECONDS:
            trace_id = f"one-{len(sent)}"
            self.send(order(READ, trace_id, len(sent), dict(PV, epc="0x80")))
            sent.append(trace_id)
            most["threads"] = max(most["threads"], proc_status(pid, "Threads"))
            most["fds"] = max(most["fds"], descriptors(pid))
            most["rss"] = max(most["rss"], proc_status(pid, "VmRSS"))
            self.assertLessEqual(most["threads"], fixed_threads + MAX_WORKERS)
            pause = started + len(sent) / ONE_SHOTS_PER_SECOND - time.monotonic()
            if pause > 0:
                time.sleep(pause)

        # The first commands timed out, were retried once and answered (a read that got no
        # answer from the logger replies with an empty status).
        failed = [t for t, s in self.statuses().items() if t.startswith("one-")]
        self.assertTrue(failed, "no command answered during the stall")
        self.assertEqual([t for t in failed if self.statuses()[t] != [""]], [])
        import subprocess; print(subprocess.run("ls -la " + os.path.dirname(daemon.log_path) + "; grep -h -c . " + os.path.dirname(daemon.log_path) + "/*; grep -h httpPostPlane " + os.path.dirname(daemon.log_path) + "/* | head -5; grep -h \"W :\|E :\" " + daemon.log_path + " | cut -c1-200 | sort | uniq -c | sort -rn | head -20", shell=True, capture_output=True, text=True).stdout)
        self.assertIsNotNone(daemon.find_log(HTTP + r" in httpPostPlane : failed -> Timeout was reached"))
        self.assertIsNotNone(daemon.find_log(HTTP + r" in http_access : failed to access url : Retry remaining -> 0"))
        self.assertIsNotNone(daemon.find_log(
            loc("WorkerPool.cpp") + rf"  all {MAX_WORKERS} worker threads busy : commands wait for a free one -> \d+"))
        # Every worker holds one connection (and libcurl a few descriptors of its own).
        self.assertLessEqual(most["fds"], fixed_fds + 4 * MAX_WORKERS)

        # The logger answers again: everything sent is answered, exactly once.
        self.sim.control(mode="normal")
        self.send({"order": [{"commandtype": "stop", "number": 99}]})
        vpptest.wait_until(lambda: all(t in self.statuses() for t in sent), timeout=120, interval=0.5,
                           what="a reply to every command")
        replied = self.statuses()
        self.assertEqual([t for t in sent if len(replied[t]) != 1], [])
        daemon.wait_for_log(loc("WorkerPool.cpp") + r"  a worker thread is free again : commands that waited -> \d+")
        print(f"\nstall of {STALL_SECONDS} s at {ONE_SHOTS_PER_SECOND}/s: threads {fixed_threads} -> at most "
              f"{most['threads']}, descriptors {fixed_fds} -> at most {most['fds']}, RSS {rss_before} -> at most "
              f"{most['rss']} kB; {len(failed)} answered during the stall, {len(sent)} in all", file=sys.stderr)
        self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
