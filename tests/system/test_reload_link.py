"""A reload and the broker link: a CA renewed at the same path is loaded by a reload and the
daemon serves over TLS again, a reload that changes nothing of the link keeps the connection,
and so does a change of reconnect_max alone; `vppcmd --reload` reports a new connection that
the broker refuses, and the daemon serves on and tries again."""

import json
import os
import re
import shutil
import signal
import subprocess
import unittest

import linktest
import vpptest
from vpptest import loc

RELOAD = loc("Reload.cpp")
APPLIED = RELOAD + r"  reload : settings applied -> (.*)"
RELOADED_LINK = r".*  MQTT link : connecting with the reloaded settings"


class ReloadLinkTest(linktest.LinkTestCase):

    def reload(self, daemon, count):
        """SIGHUP; returns what the `count`-th "settings applied" line names."""
        daemon.send_signal(signal.SIGHUP)
        vpptest.wait_until(lambda: len(self.applied(daemon)) >= count, what=f"reload {count} applied")
        return self.applied(daemon)[count - 1]

    @staticmethod
    def applied(daemon):
        return [re.fullmatch(APPLIED, m).group(1) for _, m in daemon.log_messages() if re.fullmatch(APPLIED, m)]

    def assert_connected_once(self, daemon, statistics):
        """After a probe answered: the session accepted once since the start, never again."""
        daemon.send_signal(signal.SIGUSR1)
        vpptest.wait_until(lambda: len(self.statistics(daemon)) >= statistics, what="the statistics line")
        self.assertRegex(self.statistics(daemon)[statistics - 1], r" link_connects=1 ")
        self.assertIsNone(daemon.find_log(RELOADED_LINK), daemon.log())

    @staticmethod
    def statistics(daemon):
        return [m for _, m in daemon.log_messages() if "(SIGUSR1) : statistics : " in m]

    def test_a_ca_renewed_at_the_same_path_is_loaded_by_a_reload(self):
        made = linktest.make_certificates(os.path.join(self.folder, "certificates"))
        live = os.path.join(self.folder, "live")
        os.makedirs(live)
        files = {"ca": os.path.join(live, "ca.crt"), "certfile": os.path.join(live, "broker.crt"),
                 "keyfile": os.path.join(live, "broker.key")}

        def install(ca, broker):
            shutil.copyfile(ca, files["ca"])
            shutil.copyfile(broker["certfile"], files["certfile"])
            shutil.copyfile(broker["keyfile"], files["keyfile"])

        install(made["ca"], made["good"])
        broker = self.start_configurable_broker(tls={"certfile": files["certfile"], "keyfile": files["keyfile"]})
        daemon = self.make_daemon(broker.tls_uri, mqtt_config={"ca_file": files["ca"]}).start()
        link = self.link(broker.port, daemon)
        self.wait_serving(daemon, [link])

        # Nothing changed: the connection stays.
        self.assertEqual(self.reload(daemon, 1), "none")
        self.wait_serving(daemon, [link])
        self.assert_connected_once(daemon, 1)

        # A new CA and a broker certificate from it, written over the same paths. A reconnect
        # alone keeps the CA it loaded at the start.
        install(os.path.join(os.path.dirname(made["ca"]), "other-ca.crt"), made["stranger"])
        broker.restart()
        self.wait_for(daemon, lambda: "TLS: certificate verify failed" in daemon.log(),
                      "a handshake refused with the old CA", timeout=60)

        self.assertEqual(self.reload(daemon, 2), "ca_file")
        self.wait_serving(daemon, [link], timeout=60)
        self.assertEqual(daemon.stop(), 0, daemon.stderr())

    def test_reconnect_max_alone_applies_without_a_reconnect(self):
        broker = self.start_configurable_broker()
        daemon = self.make_daemon(broker.uri).start()
        link = self.link(broker.port, daemon)
        self.wait_serving(daemon, [link])

        daemon._write("mqttif.conf", json.dumps(dict(daemon.mqtt_config, reconnect_max=5)))
        self.assertEqual(self.reload(daemon, 1), "none")
        self.assertIsNotNone(daemon.find_log(RELOAD + r"  reload : MQTT layer configuration applied"))
        # The reload woke the layer before this probe went out: a reconnect would come first.
        self.wait_serving(daemon, [link])
        self.assert_connected_once(daemon, 1)
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


    def test_a_client_certificate_the_broker_refuses_is_reported_by_the_reload(self):
        made = linktest.make_certificates(os.path.join(self.folder, "certificates"))
        live = os.path.join(self.folder, "live")
        os.makedirs(live)
        client = {"certfile": os.path.join(live, "client.crt"), "keyfile": os.path.join(live, "client.key")}

        def install(certificate):
            shutil.copyfile(certificate["certfile"], client["certfile"])
            shutil.copyfile(certificate["keyfile"], client["keyfile"])

        # The broker takes only client certificates from its CA: "good" is, "stranger" is not.
        install(made["good"])
        broker = self.start_configurable_broker(options=[f"cafile {made['ca']}", "require_certificate true"],
                                                tls=made["good"])
        runtime = os.path.join(self.folder, "run")
        os.makedirs(runtime)
        daemon = self.make_daemon(broker.tls_uri, mqtt_config={
            "ca_file": made["ca"], "cert_file": client["certfile"], "key_file": client["keyfile"],
            "connect_timeout_ms": 3000})
        daemon.start(env={"RUNTIME_DIRECTORY": runtime})
        link = self.link(broker.port, daemon)
        self.wait_serving(daemon, [link])

        def reload():
            return subprocess.run([vpptest.Daemon.binary(), "--reload", str(daemon.process.pid)],
                                  env=dict(os.environ, RUNTIME_DIRECTORY=runtime), capture_output=True, text=True,
                                  timeout=vpptest.TIMEOUT * 3)

        # A renewed certificate from a CA the broker does not trust loads fine; its connection fails.
        install(made["stranger"])
        result = reload()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"^vppcmd: reload applied, but the new broker connection failed: "
                                        # With TLS 1.3 the broker's alert may come after the
                                        # handshake: "unknown CA", or the connection's end.
                                        r".*" + re.escape(broker.tls_uri) + r": .+ \(the daemon serves "
                                        r"on and tries again\)\n$")
        self.assertIsNotNone(daemon.find_log(RELOAD + r"  reload : new broker connection failed : .+ : serving on "
                                                      r"and trying again", level="E"), daemon.log())
        self.assert_running(daemon)
        # A reload that begins no connection says nothing of the last one's.
        result = reload()
        self.assertEqual((result.returncode, result.stderr), (0, ""))

        # The good certificate back: the next reload connects, and says so.
        install(made["good"])
        result = reload()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIsNotNone(daemon.find_log(RELOAD + r"  reload : new broker connection -> serving, connected to " +
                                             re.escape(broker.tls_uri)), daemon.log())
        self.wait_serving(daemon, [link])
        self.assertEqual(daemon.stop(), 0, daemon.stderr())

if __name__ == "__main__":
    unittest.main()
