"""Availability on the broker: a retained "online" at each connect and "offline" when the daemon
stops or its connection dies, on the topic the MQTT layer's configuration names."""

import signal
import unittest

import vpptest

CONNECTED = r"      subscribe Topic --> .*"


class AvailabilityTest(vpptest.DaemonTestCase):

    def start_daemon(self, **mqtt_config):
        self.broker = self.start_broker()
        self.daemon = self.make_daemon(self.broker.uri, mqtt_config=mqtt_config)
        self.status_topic = f"vpptest/{self.daemon.client_id}/status"
        self.daemon.start()
        self.daemon.wait_for_log(CONNECTED)
        return self.daemon

    def watch_status(self):
        """A server client that subscribes to the status topic now, so it also gets what is retained."""
        client = self.connect_client(self.broker)
        client.subscribe(self.status_topic)
        return client

    def wait_for_payloads(self, client, payloads):
        received = client.wait_for_messages(len(payloads), topic=self.status_topic)
        self.assertEqual([payload for _, payload in received], payloads)

    def test_online_is_retained_and_sigterm_publishes_offline(self):
        self.start_daemon(availability_topic="vpptest/vpp-gw/status")
        watcher = self.watch_status()  # subscribes after the daemon connected: only retained can reach it
        self.wait_for_payloads(watcher, ["online"])

        self.assertEqual(self.daemon.stop(signal.SIGTERM), 0)
        self.wait_for_payloads(watcher, ["online", "offline"])
        self.wait_for_payloads(self.watch_status(), ["offline"])  # retained for later subscribers

    def test_own_payloads_without_retain(self):
        self.start_daemon(availability_topic="vpptest/vpp-gw/status", payload_online="up",
                          payload_offline="down", availability_retain=False)
        watcher = self.watch_status()
        self.daemon.stop(signal.SIGTERM)
        # Not retained: the late subscriber missed "up" and sees only "down".
        self.wait_for_payloads(watcher, ["down"])

    def test_the_will_says_offline_after_sigkill(self):
        # The keep-alive only matters when the kernel cannot close the socket; it bounds the wait.
        self.start_daemon(availability_topic="vpptest/vpp-gw/status", keepalive=5)
        watcher = self.watch_status()
        self.wait_for_payloads(watcher, ["online"])

        self.daemon.process.kill()
        self.daemon.wait_exit()
        self.wait_for_payloads(watcher, ["online", "offline"])

    def test_online_again_after_a_broker_restart(self):
        self.start_daemon(availability_topic="vpptest/vpp-gw/status")
        self.broker.stop()  # without persistence the retained "online" is gone with it
        self.broker.start()
        watcher = self.watch_status()
        received = watcher.wait_for_messages(1, topic=self.status_topic, timeout=60)
        self.assertEqual(received[0][1], "online")
        self.assertIsNone(self.daemon.process.poll())

    def test_without_a_topic_nothing_more_is_published(self):
        broker = self.start_broker()
        watcher = self.connect_client(broker)
        watcher.subscribe("#")
        daemon = self.make_daemon(broker.uri)
        daemon.start()
        daemon.wait_for_log(CONNECTED)
        self.assertEqual(daemon.stop(signal.SIGTERM), 0)
        vpptest.wait_until(lambda: f"Client {daemon.client_id} disconnected" in broker.log(),
                           what="the daemon's disconnect")
        watcher.publish("marker", "end")  # what the daemon sent before it is in by now
        watcher.wait_for_messages(1, topic="marker")

        self.assertEqual({topic for topic, _ in watcher.messages()} - {daemon.pub_topic}, {"marker"})
        self.assertNotIn("Will message specified", broker.log())


if __name__ == "__main__":
    unittest.main()
