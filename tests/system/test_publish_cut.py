"""Results published while the broker link is cut under them: each reaches the server once (a
copy the MQTT library sends again with DUP aside) and never under a second packet id, and a stop
right after still delivers every result published before it. A fault-injecting proxy stands
between the daemon and a real mosquitto."""

import json
import re
import signal
import unittest

import linktest
import mqtt_proxy
import vpptest

# Results published in one go: more than the 20 the broker lets be in flight at once.
BURST = 40
PUBLISHED = re.compile(vpptest.loc("Publisher.cpp") + r"  send to server : publish message -> (.*)")
FINISHED = re.compile(vpptest.loc("Publisher.cpp") + r"  publish finish : result -> .*")
STOP_TIMEOUT = 10.0


class PublishCutTest(linktest.LinkTestCase):

    def setUp(self):
        super().setUp()
        broker = self.start_broker()
        self.proxy = mqtt_proxy.MqttProxy(broker.port)
        self.addCleanup(self.proxy.close)
        # A whole burst starts in one pass, so that its results go out back to back.
        self.daemon = self.make_daemon(self.proxy.uri, settings={
            "execute_wait_interval": 200,
            "exec_param": {"num_concurrent_exec": BURST, "max_workers": BURST}}).start()
        self.server = self.link(broker.port, self.daemon)
        self.wait_serving(self.daemon, [self.server])

    def send_burst(self, prefix):
        """Commands of an unknown type, each answered at once with a failure reply."""
        trace_ids = [f"{prefix}-{i}" for i in range(1, BURST + 1)]
        for trace_id in trace_ids:
            self.server.publish(self.daemon.sub_topic,
                                {"trace_id": trace_id, "order": [{"commandtype": "Cut", "number": 0}]})
        return trace_ids

    def result_packets(self):
        """{trace id: [(packet id, DUP)]} of every result PUBLISH the daemon sent, in order."""
        packets = {}
        for p in self.proxy.snapshot("client_publishes"):
            try:
                trace_id = json.loads(p.payload).get("trace_id")
            except (ValueError, AttributeError):
                continue
            if p.topic == self.daemon.pub_topic:
                packets.setdefault(trace_id, []).append((p.packet_id, p.dup))
        return packets

    def published(self, trace_ids):
        """Whether the daemon has handed every result of `trace_ids` to the MQTT layer and has seen
        each hand-over end."""
        messages = [m for _, m in self.daemon.log_messages()]
        handed = [json.loads(m.group(1)).get("trace_id") for m in map(PUBLISHED.fullmatch, messages) if m]
        finished = sum(1 for m in messages if FINISHED.fullmatch(m))
        return set(trace_ids) <= set(handed) and finished == len(handed)

    def wait_replies(self, trace_ids, timeout=vpptest.TIMEOUT):
        """Waits until the server has a reply to each of `trace_ids`; fails naming those without."""
        missing = lambda: [t for t in trace_ids if not self.server.replies(t)]  # noqa: E731
        try:
            vpptest.wait_until(lambda: not missing(), timeout=timeout, what="a reply to every command")
        except AssertionError:
            self.fail(f"no reply to {missing()} (the proxy saw {self.result_packets()}); "
                      f"vppcmd stderr:\n{self.daemon.stderr()}")

    def assert_each_once(self, trace_ids):
        """Each result went out under one packet id, at most once without DUP, and reached the
        server, more than once only through a DUP copy."""
        packets = self.result_packets()
        wrong = {}
        for trace_id in trace_ids:
            sent = packets.get(trace_id, [])
            copies = sum(1 for _, dup in sent if dup)
            replies = len(self.server.replies(trace_id))
            one_id = len({packet_id for packet_id, _ in sent}) == 1
            if not one_id or len(sent) - copies > 1 or not 1 <= replies <= 1 + copies:
                wrong[trace_id] = f"sent as (packet id, DUP) {sent}, arrived {replies} times"
        self.assertEqual(wrong, {})

    def test_a_cut_while_publishing_repeats_no_result_and_a_stop_right_after_flushes(self):
        # The connection ends under the tenth result, while the others are being published.
        self.proxy.set(cut_at_publish=BURST // 4)
        cut = self.send_burst("C")
        self.wait_for(self.daemon, lambda: self.proxy.snapshot("cuts_at_publish") == 1, "the cut under a PUBLISH")
        self.wait_replies(cut)
        # The probe's reply leaves after everything queued before it.
        self.wait_serving(self.daemon, [self.server])
        self.assert_each_once(cut)

        # The broker is slow to acknowledge: results are outstanding when the stop comes, and
        # those beyond the broker's in-flight window have not even left.
        self.proxy.set(hold_broker_pubacks=True)
        stopped = self.send_burst("S")
        self.wait_for(self.daemon, lambda: self.published(stopped), "the daemon to publish every result")
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait_for_log(vpptest.loc("dez_cmd.cpp") + r"    delete objects")
        self.proxy.release_broker_pubacks()
        self.assertEqual(self.daemon.wait_exit(timeout=STOP_TIMEOUT), 0)
        self.wait_replies(stopped, timeout=STOP_TIMEOUT)
        self.assert_each_once(stopped)


if __name__ == "__main__":
    unittest.main()
