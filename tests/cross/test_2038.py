"""The 32-bit daemon with its clock past 2038-01-19, when a 32-bit time_t has overflowed: its
result time stamps and its periodic timers stay right, and its log goes on. The clock is moved by the
preloaded clock_shift library ($VPPCMD_CLOCK_SHIFT_LIB), the monotonic clocks are not."""

import calendar
import os
import subprocess
import time
import unittest
from unittest import mock

import crosstest
import vpptest

# Well past the overflow, on a date whose fields all differ from today's.
MOVED_TO = calendar.timegm((2039, 7, 14, 6, 30, 0))

# How far the daemon's stamps may lie from the moved clock read around them: the run under
# emulation takes a while, and a stamp has a whole second's resolution at most.
SLACK = 120


def utc_seconds(stamp):
    """Seconds since the epoch of a result stamp, "2039-07-14T06:30:00.123456Z"."""
    return calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S"))


class Past2038Test(crosstest.SessionTestCase):

    def setUp(self):
        super().setUp()
        library = os.environ.get("VPPCMD_CLOCK_SHIFT_LIB")
        if not library:
            raise AssertionError("VPPCMD_CLOCK_SHIFT_LIB must name the clock_shift library")
        self.shift = MOVED_TO - int(time.time())
        # Preloaded into the emulated daemon only, through qemu: the wrapper's shell is a
        # binary of this machine. UTC, so that the log's local time reads as the stamps do.
        patch = mock.patch.dict(os.environ, {
            "QEMU_SET_ENV": f"LD_PRELOAD={library}",
            "VPPCMD_CLOCK_SHIFT": str(self.shift),
            "TZ": "UTC",
        })
        patch.start()
        self.addCleanup(patch.stop)

    def moved_now(self):
        return time.time() + self.shift

    def assertMovedStamp(self, stamp, what):
        self.assertRegex(stamp, r"^2039-07-14T\d\d:\d\d:\d\d\.\d{6}Z$", what)
        self.assertLess(abs(utc_seconds(stamp) - self.moved_now()), SLACK, f"{what}: {stamp}")

    def test_results_periodic_runs_and_log_keep_the_moved_clock(self):
        self.start()
        self.assertMovedStamp(self.hello()["timestamp"], "the hello's stamp")

        before, written, after = self.read_write_read()
        for reply in (before, written, after):
            self.assertMovedStamp(reply["timestamp"], "a result's stamp")
            self.assertMovedStamp(reply["values"][0]["stime"], "a result's stime")
        self.assertEqual(after["values"][0]["value"], 49)

        # Three runs two seconds apart, in order: the timer is due by the moved clock.
        runs = self.periodic_then_stop(runs=3)
        stamps = [utc_seconds(r["stime"]) for r in runs[:3]]
        for run in runs:
            self.assertMovedStamp(run["stime"], "a periodic run's stime")
        self.assertEqual(stamps, sorted(stamps))
        self.assertGreaterEqual(stamps[2] - stamps[0], 2, stamps)

        # The log goes on: the session's commands are in it.
        self.assertLogInOrder(self.daemon, [r".*R-1.*", r".*W-1.*", r".*P-77.*"])

    def test_log_lines_carry_the_moved_date(self):
        if stamps_from_the_logging_library():
            self.skipTest("the log's time stamps come from Debian 12's armhf libspdlog and libstdc++, which keep a "
                          "32-bit time_t: a limit named in the README (On the gateway)")
        self.start()
        self.hello()
        lines = [line for line in self.daemon.log().splitlines() if vpptest.LOG_LINE.match(line)]
        self.assertTrue(lines, self.daemon.log())
        self.assertEqual({line[:10] for line in lines}, {"2039-07-14"}, "\n".join(lines[:20]))


def stamps_from_the_logging_library():
    """Whether the daemon leaves its log lines' time to the shared libspdlog (its log_msg's
    constructor reads the clock), rather than building them itself."""
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", os.environ["VPPCMD_TARGET_BIN"]],
                             capture_output=True, text=True, check=True).stdout
    return any(fields[6:7] == ["UND"] and fields[7].startswith("_ZN6spdlog7details7log_msgC")
               for fields in (line.split() for line in symbols.splitlines()) if len(fields) >= 8)


if __name__ == "__main__":
    unittest.main()
