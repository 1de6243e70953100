#!/usr/bin/python3
"""An ECHONET Lite node for tests and the demo: a node profile and household energy devices.

One process is one node: it binds UDP port 3610, joins 224.0.23.0 on its own address,
announces its instances (INF 0xD5) at start and answers Get, SetC, SetI, INF_REQ and SetGet
for its objects. Several nodes on one machine each need a network namespace of their own.

Devices (--device KIND[:SERIAL], repeatable): solar (0x0279), battery (0x027D), meter (0x0288).
A serial of "-" leaves out the production number (0x8D).

A control socket (--control PATH, a Unix stream socket, so it reaches across namespaces) takes
one JSON object per connection and answers one:
  {"fault": "none|silent|late|sna|wrong_tid|duplicate|malformed", "count": n, "delay": s, "eoj": "0x027D01"}
      the next n requests to a device object (all, without count; only to that object, with eoj)
      get that fault;
  {"flood": n, "to": "ADDRESS"}   n INF frames to ADDRESS (default: the group);
  {"set": {"eoj": "0x027901", "epc": "0xE0", "value": "0x0BB8"}}   a value, as a device would change it;
  {"announce": true}              the instance list notification again;
  {"state": true}                 the fault, the values and the requests received so far.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading

PORT = 3610
GROUP = "224.0.23.0"
EHD = b"\x10\x81"
GET, SETC, SETI, INF_REQ, SETGET = 0x62, 0x61, 0x60, 0x63, 0x6E
GET_RES, SET_RES, INF, SETGET_RES = 0x72, 0x71, 0x73, 0x7E
GET_SNA, SETC_SNA, SETI_SNA, INF_SNA, SETGET_SNA = 0x52, 0x51, 0x50, 0x53, 0x5E
REQUESTS = {GET: (GET_RES, GET_SNA), SETC: (SET_RES, SETC_SNA), SETI: (None, SETI_SNA),
            INF_REQ: (INF, INF_SNA), SETGET: (SETGET_RES, SETGET_SNA)}
FAULTS = ("none", "silent", "late", "sna", "wrong_tid", "duplicate", "malformed")
NODE_PROFILE = (0x0E, 0xF0, 0x01)
MAX_RECORDED = 2000


def u(value, size):
    return value.to_bytes(size, "big")


def s(value, size):
    return value.to_bytes(size, "big", signed=True)


def property_map(epcs):
    """The map's bytes: a list below 16 properties, the 16-byte bitmap from 16 on."""
    epcs = sorted(set(epcs))
    if len(epcs) < 16:
        return bytes([len(epcs)] + epcs)
    bitmap = bytearray(16)
    for epc in epcs:
        bitmap[(epc - 0x80) & 0x0F] |= 1 << ((epc - 0x80) >> 4)
    return bytes([len(epcs)]) + bytes(bitmap)


# Per class: (class group, class), its own properties with start values, the settable EPCs.
KINDS = {
    "solar": ((0x02, 0x79), {0xE0: u(3000, 2), 0xE1: u(123456, 4), 0xE3: u(2345, 4), 0xA0: u(100, 1)},
              {0x80, 0xA0}),
    "battery": ((0x02, 0x7D), {0xD3: s(-500, 4), 0xE2: u(5000, 4), 0xE4: u(80, 1), 0xDA: b"\x44", 0xCF: b"\x44"},
                {0x80, 0xDA}),
    "meter": ((0x02, 0x88), {0xE7: s(500, 4), 0xE0: u(74565, 4), 0xD3: u(1, 4), 0xE1: b"\x01", 0xD7: b"\x06",
                             0xE8: s(52, 2) + s(-13, 2)}, {0x80}),
}


class EchonetObject:
    def __init__(self, eoj, properties, settable):
        self.eoj = eoj
        self.properties = dict(properties)
        self.settable = set(settable)
        self.properties[0x9E] = property_map(self.settable)
        self.properties[0x9D] = property_map({0x80})
        self.properties[0x9F] = property_map(set(self.properties) | {0x9F})


def device_object(kind, instance, maker, serial):
    (group, cls), own, settable = KINDS[kind]
    properties = {0x80: b"\x30", 0x81: b"\x00", 0x82: b"\x00\x00\x52\x01", 0x88: b"\x42", 0x8A: maker}
    if serial is not None:
        properties[0x8D] = serial.encode("ascii")[:12].ljust(12, b" ")
    properties.update(own)
    return EchonetObject((group, cls, instance), properties, settable)


