"""The whole gateway on Modbus: the daemon, vpplogger and pymodbus devices on a serial line and
a TCP port. The daemon's results are byte for byte the ones it gets from the logger simulator
for the same device answers."""

import json
import os

import vpptest
from modbustest import SOURCE_DIR, ModbusDevice, PtyPair, VppLogger, system_settings
from test_device_commands import LoggerSim, order

SIM_DEVICES = os.path.join(SOURCE_DIR, "tests", "fixtures", "logger-sim-modbus-channels-1-and-3.json")
SEND = "SendDeviceCommand"
CHANNELS = {1: (9600, 1), 3: (255, 17)}
# Two holding registers, a write of one, and an exception (a register beyond the device's).
FRAMES = ["010300000002", "010600010007", "010300640001"]


class GatewayTest(vpptest.DaemonTestCase):

    def daemon_results(self, broker, logger_url, name):
        """The result items of every SendDeviceCommand, in order, from a daemon posting to `logger_url`."""
        def prepare(daemon):
            with open(daemon.settings["hello"]["systemsetting_xml"], "w") as f:
                f.write(system_settings(CHANNELS))
        daemon = self.make_daemon(broker.uri, client_id=name,
                                  settings={"hello": {"ack_timeout": 1000}, "logger_http": {"logger_url": logger_url}})
        prepare(daemon)
        server = self.connect_client(broker)
        server.subscribe(daemon.pub_topic)
        daemon.start()
        daemon.wait_for_log(r"      subscribe Topic --> .*")

        def published(predicate):
            return [json.loads(p) for _, p in server.messages(daemon.pub_topic) if predicate(json.loads(p))]
        vpptest.wait_until(lambda: published(lambda m: (m.get("values") or [{}])[0].get("commandtype") == "hello"),
                           what="a hello that read the channel table")
        items = []
        number = 0
        for channel, (_, address) in CHANNELS.items():
            for frame in FRAMES:
                number += 1
                trace = f"{name}-{number}"
                server.publish(daemon.sub_topic, json.dumps(
                    order(SEND, trace, number, {"channel": channel, "address": address, "modbuscmd": frame})))
                reply = vpptest.wait_until(lambda: published(lambda m: m.get("trace_id") == trace),
                                           what=f"the reply to {trace}")[0]
                item = dict(reply["values"][0])
                item.pop("stime")
                items.append(item)
        daemon.stop()
        return items

    def test_results_match_the_simulators_on_a_serial_and_a_tcp_channel(self):
        broker = self.start_broker()
        sim = LoggerSim(self._subfolder("sim"), "--config", SIM_DEVICES)
        self.addCleanup(sim.stop)
        expected = self.daemon_results(broker, sim.url, "gw-sim")

        line = PtyPair(self._subfolder("line")).start()
        self.addCleanup(line.stop)
        self.addCleanup(ModbusDevice(self._subfolder("serial"), serial=line.device_end).start().stop)
        tcp_port = vpptest.free_port()
        self.addCleanup(ModbusDevice(self._subfolder("tcp"), tcp_port=tcp_port).start().stop)
        logger = VppLogger(self._subfolder("logger"), CHANNELS,
                           {"1": {"device": line.logger_end}, "3": {"host": "127.0.0.1", "port": tcp_port}})
        logger.start()
        self.addCleanup(logger.stop)
        actual = self.daemon_results(broker, logger.url, "gw-modbus")

        self.assertEqual([i["status"] for i in expected], ["SUCCESS"] * 6)
        self.assertEqual(actual, expected)
        # The exception response is the device's answer on both kinds of channel.
        for item in (actual[2], actual[5]):
            self.assertIn("018302", item["responsedata"])
        for marker in ("Sanitizer", "runtime error"):
            self.assertNotIn(marker, logger.stderr())
