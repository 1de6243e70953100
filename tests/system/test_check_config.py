"""vppcmd --check-config: both configuration files read as the daemon reads them, nothing started."""

import json
import os
import socket
import subprocess
import unittest

import vpptest


class CheckConfigTest(vpptest.DaemonTestCase):

    def setUp(self):
        super().setUp()
        # Nothing may connect here: the check makes no connection.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.addCleanup(self.listener.close)
        uri = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"
        self.daemon = self.make_daemon(uri, settings={"hello": {"setting_wait": 1234}})

    def check(self, *args, env=None):
        """Runs the check with `args` and returns (exit status, stdout, stderr)."""
        run_env = {k: v for k, v in os.environ.items() if k != "MQTTIF_CONF"}
        run_env.update(env or {})
        proc = subprocess.run([self.daemon.binary(), "--check-config", *args], capture_output=True,
                              text=True, timeout=vpptest.TIMEOUT, env=run_env, cwd=self.daemon.folder)
        with self.assertRaises(BlockingIOError):
            self.listener.accept()
        self.assertFalse(os.path.exists(self.daemon.log_path), "the check must not create the log")
        return proc.returncode, proc.stdout, proc.stderr

    def write(self, name, text):
        path = os.path.join(self.daemon.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_good_files_show_the_settings_in_effect(self):
        status, out, err = self.check("-c", self.daemon.settings_path, "-m", self.daemon.mqtt_config_path)

        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], f"settings file {self.daemon.settings_path}")
        for line in ["     cmd_substrate_code       = echo SUB-0001",
                     "     execute_wait_interval    = 50",
                     "         log_level            = 0",
                     "     group name                = grp-test",
                     "     substrate code            = (generator not run by --check-config)",
                     "         hello.setting_wait                  = 1234",
                     f"MQTT layer configuration file {self.daemon.mqtt_config_path}",
                     f"     topic_sub                = {self.daemon.sub_topic}",
                     "     qos                      = 1"]:
            self.assertIn(line, lines)

    def test_ignored_keys_are_named_with_the_reason(self):
        settings = dict(self.daemon.settings, execute_wait_interval="2000", colour="red")
        settings["log"] = dict(settings["log"], log_max_bytes=1e300)
        path = self.write("typed.conf", json.dumps(settings))
        mqtt_path = self.write("mqtt.conf", json.dumps(dict(self.daemon.mqtt_config, brokr="x")))

        status, out, err = self.check("-c", path, "-m", mqtt_path)

        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines(), [
            f'vppcmd: settings file {path}: "execute_wait_interval" ignored: expected a number, found a string',
            f'vppcmd: settings file {path}: "log.log_max_bytes" ignored: '
            'the number 1e+300 is outside the signed 32-bit range',
            f'vppcmd: settings file {path}: "colour" ignored: unknown key',
            f'vppcmd: MQTT layer configuration file {mqtt_path}: "brokr" ignored: unknown key',
        ])
        self.assertIn("     execute_wait_interval    = 1000", out.splitlines())
        self.assertIn("         log_max_bytes        = 100000", out.splitlines())

    def test_unusable_files_exit_1_naming_the_file_and_why(self):
        not_json = self.write("broken.conf", '{"hello": ')
        array = self.write("array.conf", "[]")
        bad_qos = self.write("qos.conf", json.dumps(dict(self.daemon.mqtt_config, qos="one")))
        absent = os.path.join(self.daemon.folder, "absent.conf")
        good_c, good_m = self.daemon.settings_path, self.daemon.mqtt_config_path
        cases = [
            (["-c", not_json, "-m", good_m], f"vppcmd: settings file {not_json} is not valid JSON: "),
            (["-c", array, "-m", good_m], f"vppcmd: settings file {array}: expected a JSON object, found an array"),
            (["-c", absent, "-m", good_m], f"vppcmd: settings file {absent}: cannot open: No such file or directory"),
            (["-c", good_c, "-m", absent], f"vppcmd: MQTT layer: cannot read configuration file {absent}: "
                                           "No such file or directory"),
            (["-c", good_c, "-m", bad_qos], f"vppcmd: MQTT layer: configuration file {bad_qos}: "
                                            '"qos" must be a whole number from 0 to 2'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.check(*args)
                self.assertEqual(status, 1, err)
                self.assertTrue(err.startswith(message), err)
                self.assertEqual(err.splitlines()[-1], "vppcmd: configuration check failed")

    def test_mqtt_configuration_is_looked_up_as_the_layer_does(self):
        status, out, err = self.check("-c", self.daemon.settings_path,
                                      env={"MQTTIF_CONF": self.daemon.mqtt_config_path})
        self.assertEqual((status, err), (0, ""))
        self.assertIn(f"MQTT layer configuration file {self.daemon.mqtt_config_path}", out.splitlines())


if __name__ == "__main__":
    unittest.main()
