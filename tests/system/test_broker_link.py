"""The daemon's link to the broker never gives up: refusals, TLS failures, silent addresses,
brokers that speak only MQTT 3.1.1, a list of brokers, refused subscriptions and redelivered
commands, each against a real mosquitto, with a fault-injecting proxy where one is needed."""

import os
import signal
import time
import unittest

import linktest
import mqtt_proxy
import vpptest
from test_device_commands import PV, READ, LoggerSim, order

# Added to `connect_timeout` (and the bound of a stop) for the process around the attempt, also under
# a sanitizer. A connect the kernel keeps trying (about 127 s) is far beyond it.
MARGIN = 6.0


class RecoveryTest(linktest.LinkTestCase):
    """Failures that ended the attempts for good: each time the daemon serves again by itself."""

    def test_serves_again_after_the_broker_refused_it_for_a_while(self):
        broker = self.start_configurable_broker()
        daemon = self.make_daemon(broker.uri).start()
        link = self.link(broker.port, daemon)
        self.wait_serving(daemon, [link])

        mark = broker.restart(options=["allow_anonymous false"])
        self.wait_for(daemon, lambda: "not authorised" in broker.log_since(mark), "the broker to refuse the daemon",
                      timeout=60)
        # Refused for a few seconds, long enough for another attempt or two.
        self.hold(lambda: broker.log_since(mark).count("not authorised") >= 3, seconds=4)
        broker.restart(options=[])

        self.wait_serving(daemon, [link], timeout=60)
        self.assert_running(daemon)

    def test_serves_again_after_a_tls_handshake_failed_for_a_while(self):
        certificates = linktest.make_certificates(os.path.join(self.folder, "certificates"))
        broker = self.start_configurable_broker(tls=certificates["good"])
        daemon = self.make_daemon(broker.tls_uri, mqtt_config={"ca_file": certificates["ca"]}).start()
        link = self.link(broker.port, daemon)
        self.wait_serving(daemon, [link])

        # A botched rotation: a certificate from a CA the daemon does not trust.
        mark = broker.restart(tls=certificates["stranger"])
        # The daemon refuses the certificate itself; the broker logs it only when the alert reaches
        # it before the connection closes, so either side's word will do.
        self.wait_for(daemon, lambda: "OpenSSL Error" in broker.log_since(mark) or "TLS: certificate verify failed"
                      in daemon.log(), "a failed TLS handshake", timeout=60)
        self.hold(lambda: broker.log_since(mark).count("OpenSSL Error") >= 3, seconds=4)
        broker.restart(tls=certificates["good"])

        self.wait_serving(daemon, [link], timeout=60)
        self.assert_running(daemon)

    def hold(self, enough, seconds):
        """Keeps a fault in place until `enough()` or `seconds` have passed, whichever is first."""
        try:
            vpptest.wait_until(enough, timeout=seconds, interval=0.1)
        except AssertionError:
            pass


class SilentAddressTest(linktest.LinkTestCase):
    """An address that never completes the handshake: accepting and never answering, or not
    answering the connect at all."""

    def test_start_against_it_exits_1_within_connect_timeout(self):
        for kind in (mqtt_proxy.SilentListener, mqtt_proxy.DroppingListener):
            with self.subTest(listener=kind.__name__):
                listener = kind()
                self.addCleanup(listener.close)
                daemon = self.make_daemon(listener.uri, mqtt_config={"connect_timeout_ms": 2000})
                started = time.monotonic()
                daemon.start()
                self.assertEqual(daemon.wait_exit(timeout=2 + MARGIN), 1)
                self.assertLess(time.monotonic() - started, 2 + MARGIN)

    def test_sigterm_while_reconnecting_to_it_ends_the_daemon_promptly(self):
        for fault in ("stall", "drop"):
            with self.subTest(fault=fault):
                broker = self.start_broker()
                proxy = mqtt_proxy.MqttProxy(broker.port)
                self.addCleanup(proxy.close)
                # Far longer than the bound below: waiting the attempt out is not enough.
                daemon = self.make_daemon(proxy.uri, mqtt_config={"connect_timeout_ms": 60000}).start()
                self.wait_serving(daemon, [self.link(broker.port, daemon)])

                if fault == "stall":
                    proxy.set(stall=True)
                    proxy.cut()
                    self.wait_for(daemon, lambda: proxy.snapshot("stalled_connections") >= 1,
                                  "the daemon to connect to the stalling proxy")
                else:
                    proxy.drop_new_connections()
                    proxy.cut()
                    self.wait_for(daemon, lambda: mqtt_proxy.syn_sent_to(proxy.port, daemon.process.pid),
                                  "the daemon's unanswered connect")
                started = time.monotonic()
                self.assertEqual(daemon.stop(timeout=MARGIN), 0, daemon.stderr())
                self.assertLess(time.monotonic() - started, MARGIN)


