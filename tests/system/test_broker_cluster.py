"""The daemon on a real clustered broker: three private RabbitMQ nodes, one of which goes away
under it. RabbitMQ 3.10 speaks MQTT 3.1.1 only, so this also exercises the fall-back from
MQTT 5. Runs in the plain build only (see tests/CMakeLists.txt)."""

import threading
import time
import unittest

import linktest
import mqtt_proxy
import rabbitmq_cluster
import vpptest

# A move to another node: its tries at once, plus connect_timeout, plus a retry or two.
MOVE_TIMEOUT = 30.0


@unittest.skipUnless(rabbitmq_cluster.available(), "rabbitmq-server is not installed (scripts/install-deps)")
class ClusterTest(linktest.LinkTestCase):

    def test_serves_from_another_node_and_loses_no_command(self):
        cluster = rabbitmq_cluster.RabbitCluster(self._subfolder("rabbitmq"))
        self.addCleanup(cluster.close)
        cluster.start()
        n1, n2, n3 = cluster.nodes
        ports = {n.mqtt_port: n.name for n in cluster.nodes}
        daemon = self.make_daemon([n.uri for n in cluster.nodes]).start()
        # The server sits on the one node that is never stopped.
        link = self.link(n3.mqtt_port, daemon)

        def node_in_use():
            used = mqtt_proxy.established_ports(daemon.process.pid) & ports.keys()
            return ports[used.pop()] if len(used) == 1 else None

        self.wait_serving(daemon, [link], timeout=60)
        self.assertEqual(node_in_use(), n1.name)

        # The node in use stops: another one serves. From this reconnect on, the daemon's
        # session is kept by the cluster (a quorum queue on every node).
        n1.stop()
        self.wait_serving(daemon, [link], timeout=MOVE_TIMEOUT)
        self.assertEqual(node_in_use(), n2.name)

        # With the first node back (the cluster needs a majority), the one in use stops again
        # while the server goes on sending commands.
        n1.start()
        n1.wait_running()
        cluster.wait_clustered()
        sent = []
        sending = threading.Event()
        sending.set()

        def send():
            while sending.is_set() and len(sent) < 200:
                trace_id = f"M-{len(sent) + 1}"
                link.publish(daemon.sub_topic, {"trace_id": trace_id, "order": [{"commandtype": "Move", "number": 0}]})
                sent.append(trace_id)
                time.sleep(0.05)
        sender = threading.Thread(target=send)
        sender.start()
        try:
            n2.stop()
            self.wait_for(daemon, lambda: node_in_use() not in (None, n2.name),
                          "the daemon to connect to another node", timeout=MOVE_TIMEOUT)
            self.wait_serving(daemon, [link], timeout=MOVE_TIMEOUT)
        finally:
            sending.clear()
            sender.join()
        self.assertIn(node_in_use(), (n3.name, n1.name))

        # Every command sent while it moved is answered.
        self.wait_for(daemon, lambda: all(link.replies(t) for t in sent),
                      f"replies to all {len(sent)} commands sent during the move")
        self.assert_running(daemon)


if __name__ == "__main__":
    unittest.main()