def node_profile(maker, objects, unique):
    instances = bytes([len(objects)]) + b"".join(bytes(o.eoj) for o in objects)
    classes = sorted({o.eoj[:2] for o in objects})
    properties = {0x80: b"\x30", 0x82: b"\x01\x0D\x01\x00", 0x83: b"\xFE" + maker + unique, 0x8A: maker,
                  0xD3: u(len(objects), 3), 0xD4: u(len(classes) + 1, 2), 0xD5: instances, 0xD6: instances,
                  0xD7: bytes([len(classes)]) + b"".join(bytes(c) for c in classes)}
    return EchonetObject(NODE_PROFILE, properties, set())


def parse(data):
    """(tid, seoj, deoj, esv, props, get_props) or None for anything but a whole format-1 frame."""
    if len(data) < 12 or data[:2] != EHD:
        return None
    tid, seoj, deoj, esv = data[2:4], tuple(data[4:7]), tuple(data[7:10]), data[10]
    pos, lists = 11, []
    for _ in range(2 if esv in (SETGET, SETGET_RES, SETGET_SNA) else 1):
        if pos >= len(data):
            return None
        count, pos, props = data[pos], pos + 1, []
        for _ in range(count):
            if pos + 2 > len(data) or pos + 2 + data[pos + 1] > len(data):
                return None
            props.append((data[pos], bytes(data[pos + 2:pos + 2 + data[pos + 1]])))
            pos += 2 + data[pos + 1]
        lists.append(props)
    return tid, seoj, deoj, esv, lists[0], lists[1] if len(lists) > 1 else []


def frame(tid, seoj, deoj, esv, props, get_props=None):
    out = EHD + tid + bytes(seoj) + bytes(deoj) + bytes([esv, len(props)])
    out += b"".join(bytes([epc, len(edt)]) + edt for epc, edt in props)
    if get_props is not None:
        out += bytes([len(get_props)]) + b"".join(bytes([epc, len(edt)]) + edt for epc, edt in get_props)
    return out


class Node:
    """The node's objects, fault state and request record; one lock guards them all."""

    def __init__(self, address, objects, maker, unique):
        self.address = address
        self.objects = objects
        self.profile = node_profile(maker, objects, unique)
        self.lock = threading.Lock()
        self.fault, self.fault_left, self.delay, self.fault_eoj = "none", None, 1.0, None
        self.received = []
        self.tid = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # The wildcard address: a socket bound to the node's own address would not receive
        # what is sent to the group.
        self.sock.bind(("", PORT))
        membership = socket.inet_aton(GROUP) + socket.inet_aton(address)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    def next_tid(self):
        self.tid = (self.tid + 1) & 0xFFFF
        return u(self.tid, 2)

    def target(self, deoj):
        for obj in [self.profile] + self.objects:
            if obj.eoj[:2] == deoj[:2] and (deoj[2] == 0 or obj.eoj[2] == deoj[2]):
                return obj
        return None

    def send(self, data, address):
        try:
            self.sock.sendto(data, (address, PORT))
        except OSError as error:
            sys.stderr.write("echonet_emu %s: send to %s failed: %s\n" % (self.address, address, error))

    def announce(self):
        self.send(frame(self.next_tid(), NODE_PROFILE, NODE_PROFILE, INF, [(0xD5, self.profile.properties[0xD5])]),
                  GROUP)

    def answer(self, obj, tid, seoj, esv, props, get_props):
        ok, sna = REQUESTS[esv]
        refused, out = False, []
        for epc, edt in props:
            if esv in (GET, INF_REQ):
                value = obj.properties.get(epc)
                refused |= value is None
                out.append((epc, value or b""))
            elif epc in obj.settable and edt:
                obj.properties[epc] = edt
                out.append((epc, b""))
            else:
                refused = True
                out.append((epc, edt))
        get_out = None
        if esv == SETGET:
            get_out = [(epc, obj.properties.get(epc, b"")) for epc, _ in get_props]
            refused |= any(not edt for _, edt in get_out)
        if not refused and ok is None:
            return None
        return frame(tid, obj.eoj, seoj, sna if refused else ok, out, get_out)

    def take_fault(self, obj):
        if obj is self.profile or self.fault == "none" or self.fault_eoj not in (None, obj.eoj):
            return "none", 0
        fault, delay = self.fault, self.delay
        if self.fault_left is not None:
            self.fault_left -= 1
            if self.fault_left <= 0:
                self.fault, self.fault_left = "none", None
        return fault, delay

    def handle(self, data, sender):
        parsed = parse(data)
        if parsed is None:
            return
        tid, seoj, deoj, esv, props, get_props = parsed
        if esv not in REQUESTS:
            return
        with self.lock:
            obj = self.target(deoj)
            if obj is None:
                return
            if len(self.received) < MAX_RECORDED:
                self.received.append({"from": sender, "tid": int.from_bytes(tid, "big"), "esv": esv,
                                      "deoj": "0x%02X%02X%02X" % obj.eoj, "epcs": ["0x%02X" % e for e, _ in props]})
            fault, delay = self.take_fault(obj)
            if fault == "sna":
                reply = frame(tid, obj.eoj, seoj, REQUESTS[esv][1], [(e, b"" if esv == GET else v) for e, v in props])
            else:
                reply = self.answer(obj, tid, seoj, esv, props, get_props)
        if reply is None or fault == "silent":
            return
        if fault == "wrong_tid":
            reply = reply[:2] + u((int.from_bytes(tid, "big") + 1) & 0xFFFF, 2) + reply[4:]
        elif fault == "malformed":
            reply = reply[:13] + b"\xFF" + reply[14:]  # the first PDC past the end
        if fault == "late":
            threading.Timer(delay, self.send, (reply, sender)).start()
            return
        self.send(reply, sender)
        if fault == "duplicate":
            self.send(reply, sender)

    def flood(self, count, to):
        data = frame(b"\x00\x00", self.objects[0].eoj if self.objects else NODE_PROFILE, (0x05, 0xFF, 0x01), INF,
                     [(0x80, b"\x30")])
        for _ in range(count):
            self.send(data, to)

    def control(self, request):
        with self.lock:
            if "fault" in request:
                if request["fault"] not in FAULTS:
                    return {"error": "fault must be one of " + ", ".join(FAULTS)}
                self.fault, self.fault_left = request["fault"], request.get("count")
                self.delay = float(request.get("delay", self.delay))
                eoj = request.get("eoj")
                self.fault_eoj = tuple(bytes.fromhex(eoj[2:])) if eoj else None
            if "set" in request:
                item = request["set"]
                obj = self.target(tuple(bytes.fromhex(item["eoj"][2:])))
                if obj is None:
                    return {"error": "no such object"}
                obj.properties[int(item["epc"], 16)] = bytes.fromhex(item["value"][2:])
            state = {"fault": self.fault, "count": self.fault_left, "received": list(self.received)}
        if "flood" in request:
            self.flood(int(request["flood"]), request.get("to", GROUP))
        if request.get("announce"):
            self.announce()
        return state

    def serve(self):
        while True:
            data, (sender, _) = self.sock.recvfrom(2048)
            self.handle(data, sender)


