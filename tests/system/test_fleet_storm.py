"""A fleet of gateways against one mosquitto that goes away for 10 s: every gateway serves again
soon after the broker's return, and their CONNECTs come spread over the back-off step instead
of in one wave. Each gateway is the MQTT layer alone in a process of its own
(tests/fleet/fleet_member.cpp). Runs in the plain build only (see tests/CMakeLists.txt)."""

import collections
import json
import os
import re
import subprocess
import sys
import time
import unittest

import vpptest

FLEET = 200
OUTAGE = 10.0
# From the broker's return until the last gateway has subscribed again.
BACK_WITHIN = 20.0
# Attempts spread at random over the whole back-off step leave no second with a quarter of them.
PEAK_SHARE = 0.25
# The longest pause, in s. A gateway is back within one step of the broker's return, and with
# the default of 30 some of a fleet of 200 draw close to the whole step: 16 keeps the test's
# bound of 20 s while a spread of +-20 % around the step would still crowd its seconds.
RECONNECT_MAX = 16
# Two hundred processes starting at once on a busy machine.
START_TIMEOUT = 120.0
STOP_TIMEOUT = 30.0

MEMBER = os.path.join(os.environ.get("VPPCMD_BUILD_DIR", ""), "tests", "fleet_member")

# mosquitto's lines, each after its time stamp in seconds since the epoch.
CONNECTED = re.compile(r"^(\d+): New client connected from \S+ as (fleet-\d+) ", re.M)
SUBSCRIBED = re.compile(r"^(\d+): Sending SUBACK to (fleet-\d+)$", re.M)


def per_second(text, pattern):
    """{time stamp: number of matching lines} and the set of client ids that matched."""
    found = pattern.findall(text)
    return collections.Counter(int(stamp) for stamp, _ in found), {client for _, client in found}


@unittest.skipUnless(os.access(MEMBER, os.X_OK), f"{MEMBER} is not built")
class FleetStormTest(vpptest.DaemonTestCase):

    def start_fleet(self, broker):
        folder = self.fleet_folder = self._subfolder("fleet")
        os.makedirs(folder)
        members = []
        self.addCleanup(self.stop_fleet, members)
        for i in range(FLEET):
            config = os.path.join(folder, f"member-{i}.conf")
            with open(config, "w") as f:
                json.dump({"broker_uri": broker.uri, "client_id": f"fleet-{i}", "topic_sub": f"fleet/{i}/in",
                           "topic_pub": f"fleet/{i}/out", "keepalive": 30, "session_expiry": 0,
                           "reconnect_max": RECONNECT_MAX}, f)
            with open(os.path.join(folder, f"member-{i}.err"), "wb") as err:
                members.append(subprocess.Popen([MEMBER], env=dict(os.environ, MQTTIF_CONF=config),
                                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
        return members

    def stop_fleet(self, members):
        for member in members:
            if member.poll() is None:
                member.terminate()
        deadline = time.monotonic() + STOP_TIMEOUT
        for member in members:
            try:
                member.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                member.kill()
                member.wait()

    def test_the_fleet_comes_back_spread_over_the_step_after_a_broker_restart(self):
        broker = self.start_broker()
        members = self.start_fleet(broker)
        vpptest.wait_until(lambda: len(per_second(broker.log(), SUBSCRIBED)[1]) == FLEET, timeout=START_TIMEOUT,
                           interval=0.5, what=f"all {FLEET} gateways to subscribe")

        broker.stop()
        time.sleep(OUTAGE)  # the outage itself, not a wait for something
        mark = len(broker.log())
        restarted = int(time.time())
        broker.start()
        back = time.monotonic()

        def subscribed_again():
            return per_second(broker.log()[mark:], SUBSCRIBED)[1]
        try:
            vpptest.wait_until(lambda: len(subscribed_again()) == FLEET, timeout=BACK_WITHIN, interval=0.2,
                               what="the whole fleet to subscribe again")
            all_back = time.monotonic() - back
        except AssertionError:
            all_back = None
        log = broker.log()[mark:]
        connects, _ = per_second(log, CONNECTED)
        total = sum(connects.values())
        report = ", ".join(f"+{stamp - restarted} s: {count} ({100 * count / total:.0f} %)"
                           for stamp, count in sorted(connects.items()))
        print(f"\nfleet of {FLEET}, broker away {OUTAGE:.0f} s: {total} CONNECTs after its return; per second "
              f"{report}; all back after "
              + (f"{all_back:.1f} s" if all_back is not None else f"more than {BACK_WITHIN:.0f} s"),
              file=sys.stderr)

        exited = [i for i, m in enumerate(members) if m.poll() is not None]
        if exited:
            with open(os.path.join(self.fleet_folder, f"member-{exited[0]}.err"), errors="replace") as f:
                self.fail(f"{len(exited)} gateways exited; the first one's stderr:\n{f.read()}")
        self.assertIsNotNone(all_back, f"{FLEET - len(subscribed_again())} gateways not back within "
                                       f"{BACK_WITHIN:.0f} s of the broker's return")
        peak = max(connects.values())
        self.assertLessEqual(peak / total, PEAK_SHARE, f"a second held {peak} of the {total} CONNECTs: {report}")


if __name__ == "__main__":
    unittest.main()
