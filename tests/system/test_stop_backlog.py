"""A stop while the broker holds a backlog of commands: the daemon is paused (SIGSTOP) while the
server publishes them, then gets SIGTERM and SIGCONT. Every command that the daemon acknowledged
to the broker (PUBACK) is answered once, however late in the stop it came, since the broker will
not send it again. A proxy between the daemon and a real mosquitto counts the PUBACKs."""

import collections
import json
import os
import re
import signal
import unittest

import linktest
import mqtt_proxy
import vpptest

# More than mosquitto queues for a client by default (1000): the broker is told to keep them all.
BACKLOG = 1500
ANSWERED_AT_STOP = re.compile(vpptest.loc("dez_cmd.cpp") + r"    acknowledged and answered at stop -> (\d+) : "
                              r"not sent within the stop's bound -> (\d+)")


class StopBacklogTest(linktest.LinkTestCase):

    def setUp(self):
        super().setUp()
        self.broker = self.start_broker()
        self.broker.stop()
        with open(self.broker.config_path, "a") as f:
            f.write("max_queued_messages 100000\n")
        self.broker.start()
        self.proxy = mqtt_proxy.MqttProxy(self.broker.port)
        self.addCleanup(self.proxy.close)
        self.daemon = self.make_daemon(self.proxy.uri, settings={
            "execute_wait_interval": 20, "hello": {"ack_timeout": 60000}},
            mqtt_config={"max_queued": 10000}).start()
        self.server = self.link(self.broker.port, self.daemon)
        self.wait_serving(self.daemon, [self.server])

    def replies(self):
        """How often the daemon published an answer to each backlog command, by trace id."""
        counts = collections.Counter()
        for p in self.proxy.snapshot("client_publishes"):
            if p.topic != self.daemon.pub_topic:
                continue
            try:
                trace_id = json.loads(p.payload).get("trace_id")
            except (ValueError, AttributeError):
                continue
            if isinstance(trace_id, str) and trace_id.startswith("B-"):
                counts[trace_id] += 1
        return counts

    def test_every_command_acknowledged_during_a_stop_is_answered_once(self):
        daemon = self.daemon
        before = self.proxy.snapshot("client_pubacks")
        daemon.process.send_signal(signal.SIGSTOP)
        try:
            infos = [self.server._client.publish(daemon.sub_topic, json.dumps(
                {"trace_id": f"B-{i}", "order": [{"commandtype": "Backlog", "number": i}]}), qos=1)
                for i in range(BACKLOG)]
            # The broker holds them all before the daemon goes on.
            for info in infos:
                info.wait_for_publish(vpptest.TIMEOUT)
                self.assertTrue(info.is_published())
            daemon.process.send_signal(signal.SIGTERM)
        finally:
            daemon.process.send_signal(signal.SIGCONT)
        self.assertEqual(daemon.wait_exit(), 0, daemon.stderr()[-2000:])
        # The daemon has gone: what it sent is in the proxy's hands, on its way to the broker.
        try:
            vpptest.wait_until(lambda: len(self.replies()) >= self.proxy.snapshot("client_pubacks") - before,
                               timeout=5, what="the proxy passing on what the daemon sent")
        except AssertionError:
            pass  # the assertions below tell what is missing
        acknowledged = self.proxy.snapshot("client_pubacks") - before
        replies = self.replies()
        lines = [m.groups() for m in map(ANSWERED_AT_STOP.fullmatch, (t for _, t in daemon.log_messages())) if m]
        why = f"acknowledged {acknowledged}, answered {len(replies)}, answered at stop {lines}"
        self.assertGreater(acknowledged, 0, why)
        self.assertEqual([t for t, n in replies.items() if n > 1], [], why)
        # What the stop's bound cut off is counted; a sanitizer's slowness may cut off some.
        unsent = sum(int(n) for _, n in lines)
        self.assertLessEqual(len(replies), acknowledged, why)
        self.assertLessEqual(acknowledged - len(replies), unsent, why)
        if not os.environ.get("VPPCMD_SANITIZER"):
            self.assertEqual(len(replies), acknowledged, why)


if __name__ == "__main__":
    unittest.main()
