"""The log file tells the link's story: the MQTT layer's state lines reach it with their causes
(a refusal, a failed TLS handshake, a keepalive that ran out, a certificate for another name), and
at a stop with the broker away its count of unsent results matches stderr, with none of those
results logged as sent."""

import os
import re
import signal
import socket
import ssl
import threading
import unittest

import linktest
import vpptest
from test_device_commands import PV, READ, LoggerSim, order


class SniRecorder:
    """A TLS server on the loopback addresses (both families where it can) that records the
    server name of each handshake and answers nothing else."""

    def __init__(self, tls):
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(tls["certfile"], tls["keyfile"])
        self._lock = threading.Lock()
        self._names = []
        self._context.sni_callback = self._note
        try:
            self._listener = socket.socket(socket.AF_INET6)
            self._listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            self._listener.bind(("::", 0))
        except OSError:
            self._listener = socket.socket(socket.AF_INET)
            self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _note(self, sock, name, context):
        with self._lock:
            self._names.append(name)

    def _serve(self):
        while not self._closed.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            conn.settimeout(5)
            try:
                self._context.wrap_socket(conn, server_side=True).close()
            except (OSError, ssl.SSLError):
                conn.close()

    def names(self):
        with self._lock:
            return list(self._names)

    def close(self):
        self._closed.set()
        self._thread.join(timeout=5)
        self._listener.close()


class LinkLogTest(linktest.LinkTestCase):

    def assert_logged(self, daemon, pattern, what):
        """Waits for a line of the log file that matches `pattern` (after the level letter)."""
        regex = re.compile(r"^\S+ \S+ [IWE] : .*MQTT link : " + pattern, re.M)
        self.wait_for(daemon, lambda: regex.search(daemon.log()), what)

    def test_a_refusal_a_tls_failure_and_a_keepalive_loss_name_their_causes_in_the_log(self):
        with self.subTest("refusal"):
            broker = self.start_configurable_broker()
            daemon = self.make_daemon(broker.uri).start()
            self.wait_serving(daemon, [self.link(broker.port, daemon)])
            broker.restart(options=["allow_anonymous false"])
            self.assert_logged(daemon, re.escape(f"connection to {broker.uri} refused (Not authorized)"),
                               "the refusal in the log file")
            self.assert_logged(daemon, re.escape(f"connection to {broker.uri} lost ("), "the loss in the log file")
            daemon.close()

        with self.subTest("tls"):
            certificates = linktest.make_certificates(os.path.join(self.folder, "certificates"))
            broker = self.start_configurable_broker(tls=certificates["good"])
            daemon = self.make_daemon(broker.tls_uri, mqtt_config={"ca_file": certificates["ca"]}).start()
            self.wait_serving(daemon, [self.link(broker.port, daemon)])
            broker.restart(tls=certificates["stranger"])
            reason = r"(self-signed certificate in certificate chain|unable to get local issuer certificate)"
            self.assert_logged(daemon,
                               re.escape(f"cannot connect to {broker.tls_uri}: TLS: certificate verify failed: ") + reason,
                               "OpenSSL's reason in the log file")
            daemon.close()

        with self.subTest("keepalive"):
            # A broker that hangs keeps the connection open and answers nothing, not even a ping.
            broker = self.start_broker()
            daemon = self.make_daemon(broker.uri, mqtt_config={"keepalive": 5}).start()
            self.wait_serving(daemon, [self.link(broker.port, daemon)])
            broker._process.send_signal(signal.SIGSTOP)
            try:
                self.assert_logged(daemon, re.escape(f"connection to {broker.uri} lost (keepalive timeout)"),
                                   "the keepalive loss in the log file")
            finally:
                broker._process.send_signal(signal.SIGCONT)
            daemon.close()

    def test_a_broker_named_in_the_uri_is_asked_and_checked_by_that_name(self):
        # The daemon connects to the address of localhost, but its handshake names localhost,
        # and the certificate (made for 127.0.0.1 only) is checked against that name.
        certificates = linktest.make_certificates(os.path.join(self.folder, "certificates"))
        server = SniRecorder(certificates["good"])
        self.addCleanup(server.close)
        uri = f"ssl://localhost:{server.port}"
        daemon = self.make_daemon(uri, mqtt_config={"ca_file": certificates["ca"]}).start()
        self.assertEqual(daemon.wait_exit(vpptest.TIMEOUT), 1, daemon.stderr())
        # One handshake per address of localhost that takes a connection: a root whose hosts
        # file gives it both ::1 and 127.0.0.1 sees two, each with the name.
        names = server.names()
        self.assertGreaterEqual(len(names), 1, "no handshake reached the server")
        self.assertEqual(set(names), {"localhost"}, names)
        self.assertRegex(daemon.log(), r"[WE] : .*MQTT link : " +
                         re.escape(f"cannot connect to {uri}: TLS: certificate verify failed: hostname mismatch"))

    def test_results_left_unsent_at_a_stop_are_counted_once_in_the_log(self):
        sim = LoggerSim(self._subfolder("logger_sim"))
        self.addCleanup(sim.stop)
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri, settings={"logger_http": {"logger_url": sim.url}}).start()
        server = self.link(broker.port, daemon)
        self.wait_serving(daemon, [server])

        # Three reads held by the logger while the broker goes away; their results come after,
        # before or during the stop.
        sim.control(mode="slow", delay=60)
        for number in range(3):
            server.publish(daemon.sub_topic, order(READ, f"U-{number}", 1, dict(PV, epc="0x80")))
        # A held request is recorded before it is parsed, so without its command.
        self.wait_for(daemon, lambda: len(sim.requests()) >= 3, "the three reads at the logger")
        broker.stop()
        self.wait_for(daemon, lambda: "MQTT link : connection to" in daemon.log(), "the loss of the link")
        sim.control(mode="normal")

        self.assertEqual(daemon.stop(signal.SIGTERM), 0, daemon.stderr())
        queued = re.compile(r"publish finish : result -> queued\(0\)")
        unsent = re.findall(r"[WE] : .*MQTT link : destroy: (\d+) queued messages were never sent", daemon.log())
        self.assertEqual(len(unsent), 1, daemon.log())
        # The log file has the layer's lines; no raw copy goes to stderr besides.
        self.assertNotIn("mqttif:", daemon.stderr())
        after_loss = daemon.log()[daemon.log().index("MQTT link : connection to"):]
        self.assertNotIn("result -> success", after_loss)
        self.assertEqual(int(unsent[0]), len(queued.findall(daemon.log())), daemon.log())
        self.assertGreater(int(unsent[0]), 0)


if __name__ == "__main__":
    unittest.main()
