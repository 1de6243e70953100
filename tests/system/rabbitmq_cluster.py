"""A private three-node RabbitMQ cluster with its MQTT plugin, for the broker-list tests.

Debian's rabbitmq-server is started from its own scripts as private processes: every node has
its own node name, data, log and configuration folders under the test's folder, listens on free
loopback ports (AMQP, MQTT, Erlang distribution), and the cluster has its own Erlang cookie
(through a private HOME) and its own epmd on a free loopback port, so nothing is shared with a
system service or another cluster. The system's rabbitmq-server service is never touched.

MQTT subscriptions of persistent sessions live in quorum queues (`mqtt.durable_queue_type`,
which RabbitMQ 3.10's MQTT plugin knows), replicated on every node, so such a session outlives
the node it was opened on. Anonymous MQTT clients log in as the guest user, which RabbitMQ only
admits from loopback.
"""

import json
import os
import signal
import socket
import subprocess
import time

import vpptest

SCRIPTS = "/usr/lib/rabbitmq/bin"
SERVER = os.path.join(SCRIPTS, "rabbitmq-server")
CTL = os.path.join(SCRIPTS, "rabbitmqctl")
EPMD = "/usr/bin/epmd"
# Starts a node so that it gets SIGTERM (and stops as from a service manager) if the test
# process dies without its cleanups, for example killed at a CTest time-out.
SETPRIV = ["/usr/bin/setpriv", "--pdeathsig", "TERM"]

# Starting and clustering Erlang nodes is slow on a busy machine; passing runs need far less.
BOOT_TIMEOUT = 120.0
CTL_TIMEOUT = 60.0


def available():
    """Whether the Debian package is installed (scripts/install-deps installs it)."""
    return os.access(SERVER, os.X_OK) and os.access(CTL, os.X_OK)


