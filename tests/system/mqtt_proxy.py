"""Fault injectors between the daemon and a real broker, all on loopback.

`MqttProxy` relays MQTT connections to a real broker packet by packet (it parses fixed headers
and remaining lengths, so packets split over reads or several in one read are handled) and can,
while a switch is on: refuse MQTT 5 connects (by closing, or with the 3.1.1 CONNACK code 0x01),
refuse every subscription (SUBACK codes rewritten to 0x80, and the broker's publishes on such a
connection thrown away, as a broker that refused the subscription would not send them), send a
PUBLISH to the client again with the DUP flag after it reconnects, hold back the client's PUBACKs
or the broker's, cut a connection at the moment the client publishes, stall new connections,
leave new connects unanswered, or stop passing traffic. It records the protocol level of every
CONNECT and the PUBLISH packets in both directions, and counts the clients' PUBACKs that reached
the broker.

`SilentListener` accepts connections and never answers; `DroppingListener` has a full accept
queue that is never drained, so a connect to it gets no answer at all (as from a dead route).
"""

import os
import socket
import struct
import threading


CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE, SUBACK = 1, 2, 3, 4, 8, 9

# A 3.1.1 CONNACK refusing the protocol level: "unacceptable protocol version".
CONNACK_BAD_PROTOCOL = bytes([CONNACK << 4, 2, 0, 1])


def encode_length(length):
    out = bytearray()
    while True:
        byte, length = length % 128, length // 128
        out.append(byte | (0x80 if length else 0))
        if not length:
            return bytes(out)


