#!/usr/bin/python3
"""Plays the remote control server for the demo: greets vppcmd's hello, then sends one of
each command and prints every command and result as a person would want to read them.

Usage: demo_server.py PORT COMMAND_TOPIC RESULT_TOPIC
"""

import json
import signal
import sys
import threading
import time

import paho.mqtt.client as mqtt

WAIT = 60.0


class Server:
    def __init__(self, port, command_topic, result_topic):
        self.command_topic = command_topic
        self.result_topic = result_topic
        self.cond = threading.Condition()
        self.results = []
        self.client = mqtt.Client(client_id="demo-server", clean_session=True)
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=60)
        self.client.subscribe(result_topic, qos=1)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        text = message.payload.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = {"unparsed": text}
        with self.cond:
            self.results.append(parsed)
            self.cond.notify_all()

    def wait_for(self, predicate, what, after=0):
        """The first result from index `after` on that matches; gives up after WAIT seconds."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                for i in range(after, len(self.results)):
                    if predicate(self.results[i]):
                        return i, self.results[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"demo: no {what} within {WAIT:.0f} s")
                self.cond.wait(left)

    def send(self, title, message):
        print(f"\n>>> server sends {title} on {self.command_topic}")
        print(indent(message))
        self.client.publish(self.command_topic, json.dumps(message), qos=1).wait_for_publish()

    def count(self):
        with self.cond:
            return len(self.results)


def indent(obj):
    return "\n".join("    " + line for line in json.dumps(obj, indent=2, ensure_ascii=False).splitlines())


def show(title, result):
    print(f"<<< vppcmd answers {title} on the result topic")
    print(indent(result))


def is_hello(r):
    return r.get("values", [{}])[0].get("commandtype") == "hello"


def has_trace(trace_id):
    return lambda r: r.get("trace_id") == trace_id


def device_command(trace_id, number, commandtype, command, period="oneshot"):
    return {"trace_id": trace_id, "order": [{
        "commandtype": commandtype, "type": "demo", "number": number, "loggerid": "LG01",
        "plantid": "PL01", "period": period, "command": command}]}


def main():
    port, command_topic, result_topic = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = Server(port, command_topic, result_topic)
    print(f"demo server: listening for results on {result_topic}")

    i, hello = server.wait_for(is_hello, "hello")
    show("its hello (it repeats until acknowledged)", hello)
    i, _ = server.wait_for(is_hello, "repeated hello", after=i + 1)
    print("<<< ... and the hello again, one period later")
    server.send("the hello ack", {"order": [{"commandtype": "hello ack"}]})

    steps = [
        ("a read of the PV power (EPC 0xE0)", "demo-read", device_command(
            "demo-read", 1, "ReadFromEchonetDevice",
            [{"classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001", "epc": "0xE0"}])),
        ("a write of the battery's operating status (EPC 0x80)", "demo-write", device_command(
            "demo-write", 2, "WriteToEchonetDevice",
            [{"classcode": "0x027D01", "makercode": "0x000005", "serial": "BT0001", "epc": "0x80",
              "setvalue": "0x31"}])),
        ("a raw Modbus read of two holding registers (channel 1, address 1)", "demo-modbus", device_command(
            "demo-modbus", 3, "SendDeviceCommand", [{"channel": 1, "address": 1, "modbuscmd": "010300000002"}])),
        ("an unknown command", "demo-unknown", device_command("demo-unknown", 4, "Reboot", [])),
    ]
    for title, trace_id, message in steps:
        after = server.count()
        server.send(title, message)
        _, result = server.wait_for(has_trace(trace_id), f"answer to {title}", after)
        show(f"the result of {title}", result)

    after = server.count()
    server.send("the latest measurements every 3 seconds (number 77)",
                device_command("demo-measure", 77, "GetLatestMeasurementData", [], period="3"))
    for n in (1, 2):
        after, result = server.wait_for(has_trace("demo-measure"), "measurements", after)
        show(f"measurements, run {n}", result)
        after += 1
    server.send("a stop of number 77", {"order": [{"commandtype": "stop", "number": 77}]})
    print("\nThe hello and the periodic measurement have stopped. Press Ctrl-C to end the demo.")
    seen = server.count()
    while True:
        time.sleep(0.5)
        with server.cond:
            fresh = server.results[seen:]
            seen = len(server.results)
        for result in fresh:
            show("an unexpected result", result)


def stop(signum, frame):
    # Ctrl-C reaches every process of the demo at once, and the demo's clean-up sends SIGTERM
    # after it: a second signal must not interrupt the interpreter's own shutdown.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


if __name__ == "__main__":
    # Each line goes out as it is printed: a pipe or a file would otherwise hold the whole
    # session in Python's buffer until exit.
    sys.stdout.reconfigure(line_buffering=True)
    # A shell starts background jobs with SIGINT ignored, and the demo's clean-up sends
    # SIGTERM: both end the server through the normal exit path, which writes what is left.
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        main()
    except KeyboardInterrupt:
        pass
