"""vppcmd as a process: start-up, the settings display, stopping on signals, failing starts."""

import os
import signal
import unittest

import vpptest
from vpptest import loc

DEZ_CMD = loc("dez_cmd.cpp")
CONNECTED = r"    initConn : MQTT Connect -> success \(0\)"
DASHES = "-" * 41

# The settings display of the demo settings: debug lines, then the info lines.
DISPLAY_DEBUG = [
    DEZ_CMD + r"  in initMain : Display Setting Data >>>",
    r"     cmd_substrate_code       = echo SUB-0001",
    r"     cmd_ssid_generater       = echo SSID-0001",
    r"     execute_wait_interval    = 50",
    r"         platform             = tarolink",
    r"         file_group           = .*/group",
    r"         ack_timeout          = 60000",
    r"     exec_param",
    r"         wake_on_message      = false",
    r"     http_conn",
    r"         timeout              = 60000",
    r"         connect_timeout      = 10000",
    r"         log_level            = \d",
    r"         keep_alive           = false",
]
DISPLAY_INFO = [
    r"",
    r"     group name                = grp-test",
    r"     substrate code            = SUB-0001",
    r"     wifi ap ssid              = SSID-0001",
    DASHES,
]


class StartFailureTest(vpptest.DaemonTestCase):

    def test_exits_1_when_no_broker_listens(self):
        daemon = self.make_daemon(f"tcp://127.0.0.1:{vpptest.free_port()}").start()

        self.assertEqual(daemon.wait_exit(), 1)
        self.assertLogInOrder(daemon, DISPLAY_DEBUG + DISPLAY_INFO + [
            r"    initConn : MQTT Connect -> failed \(-3\)",
            DEZ_CMD + r"    Failed : delete objects",
        ])
        self.assertEqual(daemon.find_log(DEZ_CMD + r"    Failed : delete objects"), len(daemon.log_messages()) - 1)
        self.assertIn("mqttif: cannot connect to tcp://127.0.0.1:", daemon.stderr())

    def test_exits_1_when_the_mqtt_configuration_is_broken(self):
        daemon = self.make_daemon("tcp://127.0.0.1:1")
        with open(daemon.mqtt_config_path, "w") as f:
            f.write('{"qos": "one"}')
        daemon.start()

        self.assertEqual(daemon.wait_exit(), 1)
        self.assertLogInOrder(daemon, [
            loc("UpperConnectionManager.cpp") + r"  MQTT Communication : initialize -> failed",
            r"    initConn : MQTT Connect -> failed \(-1\)",
            DEZ_CMD + r"    Failed : delete objects",
        ])
        self.assertIn('"qos" must be a whole number', daemon.stderr())

    def test_log_folder_that_cannot_be_created(self):
        blocker = os.path.join(self.folder, "plain-file")
        with open(blocker, "w") as f:
            f.write("not a folder\n")
        log_dir = os.path.join(blocker, "log")
        daemon = self.make_daemon("tcp://127.0.0.1:1", settings={"log": {"log_dir": log_dir}}).start()

        self.assertEqual(daemon.wait_exit(), 1)
        lines = daemon.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(log_dir, lines[0])


class SignalTest(vpptest.DaemonTestCase):

    def test_stops_with_status_0_on_sigterm_and_sigint(self):
        broker = self.start_broker()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                daemon = self.make_daemon(broker.uri).start()
                daemon.wait_for_log(CONNECTED)

                self.assertEqual(daemon.stop(sig), 0, daemon.stderr())
                self.assertLogInOrder(daemon, [
                    CONNECTED,
                    DEZ_CMD + rf"    receive signal -> {int(sig)}",
                    loc("dez_cmd_loop.cpp") + r"  === exit main proc === ",
                    DEZ_CMD + r"    delete objects",
                    DEZ_CMD + r"    left at stop : never started -> \d+ : still running -> 0",
                ])
                self.assertIsNone(daemon.find_log(r".*Failed : delete objects"))


class EarlyMessageTest(vpptest.DaemonTestCase):

    def test_a_message_waiting_at_the_broker_reaches_the_daemon(self):
        # Retained, so the broker hands it over right after the subscription, before or while
        # the daemon registers its receive function.
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri)
        server = self.connect_client(broker)
        server.publish(daemon.sub_topic, '{"order":[]}', retain=True)

        daemon.start()
        daemon.wait_for_log(loc("dez_cmd_loop.cpp") + r"  receive form server : subscribe topic -> "
                            + daemon.sub_topic + r' : message -> \{"order":\[\]\}')
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class LogLevelTest(vpptest.DaemonTestCase):
    """The settings display is written before the connection attempt, so a start without a
    broker shows it and ends by itself."""

    def start_at_level(self, level):
        daemon = self.make_daemon(f"tcp://127.0.0.1:{vpptest.free_port()}",
                                  settings={"log": {"log_level": level}}).start()
        self.assertEqual(daemon.wait_exit(), 1)
        return daemon

    def test_level_0_shows_the_whole_display(self):
        daemon = self.start_at_level(0)
        self.assertLogInOrder(daemon, DISPLAY_DEBUG + DISPLAY_INFO)

    def test_level_2_keeps_only_the_info_lines(self):
        daemon = self.start_at_level(2)
        messages = daemon.log_messages()
        self.assertEqual([m for m in messages if m[0] in "TD"], [])
        self.assertLogInOrder(daemon, DISPLAY_INFO + [r"    initConn : MQTT Connect -> failed \(-3\)"])

    def test_level_6_silences_every_line(self):
        daemon = self.start_at_level(6)
        self.assertEqual(daemon.log(), "")


class CommandLineTest(vpptest.DaemonTestCase):

    def run_with(self, *args):
        daemon = self.make_daemon("tcp://127.0.0.1:1").start(list(args))
        return daemon.wait_exit(), daemon

    def test_help_and_version_exit_0(self):
        status, daemon = self.run_with("--help")
        self.assertEqual(status, 0)
        self.assertIn("Usage: vppcmd", daemon.stdout())
        status, daemon = self.run_with("--version")
        self.assertEqual(status, 0)
        self.assertRegex(daemon.stdout(), r"^vppcmd \d+\.\d+\.\d+\n$")

    def test_bad_command_lines_exit_2_with_the_usage(self):
        for args in (["--no-such-option"], ["-x"], ["-c"], ["stray-argument"]):
            with self.subTest(args=args):
                status, daemon = self.run_with(*args)
                self.assertEqual(status, 2)
                self.assertIn("Usage: vppcmd", daemon.stderr())
                self.assertFalse(os.path.exists(daemon.log_path))


if __name__ == "__main__":
    unittest.main()