def decode_varint(data, pos):
    """(value, position after it) of the variable byte integer at `pos`, or None if incomplete."""
    value, shift = 0, 0
    for i in range(4):
        if pos + i >= len(data):
            return None
        byte = data[pos + i]
        value += (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos + i + 1
        shift += 7
    raise ValueError("malformed remaining length")


class PacketReader:
    """Cuts a byte stream into whole MQTT packets."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        """Adds `data` and returns the packets completed by it (each the whole packet's bytes)."""
        self._buffer += data
        packets = []
        while len(self._buffer) >= 2:
            decoded = decode_varint(self._buffer, 1)
            if decoded is None:
                break
            length, body = decoded
            if len(self._buffer) < body + length:
                break
            packets.append(bytes(self._buffer[:body + length]))
            del self._buffer[:body + length]
        return packets


def split_packet(packet):
    """(packet type, flags of the first byte, variable header and payload) of a whole packet."""
    _, body = decode_varint(packet, 1)
    return packet[0] >> 4, packet[0] & 0x0F, packet[body:]


def connect_level(packet):
    """The protocol level of a CONNECT (4 for 3.1.1, 5 for MQTT 5)."""
    _, _, rest = split_packet(packet)
    name_length = struct.unpack(">H", rest[:2])[0]
    return rest[2 + name_length]


class Publish:
    """The parts of a PUBLISH that the tests look at."""

    def __init__(self, packet, level):
        _, flags, rest = split_packet(packet)
        self.dup = bool(flags & 0x08)
        self.qos = (flags >> 1) & 3
        topic_length = struct.unpack(">H", rest[:2])[0]
        self.topic = rest[2:2 + topic_length].decode("utf-8", errors="replace")
        pos = 2 + topic_length
        self.packet_id = None
        if self.qos:
            self.packet_id = struct.unpack(">H", rest[pos:pos + 2])[0]
            pos += 2
        if level == 5:
            properties, pos = decode_varint(rest, pos)
            pos += properties
        self.payload = rest[pos:]

    def __repr__(self):
        return f"Publish(id={self.packet_id}, dup={self.dup}, topic={self.topic!r}, payload={self.payload[:60]!r})"


def refused_suback(packet, level):
    """`packet`, a SUBACK, with every return or reason code set to 0x80 (failure)."""
    _, _, rest = split_packet(packet)
    pos = 2
    if level == 5:
        properties, pos = decode_varint(rest, pos)
        pos += properties
    rest = rest[:pos] + b"\x80" * (len(rest) - pos)
    return bytes([packet[0]]) + encode_length(len(rest)) + rest


def _close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class _Relay:
    """One client connection and its connection to the broker."""

    def __init__(self, proxy, client, connect_packet, level, leftover):
        self.proxy = proxy
        self._leftover = leftover  # what the client sent after its CONNECT, in the same read
        self.client = client
        self.level = level
        self.deaf = False  # a SUBACK was refused on this connection
        self._to_client = threading.Lock()  # the pump and a release of held PUBACKs both write
        self.upstream = socket.create_connection(("127.0.0.1", proxy.target_port), timeout=10)
        self.upstream.settimeout(None)
        self.upstream.sendall(connect_packet)
        for target in (self._client_to_broker, self._broker_to_client):
            threading.Thread(target=target, daemon=True).start()

    def close(self):
        _close(self.client)
        _close(self.upstream)

    def _pump(self, source, handle, buffered=b""):
        reader = PacketReader()
        try:
            packets = reader.feed(buffered)
            while True:
                for packet in packets:
                    handle(packet)
                data = source.recv(65536)
                if not data:
                    break
                packets = reader.feed(data)
        except (OSError, ValueError, IndexError, struct.error):
            pass  # the connection ends; a malformed packet ends it too
        finally:
            self.close()
            self.proxy._forget(self)

    def send_to_client(self, packet):
        with self._to_client:
            self.client.sendall(packet)

    def _client_to_broker(self):
        def handle(packet):
            kind = packet[0] >> 4
            with self.proxy._lock:
                if self.proxy._blackhole:
                    return
                if kind == PUBACK and self.proxy._hold_pubacks:
                    self.proxy.held_pubacks.append(struct.unpack(">H", split_packet(packet)[2][:2])[0])
                    return
                cut = False
                if kind == PUBLISH:
                    self.proxy.client_publishes.append(Publish(packet, self.level))
                    countdown = self.proxy._cut_at_publish
                    if countdown:
                        self.proxy._cut_at_publish = countdown - 1 or None
                        cut = countdown == 1
                        self.proxy.cuts_at_publish += cut
            if cut:
                # This PUBLISH never reaches the broker: the connection ends under it.
                self.close()
                return
            self.upstream.sendall(packet)
            if kind == PUBACK:
                with self.proxy._lock:
                    self.proxy.client_pubacks += 1
        self._pump(self.client, handle, self._leftover)

    def _broker_to_client(self):
        def handle(packet):
            kind = packet[0] >> 4
            replay = None
            with self.proxy._lock:
                if self.proxy._blackhole:
                    return
                if kind == PUBACK and self.proxy._hold_broker_pubacks:
                    self.proxy._held_broker_pubacks.append((self, packet))
                    return
                if kind == CONNACK:
                    # A delivery kept from an earlier connection comes again right after the
                    # CONNACK, as a broker resuming the session sends what is unacknowledged.
                    kept = self.proxy._replay
                    if isinstance(kept, tuple) and isinstance(kept[0], _Relay) and kept[0] is not self:
                        replay = kept[1]
                        self.proxy._replay = None
                        self.proxy.publishes.append(Publish(replay, self.level))
                elif kind == SUBACK and self.proxy._refuse_subacks:
                    packet = refused_suback(packet, self.level)
                    self.deaf = True
                    self.proxy.refused_subacks += 1
                elif kind == PUBLISH:
                    publish = Publish(packet, self.level)
                    if self.deaf:
                        self.proxy.dropped_publishes.append(publish)
                        return
                    self.proxy.publishes.append(publish)
                    armed = self.proxy._replay
                    if publish.qos and isinstance(armed, tuple) and armed[0] == publish.topic:
                        flags = 0x08 if armed[1] else 0
                        self.proxy._replay = (self, bytes([packet[0] | flags]) + packet[1:])
            self.send_to_client(packet)
            if replay is not None:
                self.send_to_client(replay)
        self._pump(self.upstream, handle)


class MqttProxy:
    """An MQTT-aware relay on a free loopback port in front of the broker on `target_port`.

    Switches (keyword arguments of `set`):
      refuse_v5: None, "close" or "connack" — how an MQTT 5 CONNECT is refused;
      refuse_subacks: every SUBACK from now on says failure, and the connection gets no PUBLISH;
      hold_pubacks: the client's PUBACKs are kept from the broker (their ids in `held_pubacks`);
      hold_broker_pubacks: the broker's PUBACKs are kept from the client until
        `release_broker_pubacks`, which passes them on (a broker slow to acknowledge);
      cut_at_publish: N — the Nth PUBLISH from a client from now on is not passed, and its
        connection is closed at that moment (counted in `cuts_at_publish`);
      stall: new connections are accepted and never answered;
      blackhole: nothing passes in either direction on any connection.
    """

    def __init__(self, target_port):
        self.target_port = target_port
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._relays = set()
        self._stalled = []
        self._closed = False
        self._refuse_v5 = None
        self._refuse_subacks = False
        self._hold_pubacks = False
        self._hold_broker_pubacks = False
        self._held_broker_pubacks = []  # (relay, packet)
        self._cut_at_publish = None
        self._stall = False
        self._blackhole = False
        self._replay = None  # (topic, dup) to keep the next PUBLISH of, then (relay, packet)
        self._dropping = None
        # What was seen, for the tests to wait on and assert.
        self.connect_levels = []
        self.refused_connects = 0
        self.refused_subacks = 0
        self.stalled_connections = 0
        self.publishes = []  # PUBLISH packets passed to the client, duplicates included
        self.client_publishes = []  # PUBLISH packets from the client, the one cut under included
        self.client_pubacks = 0  # PUBACKs from the clients passed on to the broker
        self.cuts_at_publish = 0
        self.dropped_publishes = []
        self.held_pubacks = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def uri(self):
        return f"tcp://127.0.0.1:{self.port}"

    def set(self, **switches):
        with self._lock:
            for name, value in switches.items():
                if not hasattr(self, "_" + name) or name == "replay":
                    raise AttributeError(f"no proxy switch {name}")
                setattr(self, "_" + name, value)

    def replay_next_publish(self, topic, dup=True):
        """The next QoS 1 or 2 PUBLISH on `topic` to a client is passed on and kept; once a
        client connects again, it gets it a second time right after its CONNACK, with the same
        packet id and payload. With `dup` the copy carries the DUP flag: a redelivery on a
        resumed session, which the broker itself sends for a delivery it has no acknowledgement
        for. Without it, the copy stands for a second sending of the same command by a broker
        that numbers the packets of each connection from 1 again."""
        with self._lock:
            self._replay = (topic, dup)

    def release_broker_pubacks(self):
        """Ends `hold_broker_pubacks` and passes the held PUBACKs on, in order; returns how many
        were held. A PUBACK whose connection has gone is dropped with it."""
        with self._lock:
            self._hold_broker_pubacks = False
            held, self._held_broker_pubacks = self._held_broker_pubacks, []
        for relay, packet in held:
            try:
                relay.send_to_client(packet)
            except OSError:
                pass
        return len(held)

    def snapshot(self, name):
        """A copy of the record or counter `name`, taken under the lock."""
        with self._lock:
            value = getattr(self, name)
            return list(value) if isinstance(value, list) else value

    def connections(self):
        with self._lock:
            return len(self._relays)

    def cut(self):
        """Closes every relayed and stalled connection (each side sees its peer go away)."""
        with self._lock:
            relays, stalled = list(self._relays), list(self._stalled)
            self._relays.clear()
            self._stalled.clear()
        for relay in relays:
            relay.close()
        for sock in stalled:
            _close(sock)

    def drop_new_connections(self):
        """From now on a connect to the proxy's port gets no answer at all: its listening
        socket is replaced by a `DroppingListener` on the same port. Relayed connections stay."""
        self._stop_accepting()
        self._dropping = DroppingListener(self.port)

    def _stop_accepting(self):
        self._closed = True
        self._thread.join(timeout=5)
        _close(self._listener)

    def close(self):
        self._stop_accepting()
        if self._dropping is not None:
            self._dropping.close()
        self.cut()

    def _forget(self, relay):
        with self._lock:
            self._relays.discard(relay)

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                stall = self._stall
                if stall:
                    self._stalled.append(client)
                    self.stalled_connections += 1
            if not stall:
                threading.Thread(target=self._open, args=(client,), daemon=True).start()

    def _open(self, client):
        """Reads the client's CONNECT, then refuses it or relays the connection."""
        reader = PacketReader()
        packets = []
        client.settimeout(30)
        try:
            while not packets:
                data = client.recv(65536)
                if not data:
                    raise OSError("closed before CONNECT")
                packets = reader.feed(data)
            first = packets[0]
            if first[0] >> 4 != CONNECT:
                raise OSError("first packet is not a CONNECT")
            level = connect_level(first)
            with self._lock:
                self.connect_levels.append(level)
                refuse = self._refuse_v5 if level == 5 else None
                blackhole = self._blackhole
                if refuse:
                    self.refused_connects += 1
            if blackhole:
                with self._lock:
                    self._stalled.append(client)
                return
            if refuse == "connack":
                client.sendall(CONNACK_BAD_PROTOCOL)
            if refuse:
                _close(client)
                return
            client.settimeout(None)
            relay = _Relay(self, client, first, level, b"".join(packets[1:]))
            with self._lock:
                self._relays.add(relay)
        except (OSError, ValueError, IndexError, struct.error):
            _close(client)


class SilentListener:
    """Accepts every connection on a free loopback port, reads nothing and never answers."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._held = []
        self._closed = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def uri(self):
        return f"tcp://127.0.0.1:{self.port}"

    def accepted(self):
        return len(self._held)

    def _accept(self):
        while not self._closed:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._held.append(sock)

    def close(self):
        self._closed = True
        self._thread.join(timeout=5)
        _close(self._listener)
        for sock in self._held:
            _close(sock)


class DroppingListener:
    """A loopback port whose accept queue is full and never drained: the kernel drops every
    further SYN, so a client's connect gets no answer, as from an address that drops packets."""

    def __init__(self, port=0):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(0)
        self.port = self._listener.getsockname()[1]
        self._fillers = []
        # One completed connection fills a queue of length 0; a second one must then hang.
        filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self._fillers.append(filler)
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", self.port))
            answered = True
        except socket.timeout:
            answered = False
        finally:
            probe.close()
        if answered:
            self.close()
            raise AssertionError("the accept queue did not fill up: connects to it are still answered")

    @property
    def uri(self):
        return f"tcp://127.0.0.1:{self.port}"

    def close(self):
        for sock in self._fillers:
            _close(sock)
        self._listener.close()


def _socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except FileNotFoundError:
        pass
    return inodes


def _tcp_sockets():
    """(remote port, state, inode) of every IPv4 TCP socket of this network namespace."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            yield int(fields[2].split(":")[1], 16), fields[3], fields[9]


def syn_sent_to(port, pid):
    """Whether a socket of process `pid` waits for the answer to its SYN to `port`: it is
    inside a connect that the peer does not answer."""
    inodes = _socket_inodes(pid)
    return any(state == "02" and remote == port and inode in inodes for remote, state, inode in _tcp_sockets())


def established_ports(pid):
    """The remote ports of the established TCP connections of process `pid`."""
    inodes = _socket_inodes(pid)
    return {remote for remote, state, inode in _tcp_sockets() if state == "01" and inode in inodes}