def serve_control(node, path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    server.bind(path)
    server.listen(8)

    def loop():
        while True:
            conn, _ = server.accept()
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while not data.endswith(b"\n"):
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    answer = node.control(json.loads(data or b"{}"))
                except (ValueError, KeyError, TypeError, OSError) as error:
                    answer = {"error": str(error)}
                try:
                    conn.sendall(json.dumps(answer).encode() + b"\n")
                except OSError:
                    pass

    threading.Thread(target=loop, daemon=True).start()


def control(path, request, timeout=5.0):
    """Sends one control request to a running emulator and returns its answer (for tests)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(timeout)
        conn.connect(path)
        conn.sendall(json.dumps(request).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="the node's IPv4 address (bound, and joined to the group)")
    parser.add_argument("--device", action="append", default=[], metavar="KIND[:SERIAL]",
                        help="solar, battery or meter; a serial of - leaves out 0x8D")
    parser.add_argument("--maker", default="0x000005", help="maker code, 6 hex digits")
    parser.add_argument("--control", help="path of the control socket")
    args = parser.parse_args()
    maker = bytes.fromhex(args.maker[2:] if args.maker.lower().startswith("0x") else args.maker)
    objects, instances = [], {}
    for item in args.device or ["solar", "battery", "meter"]:
        kind, _, serial = item.partition(":")
        if kind not in KINDS:
            parser.error("unknown device kind %r" % kind)
        instances[kind] = instances.get(kind, 0) + 1
        serial = None if serial == "-" else (serial or "%s%04d" % (kind[:2].upper(), instances[kind]))
        objects.append(device_object(kind, instances[kind], maker, serial))
    unique = (args.address.encode() + b"\0" * 13)[:13]
    node = Node(args.address, objects, maker, unique)
    if args.control:
        serve_control(node, args.control)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    node.announce()
    print("echonet_emu: %s ready with %s" % (args.address, " ".join("0x%02X%02X%02X" % o.eoj for o in objects)),
          flush=True)
    node.serve()


if __name__ == "__main__":
    main()