class ProtocolVersionTest(linktest.LinkTestCase):
    """A broker that knows only MQTT 3.1.1, stood for by a proxy that refuses MQTT 5."""

    def start_behind(self, refusal, mqtt_config=None):
        broker = self.start_broker()
        proxy = mqtt_proxy.MqttProxy(broker.port)
        self.addCleanup(proxy.close)
        proxy.set(refuse_v5=refusal)
        daemon = self.make_daemon(proxy.uri, mqtt_config=mqtt_config).start()
        return proxy, daemon, self.link(broker.port, daemon)

    def test_the_default_falls_back_to_3_1_1(self):
        for refusal in ("close", "connack"):
            with self.subTest(refusal=refusal):
                proxy, daemon, link = self.start_behind(refusal)
                self.wait_serving(daemon, [link])
                levels = proxy.snapshot("connect_levels")
                self.assertEqual(levels[0], 5, levels)
                self.assertIn(4, levels)
                self.assertGreaterEqual(proxy.snapshot("refused_connects"), 1)

                # With this broker it stays at 3.1.1, also after a lost connection.
                seen = len(proxy.snapshot("connect_levels"))
                proxy.cut()
                self.wait_for(daemon, lambda: len(proxy.snapshot("connect_levels")) > seen,
                              "the daemon to connect again")
                self.wait_serving(daemon, [link])
                self.assertEqual(set(proxy.snapshot("connect_levels")[seen:]), {4})

    def test_3_1_1_makes_no_mqtt_5_attempt(self):
        proxy, daemon, link = self.start_behind("close", mqtt_config={"protocol_version": "3.1.1"})
        self.wait_serving(daemon, [link])
        seen = len(proxy.snapshot("connect_levels"))
        proxy.cut()
        self.wait_for(daemon, lambda: len(proxy.snapshot("connect_levels")) > seen, "the daemon to connect again")
        self.wait_serving(daemon, [link])
        self.assertEqual(set(proxy.snapshot("connect_levels")), {4})
        self.assertEqual(proxy.snapshot("refused_connects"), 0)


class BrokerListTest(linktest.LinkTestCase):

    def test_starts_fails_over_and_fails_back(self):
        first, second = self.start_broker(), self.start_broker()
        first.stop()
        daemon = self.make_daemon([first.uri, second.uri]).start()
        links = [self.link(first.port, daemon), self.link(second.port, daemon)]

        # Started with the first one down.
        self.assertEqual(self.wait_serving(daemon, links), 1)
        self.assertEqual(mqtt_proxy.established_ports(daemon.process.pid), {second.port})

        # The broker in use stops: over to the first one.
        first.start()
        second.stop()
        self.assertEqual(self.wait_serving(daemon, links), 0)
        self.assertEqual(mqtt_proxy.established_ports(daemon.process.pid), {first.port})

        # And back when that one stops.
        second.start()
        first.stop()
        self.assertEqual(self.wait_serving(daemon, links), 1)
        self.assertEqual(mqtt_proxy.established_ports(daemon.process.pid), {second.port})


class RefusedSubscriptionTest(linktest.LinkTestCase):

    def test_serves_again_once_subscriptions_pass(self):
        broker = self.start_broker()
        proxy = mqtt_proxy.MqttProxy(broker.port)
        self.addCleanup(proxy.close)
        daemon = self.make_daemon(proxy.uri).start()
        link = self.link(broker.port, daemon)
        self.wait_serving(daemon, [link])

        proxy.set(refuse_subacks=True)
        proxy.cut()
        # Refused, and tried again: a connection that cannot receive commands is not kept.
        self.wait_for(daemon, lambda: proxy.snapshot("refused_subacks") >= 2,
                      "the daemon to subscribe again after a refused SUBACK")

        proxy.set(refuse_subacks=False)
        self.wait_serving(daemon, [link], timeout=60)
        self.assert_running(daemon)


