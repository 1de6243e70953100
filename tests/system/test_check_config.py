"""vppcmd --check-config: both configuration files read as the daemon reads them, and what a start
would trip on; nothing started."""

import json
import os
import re
import socket
import subprocess
import unittest

import vpptest

ROOT = os.environ.get("VPPCMD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "packaging")
PROBLEM = re.compile(r'^vppcmd: (error|warning): (?:settings file (\S+)|MQTT layer configuration file (\S+)|'
                     r'MQTT layer): (?:"([^"]+)": )?(.*)$')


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
        self.write("SystemSetting.xml", "<settings/>\n")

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

    def problems(self, err):
        """{(severity, file, key)} of the problem lines; every other line is the closing one."""
        found = set()
        for line in err.splitlines():
            m = PROBLEM.match(line)
            if m:
                found.add((m.group(1), m.group(2) or m.group(3), m.group(4)))
            else:
                self.assertEqual(line, "vppcmd: configuration check failed", err)
        return found

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.daemon.folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def settings(self, **sections):
        return self.write("dez-case.conf", json.dumps(vpptest.deep_merge(self.daemon.settings, sections)))

    def mqtt(self, mode=0o600, **keys):
        return self.write("mqtt-case.conf", json.dumps(dict(self.daemon.mqtt_config, **keys)), mode)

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
                     "     other settings",
                     "         hello.setting_wait                  = 1234",
                     f"MQTT layer configuration file {self.daemon.mqtt_config_path}",
                     f"     topic_sub                = {self.daemon.sub_topic}",
                     "     qos                      = 1",
                     "     max_queued_bytes         = 8388608"]:
            self.assertIn(line, lines)
        # The settings display block as start-up writes it, then the others in their own block.
        self.assertLess(lines.index("     wifi ap ssid              = (generator not run by --check-config)"),
                        lines.index("     other settings"))

        status, out, err = self.check("-q", "-c", self.daemon.settings_path, "-m", self.daemon.mqtt_config_path)
        self.assertEqual((status, out, err), (0, "", ""))

    def test_each_trap_is_named_with_its_key_and_the_exit_status(self):
        blocker = self.write("plain-file", "not a folder\n")
        good_c, good_m = self.daemon.settings_path, self.daemon.mqtt_config_path
        folder = self.daemon.folder
        absent = os.path.join(folder, "absent.pem")
        E, W = "error", "warning"
        # (what, settings file, MQTT file, exit status, {(severity, key)}); a file-level problem
        # has no key.
        cases = [
            ("unknown keys in both files",
             lambda: self.settings(setting_wiat=5, loger_http={}, hello={"ack_timout": 1}),
             lambda: self.mqtt(broker_url="tcp://x", clientid="y"), 1,
             {(E, "setting_wiat"), (E, "loger_http"), (E, "hello.ack_timout"), (E, "broker_url"), (E, "clientid")}),
            ("keys of the wrong type",
             lambda: self.settings(execute_wait_interval="2000", log={"log_max_bytes": 1e300}), lambda: good_m, 1,
             {(E, "execute_wait_interval"), (E, "log.log_max_bytes")}),
            ("values out of their range",
             lambda: self.settings(execute_wait_interval=0, exec_param={"num_concurrent_exec": 0},
                                   log={"log_level": -3, "log_max_bytes": -1, "log_counts": 100000},
                                   http_conn={"timeout": -1}),
             lambda: good_m, 1,
             {(E, "execute_wait_interval"), (E, "exec_param.num_concurrent_exec"), (E, "log.log_level"),
              (E, "log.log_max_bytes"), (E, "log.log_counts"), (E, "http_conn.timeout")}),
            ("a topic too long", lambda: good_c, lambda: self.mqtt(topic_pub="t/" + "x" * 200), 1,
             {(E, "topic_pub")}),
            ("a command topic too long", lambda: good_c, lambda: self.mqtt(topic_sub="t/" + "x" * 126), 1,
             {(E, "topic_sub")}),
            ("a command topic with a wildcard", lambda: good_c, lambda: self.mqtt(topic_sub="site/+/command"), 1,
             {(E, "topic_sub")}),
            ("TLS files missing or not files", lambda: good_c,
             lambda: self.mqtt(broker_uri="ssl://127.0.0.1:8883", ca_file=absent, cert_file=folder), 1,
             {(E, "ca_file"), (E, "cert_file")}),
            ("a log folder that cannot be created",
             lambda: self.settings(log={"log_dir": os.path.join(blocker, "log")}), lambda: good_m, 1,
             {(E, "log.log_dir")}),
            ("a store in a folder that cannot be made",
             lambda: self.settings(store={"path": os.path.join(blocker, "store.db")}), lambda: good_m, 1,
             {(E, "store.path")}),
            ("more waiting commands than the store can hold",
             lambda: self.settings(store={"path": os.path.join(folder, "store.db"), "max_bytes": 1048576}),
             lambda: good_m, 1, {(E, "exec_param.max_waiting_bytes")}),
            ("a log file that is a folder",
             lambda: self.settings(log={"log_dir": os.path.dirname(folder), "log_file": os.path.basename(folder)}),
             lambda: good_m, 1, {(E, "log.log_file")}),
            ("a folder as the settings file", lambda: folder, lambda: good_m, 1, {(E, None)}),
            ("a folder as the MQTT file", lambda: good_c, lambda: folder, 1, {(E, None)}),
            ("generator programs that are missing or not executable",
             lambda: self.settings(cmd_substrate_code="/nonexistent/substratecode-generator",
                                   cmd_ssid_generater=blocker + " --ssid"),
             lambda: good_m, 0, {(W, "cmd_substrate_code"), (W, "cmd_ssid_generater")}),
            ("no SSID generator is run off the tarolink platform",
             lambda: self.settings(cmd_ssid_generater="/nonexistent/ssid", mqtt={"platform": "stonewake"}),
             lambda: good_m, 0, set()),
            ("a missing system settings file and group file",
             lambda: self.settings(hello={"systemsetting_xml": absent}, mqtt={"file_group": absent}),
             lambda: good_m, 0, {(W, "hello.systemsetting_xml"), (W, "mqtt.file_group")}),
            ("a password and a key that others can read", lambda: good_c,
             lambda: self.mqtt(0o644, password="secret", username="u", key_file=self.write("k.pem", "k", 0o644)),
             0, {(W, "password"), (W, "key_file")}),
        ]
        for what, settings, mqtt, status_wanted, wanted in cases:
            with self.subTest(what):
                status, out, err = self.check("-q", "-c", settings(), "-m", mqtt())
                self.assertEqual(out, "")
                self.assertEqual(status, status_wanted, err)
                self.assertEqual({(s, k) for s, _, k in self.problems(err)}, wanted, err)
                if status:
                    self.assertEqual(err.splitlines()[-1], "vppcmd: configuration check failed")

    def test_the_examples_as_shipped_name_each_value_to_replace(self):
        status, out, err = self.check("-q", "-c", os.path.join(EXAMPLES, "dez.conf.example"),
                                      "-m", os.path.join(EXAMPLES, "mqttif.conf.example"))
        self.assertEqual(status, 1, err)
        found = {(s, k) for s, _, k in self.problems(err)}
        # The broker, the TLS files and the gateway's programs; the log folder too where the
        # check cannot make /var/local/orvlog.
        for problem in [("error", "broker_uri"), ("error", "ca_file"), ("error", "cert_file"), ("error", "key_file"),
                        ("warning", "cmd_substrate_code")]:
            self.assertIn(problem, found, err)

    def test_unusable_files_exit_1_naming_the_file_and_why(self):
        not_json = self.write("broken.conf", '{"hello": ')
        array = self.write("array.conf", "[]")
        bad_qos = self.write("qos.conf", json.dumps(dict(self.daemon.mqtt_config, qos="one")))
        absent = os.path.join(self.daemon.folder, "absent.conf")
        good_c, good_m = self.daemon.settings_path, self.daemon.mqtt_config_path
        cases = [
            (["-c", not_json, "-m", good_m], f"vppcmd: error: settings file {not_json}: is not valid JSON: "),
            (["-c", array, "-m", good_m], f"vppcmd: error: settings file {array}: expected a JSON object, "
                                          "found an array"),
            (["-c", absent, "-m", good_m], f"vppcmd: error: settings file {absent}: cannot open: "
                                           "No such file or directory"),
            (["-c", self.daemon.folder, "-m", good_m], f"vppcmd: error: settings file {self.daemon.folder}: "
                                                       "cannot open: Is a directory"),
            (["-c", good_c, "-m", absent], f"vppcmd: error: MQTT layer: cannot read configuration file {absent}: "
                                           "No such file or directory"),
            (["-c", good_c, "-m", bad_qos], f"vppcmd: error: MQTT layer configuration file {bad_qos}: "
                                            '"qos": must be a whole number from 0 to 1'),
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


class StartTopicTest(vpptest.DaemonTestCase):
    """A topic the layer cannot take ends the start before any connection, naming the key and
    the limit: the same words as --check-config."""

    def test_a_bad_topic_ends_the_start_naming_its_key(self):
        cases = [
            ({"topic_sub": "t/" + "x" * 126}, r'"topic_sub" too long: 128 bytes, the most is 127'),
            ({"topic_pub": "t/" + "x" * 200}, r'"topic_pub" too long: 202 bytes, the most is 127'),
            ({"topic_sub": "site/#"}, r'"topic_sub" must not contain the wildcards \+ or #'),
        ]
        for number, (mqtt, reason) in enumerate(cases):
            with self.subTest(mqtt=mqtt):
                # Nothing listens here: a start that tried to connect would fail otherwise.
                daemon = self.make_daemon("tcp://127.0.0.1:9", mqtt_config=mqtt, client_id=f"gw-{number}")
                daemon.start()
                self.assertEqual(daemon.wait_exit(), 1, daemon.stderr())
                self.assertRegex(daemon.stderr(), r"vppcmd: start failed: MQTT layer: configuration file \S+: " + reason)
                self.assertIsNotNone(daemon.find_log(r".*  start failed : MQTT layer: .*" + reason, level="E"),
                                     daemon.log())


if __name__ == "__main__":
    unittest.main()
