"""A fleet of a thousand gateways against one mosquitto that goes away, for a restart's tenth of
a second and for 1, 3 and 5 s in turn, all at the default back-off: no second after the broker's
return brings it more than 250 CONNECTs, and every gateway has subscribed again within 15 s of
the return. Each gateway is the MQTT layer
alone in a process of its own (tests/fleet/fleet_member.cpp). Runs in the plain build only (see
tests/CMakeLists.txt)."""

import collections
import json
import os
import re
import resource
import subprocess
import sys
import time
import unittest

import vpptest

FLEET = 1000
# One fleet through each outage in turn, the shortest first.
OUTAGES = (0.1, 1.0, 3.0, 5.0)
# From the broker's return until the last gateway has subscribed again.
BACK_WITHIN = 15.0
# CONNECTs the broker may get in any one second of its log after its return.
PEAK = 250
# The broker holds a socket per gateway, besides its own files.
FILES_NEEDED = FLEET + 256
# A thousand processes starting on a busy machine of two cores, each connecting as it comes up.
START_TIMEOUT = 300.0
STOP_TIMEOUT = 60.0

MEMBER = os.path.join(os.environ.get("VPPCMD_BUILD_DIR", ""), "tests", "fleet_member")

# mosquitto's lines, each after its time stamp in seconds since the epoch.
CONNECTED = re.compile(r"^(\d+): New client connected from \S+ as (fleet-\d+) ", re.M)
SUBSCRIBED = re.compile(r"^(\d+): Sending SUBACK to (fleet-\d+)$", re.M)


class LogTail:
    """The broker's log from a point on, read as it grows; only whole lines are taken."""

    def __init__(self, path, offset):
        self._path = path
        self._offset = offset
        self.text = ""

    def read(self):
        with open(self._path, "rb") as f:
            f.seek(self._offset)
            chunk = f.read()
        end = chunk.rfind(b"\n") + 1
        self._offset += end
        self.text += chunk[:end].decode(errors="replace")
        return self.text


def per_second(text, pattern):
    """{time stamp: number of matching lines} and the set of client ids that matched."""
    found = pattern.findall(text)
    return collections.Counter(int(stamp) for stamp, _ in found), {client for _, client in found}


@unittest.skipUnless(os.access(MEMBER, os.X_OK), f"{MEMBER} is not built")
class FleetStormTest(vpptest.DaemonTestCase):

    def setUp(self):
        super().setUp()
        # Inherited by the broker and the gateways; a soft limit of 1024 is common.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < FILES_NEEDED:
            wanted = FILES_NEEDED if hard == resource.RLIM_INFINITY else max(hard, FILES_NEEDED)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (FILES_NEEDED, wanted))
            except (ValueError, OSError) as e:
                self.skipTest(f"the broker needs {FILES_NEEDED} open files and the limit is {soft}/{hard}: {e}")
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def start_fleet(self, broker):
        folder = self.fleet_folder = self._subfolder("fleet")
        os.makedirs(folder)
        members = []
        self.addCleanup(self.stop_fleet, members)
        for i in range(FLEET):
            config = os.path.join(folder, f"member-{i}.conf")
            # No reconnect_max: the fleet runs at the default back-off.
            with open(config, "w") as f:
                json.dump({"broker_uri": broker.uri, "client_id": f"fleet-{i}", "topic_sub": f"fleet/{i}/in",
                           "topic_pub": f"fleet/{i}/out", "keepalive": 30, "session_expiry": 0}, f)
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

    def assert_all_running(self, members):
        exited = [i for i, m in enumerate(members) if m.poll() is not None]
        if exited:
            with open(os.path.join(self.fleet_folder, f"member-{exited[0]}.err"), errors="replace") as f:
                self.fail(f"{len(exited)} gateways exited; the first one's stderr:\n{f.read()}")

    def test_the_fleet_comes_back_spread_and_soon_after_outages_short_and_long(self):
        broker = self.start_broker()
        started = time.monotonic()
        members = self.start_fleet(broker)
        start = LogTail(broker.log_path, 0)

        def all_subscribed():
            if any(m.poll() is not None for m in members):
                self.assert_all_running(members)
            return len(per_second(start.read(), SUBSCRIBED)[1]) == FLEET
        vpptest.wait_until(all_subscribed, timeout=START_TIMEOUT, interval=0.5,
                           what=f"all {FLEET} gateways to subscribe")
        print(f"\nfleet of {FLEET} up after {time.monotonic() - started:.0f} s", file=sys.stderr)

        for outage in OUTAGES:
            with self.subTest(outage=outage):
                self.outage(broker, members, outage)
            # The next outage needs the whole fleet served again, however this one went.
            vpptest.wait_until(lambda: len(per_second(LogTail(broker.log_path, self.back_from).read(),
                                                      SUBSCRIBED)[1]) == FLEET,
                               timeout=START_TIMEOUT, interval=0.5, what="the whole fleet to subscribe again")

    def outage(self, broker, members, outage):
        broker.stop()
        time.sleep(outage)  # the outage itself, not a wait for something
        self.back_from = os.path.getsize(broker.log_path)
        tail = LogTail(broker.log_path, self.back_from)
        restarted = int(time.time())
        broker.start()
        back = time.monotonic()
        try:
            vpptest.wait_until(lambda: len(per_second(tail.read(), SUBSCRIBED)[1]) == FLEET,
                               timeout=BACK_WITHIN, interval=0.2, what="the whole fleet to subscribe again")
            all_back = time.monotonic() - back
        except AssertionError:
            all_back = None
        log = tail.read()
        connects, _ = per_second(log, CONNECTED)
        total = sum(connects.values())
        report = ", ".join(f"+{stamp - restarted} s: {count}" for stamp, count in sorted(connects.items()))
        print(f"fleet of {FLEET}, broker away {outage:.1f} s: {total} CONNECTs after its return; per second "
              f"{report}; all back after "
              + (f"{all_back:.1f} s" if all_back is not None else f"more than {BACK_WITHIN:.0f} s"),
              file=sys.stderr)

        self.assert_all_running(members)
        self.assertIsNotNone(all_back, f"{FLEET - len(per_second(log, SUBSCRIBED)[1])} gateways not back "
                                       f"within {BACK_WITHIN:.0f} s of the broker's return")
        self.assertLessEqual(max(connects.values()), PEAK, f"a second held more than {PEAK} CONNECTs: {report}")

if __name__ == "__main__":
    unittest.main()