class RabbitNode:
    """One node of `RabbitCluster`; `start`, `stop` and `mqtt_port` are what a test uses."""

    def __init__(self, cluster, index):
        self.cluster = cluster
        self.index = index
        self.name = f"vpptest{cluster.tag}n{index}@localhost"
        self.folder = os.path.join(cluster.folder, f"node{index}")
        os.makedirs(self.folder, exist_ok=True)
        self.amqp_port = vpptest.free_port()
        self.dist_port = vpptest.free_port()
        self.mqtt_port = vpptest.free_port()
        self.log_path = os.path.join(self.folder, "console.log")
        self.config_path = os.path.join(self.folder, "rabbitmq.conf")
        self._process = None

    @property
    def uri(self):
        return f"tcp://127.0.0.1:{self.mqtt_port}"

    def write_config(self, peers):
        lines = [
            "loopback_users.guest = true",
            "listeners.tcp.default = 127.0.0.1:%d" % self.amqp_port,
            "mqtt.listeners.tcp.default = 127.0.0.1:%d" % self.mqtt_port,
            "mqtt.allow_anonymous = true",
            "mqtt.default_user = guest",
            "mqtt.default_pass = guest",
            "mqtt.vhost = /",
            "mqtt.exchange = amq.topic",
            "mqtt.durable_queue_type = quorum",
            "log.console = true",
            "log.console.level = info",
            "log.file = false",
        ]
        if peers:
            # Joins the running first node at boot.
            lines.append("cluster_formation.peer_discovery_backend = classic_config")
            for i, peer in enumerate(peers, 1):
                lines.append(f"cluster_formation.classic_config.nodes.{i} = {peer}")
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def env(self):
        f = self.folder
        return dict(self.cluster.env(),
                    RABBITMQ_NODENAME=self.name,
                    RABBITMQ_NODE_IP_ADDRESS="127.0.0.1",
                    RABBITMQ_NODE_PORT=str(self.amqp_port),
                    RABBITMQ_DIST_PORT=str(self.dist_port),
                    RABBITMQ_CONFIG_FILE=self.config_path,
                    RABBITMQ_ADVANCED_CONFIG_FILE=os.path.join(f, "advanced.config"),
                    RABBITMQ_CONF_ENV_FILE=os.path.join(f, "rabbitmq-env.conf"),
                    RABBITMQ_MNESIA_BASE=os.path.join(f, "mnesia"),
                    RABBITMQ_MNESIA_DIR=os.path.join(f, "mnesia", self.name),
                    RABBITMQ_LOG_BASE=os.path.join(f, "log"),
                    RABBITMQ_LOGS="-",
                    RABBITMQ_PID_FILE=os.path.join(f, "rabbitmq.pid"),
                    RABBITMQ_PLUGINS_EXPAND_DIR=os.path.join(f, "plugins-expand"),
                    RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(f, "enabled_plugins"),
                    RABBITMQ_ENABLED_PLUGINS="rabbitmq_mqtt",
                    RABBITMQ_FEATURE_FLAGS_FILE=os.path.join(f, "feature_flags"),
                    # Erlang distribution on loopback only.
                    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")

    def start(self):
        """Starts the node and returns at once; `wait_running` waits for it."""
        if self._process is not None:
            return
        with open(self.log_path, "ab") as log:
            self._process = subprocess.Popen(SETPRIV + [SERVER], stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL, env=self.env(),
                                             cwd=self.folder, start_new_session=True)

    def running(self):
        return self._process is not None and self._process.poll() is None

    def ctl(self, *args, timeout=CTL_TIMEOUT, check=True):
        """Runs rabbitmqctl against this node; returns the completed process."""
        try:
            done = subprocess.run([CTL, "-n", self.name, *args], env=self.env(), cwd=self.folder,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"rabbitmqctl {' '.join(args)} on {self.name} took over {timeout} s") from None
        if check and done.returncode != 0:
            raise AssertionError(f"rabbitmqctl {' '.join(args)} on {self.name} failed "
                                 f"({done.returncode}):\n{done.stdout.decode(errors='replace')}")
        return done

    def _mqtt_listening(self):
        if self._process.poll() is not None:
            raise AssertionError(f"RabbitMQ node {self.name} exited with {self._process.returncode}:\n"
                                 + self.log()[-4000:])
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            return s.connect_ex(("127.0.0.1", self.mqtt_port)) == 0

    def wait_running(self, timeout=BOOT_TIMEOUT):
        """Waits until the node has booted and its MQTT listener accepts connections."""
        deadline = time.monotonic() + timeout
        vpptest.wait_until(self._mqtt_listening, timeout=timeout, interval=0.2,
                           what=f"RabbitMQ node {self.name} to listen for MQTT")
        self.ctl("await_startup", timeout=max(5.0, deadline - time.monotonic()))

    def stop(self):
        """Stops the node (gracefully, then by force) and waits until its processes are gone."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self.ctl("stop", timeout=CTL_TIMEOUT, check=False)
            try:
                self._process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        # The script and the Erlang VM it started share the session made at start.
        try:
            os.killpg(self._process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._process.wait()
        self._process = None

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class RabbitCluster:
    """Three clustered RabbitMQ nodes; `close` stops every node and the private epmd."""

    _count = 0

    def __init__(self, folder, size=3):
        RabbitCluster._count += 1
        self.tag = f"{os.getpid()}x{RabbitCluster._count}"
        self.folder = folder
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home, exist_ok=True)
        cookie = os.path.join(self.home, ".erlang.cookie")
        with open(cookie, "w") as f:
            f.write(f"VPPTESTCOOKIE{os.urandom(12).hex().upper()}")
        os.chmod(cookie, 0o400)
        self.epmd_port = vpptest.free_port()
        ctl_port = vpptest.free_port()
        self._env = dict(os.environ, HOME=self.home, ERL_EPMD_PORT=str(self.epmd_port),
                         ERL_EPMD_ADDRESS="127.0.0.1",
                         RABBITMQ_CTL_DIST_PORT_MIN=str(ctl_port),
                         RABBITMQ_CTL_DIST_PORT_MAX=str(ctl_port + 10),
                         RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")
        self.nodes = [RabbitNode(self, i) for i in range(1, size + 1)]

    def env(self):
        return dict(self._env)

    def start(self):
        """Boots the first node, then the others, which join it; waits until all three are
        running members of one cluster."""
        first = self.nodes[0]
        first.write_config(peers=None)
        for node in self.nodes[1:]:
            node.write_config(peers=[first.name])
        first.start()
        first.wait_running()
        for node in self.nodes[1:]:
            node.start()
        for node in self.nodes[1:]:
            node.wait_running()
        self.wait_clustered()
        return self

    def running_nodes(self, via):
        """The names of the running members of the cluster, as node `via` sees them."""
        done = via.ctl("cluster_status", "--formatter", "json", check=False)
        if done.returncode != 0:
            return set()
        status = done.stdout.decode(errors="replace")
        try:
            return set(json.loads(status[status.index("{"):]).get("running_nodes", []))
        except ValueError:
            return set()

    def wait_clustered(self):
        """Waits until every node runs as a member of one cluster (also after a node's restart)."""
        names = {n.name for n in self.nodes}
        vpptest.wait_until(lambda: all(self.running_nodes(n) == names for n in self.nodes),
                           timeout=BOOT_TIMEOUT, interval=0.5,
                           what="the RabbitMQ nodes to form one cluster")

    def close(self):
        """Stops every node this cluster started, then its epmd."""
        for node in self.nodes:
            node.stop()
        subprocess.run([EPMD, "-port", str(self.epmd_port), "-kill"], env=self.env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=10, check=False)
