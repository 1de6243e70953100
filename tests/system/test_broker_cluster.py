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
        nodes = {n.name: n for n in cluster.nodes}
        ports = {n.mqtt_port: n.name for n in cluster.nodes}
        daemon = self.make_daemon([n.uri for n in cluster.nodes]).start()
        # The server's side sits on every node: which running node the daemon moves to is its
        # own choice, and the node that is stopped takes its link with it.
        links = {n.name: self.link(n.mqtt_port, daemon) for n in cluster.nodes}

        def node_in_use():
            used = mqtt_proxy.established_ports(daemon.process.pid) & ports.keys()
            return ports[used.pop()] if len(used) == 1 else None

        def wait_on_a_node(other_than=None):
            """Waits until the daemon holds one connection, to a node other than `other_than`;
            returns that node."""
            found = []

            def settled():
                found[:] = [node_in_use()]
                return found[0] not in (None, other_than)
            self.wait_for(daemon, settled, f"the daemon to connect to a node other than {other_than}",
                          timeout=MOVE_TIMEOUT)
            return nodes[found[0]]

        self.wait_serving(daemon, list(links.values()), timeout=60)
        first = wait_on_a_node()

        # The node in use stops: another one serves. From this reconnect on, the daemon's
        # session is kept by the cluster (a quorum queue on every node).
        first.stop()
        second = wait_on_a_node(other_than=first.name)
        self.wait_serving(daemon, [links[n] for n in nodes if n != first.name], timeout=MOVE_TIMEOUT)
        # The server now sits on the node that has run all along.
        third, = (n for n in cluster.nodes if n not in (first, second))
        server = links[third.name]

        # With the first node back (the cluster needs a majority), the one in use stops again
        # while the server goes on sending commands.
        first.start()
        first.wait_running()
        cluster.wait_clustered()
        sent = []
        sending = threading.Event()
        sending.set()

        def send():
            while sending.is_set() and len(sent) < 200:
                trace_id = f"M-{len(sent) + 1}"
                server.publish(daemon.sub_topic,
                               {"trace_id": trace_id, "order": [{"commandtype": "Move", "number": 0}]})
                sent.append(trace_id)
                time.sleep(0.05)
        sender = threading.Thread(target=send)
        sender.start()
        try:
            second.stop()
            wait_on_a_node(other_than=second.name)
            self.wait_serving(daemon, [server], timeout=MOVE_TIMEOUT)
        finally:
            sending.clear()
            sender.join()

        # Every command sent while it moved is answered.
        self.wait_for(daemon, lambda: all(server.replies(t) for t in sent),
                      f"replies to all {len(sent)} commands sent during the move")
        self.assert_running(daemon)


if __name__ == "__main__":
    unittest.main()