class RedeliveryTest(linktest.LinkTestCase):
    """A command is run once per sending, however often the broker delivers it."""

    def setUp(self):
        super().setUp()
        self.sim = LoggerSim(self._subfolder("logger_sim"))
        self.addCleanup(self.sim.stop)
        self.broker = self.start_broker()
        self.proxy = mqtt_proxy.MqttProxy(self.broker.port)
        self.addCleanup(self.proxy.close)
        self.daemon = self.make_daemon(self.proxy.uri, settings={"logger_http": {"logger_url": self.sim.url}}).start()
        self.server = self.link(self.broker.port, self.daemon)
        self.wait_serving(self.daemon, [self.server])

    def deliveries(self, trace_id):
        """The PUBLISH packets of the command `trace_id` passed to the daemon, as (packet id, DUP)."""
        return [(p.packet_id, p.dup) for p in self.proxy.snapshot("publishes")
                if p.topic == self.daemon.sub_topic and trace_id.encode() in p.payload]

    def assert_runs(self, trace_id, count, earlier=0):
        """`count` runs of `trace_id` (the only command since the `earlier` ones to reach the
        logger) were made and answered, and no more follow once the daemon has answered a later
        probe."""
        runs = lambda: len(self.sim.requests(READ)) - earlier  # noqa: E731
        self.wait_for(self.daemon, lambda: runs() >= count and len(self.server.replies(trace_id)) >= count,
                      f"{count} run(s) of {trace_id}")
        self.wait_serving(self.daemon, [self.server])
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            self.assertEqual(runs(), count)
            self.assertEqual(len(self.server.replies(trace_id)), count)
            time.sleep(0.1)

    def send_read(self, trace_id):
        self.server.publish(self.daemon.sub_topic, order(READ, trace_id, 1, dict(PV, epc="0x80")))

    def test_a_redelivery_after_a_lost_acknowledgement_is_not_run_and_a_second_sending_is(self):
        # The daemon's PUBACK never reaches the broker, and the connection is lost: the broker
        # delivers the command again, with DUP, when the daemon resumes its session.
        self.proxy.set(hold_pubacks=True)
        self.send_read("R-1")
        self.wait_for(self.daemon, lambda: self.proxy.snapshot("held_pubacks"), "the daemon's PUBACK")
        self.wait_for(self.daemon, lambda: self.server.replies("R-1"), "the reply to the command")
        self.proxy.set(hold_pubacks=False)
        self.proxy.cut()
        self.wait_for(self.daemon, lambda: any(dup for _, dup in self.deliveries("R-1")),
                      "the broker's redelivery with DUP")
        self.assertEqual(len({packet_id for packet_id, _ in self.deliveries("R-1")}), 1)
        self.assert_runs("R-1", 1)

        # The server sends the same command again: that is a second command.
        self.send_read("R-1")
        self.assert_runs("R-1", 2)

    def test_a_delivery_replayed_after_a_reconnect_is_run_again_only_without_dup(self):
        for dup, runs in ((True, 1), (False, 2)):
            with self.subTest(dup=dup):
                trace_id = f"R-dup-{dup}"
                seen = len(self.sim.requests(READ))
                self.proxy.replay_next_publish(self.daemon.sub_topic, dup=dup)
                self.send_read(trace_id)
                self.wait_for(self.daemon, lambda: self.server.replies(trace_id), "the reply to the command")
                self.proxy.cut()
                self.wait_for(self.daemon, lambda: len(self.deliveries(trace_id)) == 2, "the replayed delivery")
                (first_id, first_dup), (second_id, second_dup) = self.deliveries(trace_id)
                self.assertEqual((second_id, first_dup, second_dup), (first_id, False, dup))
                self.assert_runs(trace_id, runs, seen)


if __name__ == "__main__":
    unittest.main()
