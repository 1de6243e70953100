"""vppcmd as a process: start-up, the settings display, stopping on signals, failing starts."""

import json
import os
import re
import shutil
import signal
import subprocess
import unittest

import vpptest
from vpptest import loc

DEZ_CMD = loc("dez_cmd.cpp")
SIGNALS = loc("Signals.cpp")
LOOP = loc("MainLoop.cpp")
CONNECTED = r"    initConn : MQTT Connect -> success \(0\)"
DASHES = "-" * 41

# The settings display block of the test settings, every line in order and nothing between:
# tools and people read it as it stands.
DISPLAY_BLOCK = [
    ("D", ""),
    ("D", DASHES),
    ("D", DEZ_CMD + r"  in initMain : Display Setting Data >>>"),
    ("D", r"     cmd_substrate_code       = echo SUB-0001"),
    ("D", r"     cmd_ssid_generater       = echo SSID-0001"),
    ("D", r"     execute_wait_interval    = 50"),
    ("D", r"     mqtt"),
    ("D", r"         platform             = tarolink"),
    ("D", r"         file_group           = .*/group"),
    ("D", r"     hello"),
    ("D", r"         ack_timeout          = 60000"),
    ("D", r"     log"),
    ("D", r"         log_dir              = .*/log"),
    ("D", r"         log_file             = dez\.log"),
    ("D", r"         log_max_bytes        = 10000000"),
    ("D", r"         log_counts           = 3"),
    ("D", r"         log_level            = 0"),
    ("D", r"     debug"),
    ("D", r"         output_stdout        = 0"),
    ("D", r"         response_with_orgmsg = 0"),
    ("I", r""),
    ("I", r"     group name                = grp-test"),
    ("I", r"     substrate code            = SUB-0001"),
    ("I", r"     wifi ap ssid              = SSID-0001"),
]
# Settings beyond the block follow it in a block of their own.
OTHER_SETTINGS = [
    ("D", r"     other settings"),
    ("D", r"         hello\.systemsetting_xml +=.*"),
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
        self.assertLogInOrder(daemon, DISPLAY_INFO + [
            r"    initConn : MQTT Connect -> failed \(-3\)",
            DEZ_CMD + r"    Failed : delete objects",
        ])
        self.assertEqual(daemon.find_log(DEZ_CMD + r"    Failed : delete objects"), len(daemon.log_messages()) - 1)
        self.assertIn("MQTT link : cannot connect to tcp://127.0.0.1:", daemon.log())

    def test_exits_1_when_the_mqtt_configuration_is_broken(self):
        daemon = self.make_daemon("tcp://127.0.0.1:1")
        # Not JSON: a value of the wrong type would only take its default, with a warning.
        with open(daemon.mqtt_config_path, "w") as f:
            f.write('{"qos": ')
        daemon.start()

        self.assertEqual(daemon.wait_exit(), 1)
        self.assertLogInOrder(daemon, [
            loc("UpperConnectionManager.cpp") + r"  MQTT Communication : initialize -> failed",
            r"    initConn : MQTT Connect -> failed \(-1\)",
            DEZ_CMD + r"    Failed : delete objects",
        ])
        self.assertIn("is not valid JSON", daemon.stderr())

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
                    SIGNALS + rf"    receive signal -> {int(sig)}",
                    loc("MainLoop.cpp") + r"  === exit main proc === ",
                    DEZ_CMD + r"    delete objects",
                    DEZ_CMD + r"    left at stop : never started -> \d+ : still running -> 0",
                ])
                self.assertIsNone(daemon.find_log(r".*Failed : delete objects"))


def unknown_command(number):
    """A command that the daemon answers at once, with a failure reply."""
    return json.dumps({"order": [{"commandtype": "Reboot", "type": "maintenance", "number": number}]})


def failure_reply(server, daemon, number, timeout=vpptest.TIMEOUT):
    def found():
        for _, payload in server.messages(daemon.pub_topic):
            values = json.loads(payload).get("values", [])
            if values and values[0].get("number") == number:
                return values[0]
        return None
    return vpptest.wait_until(found, timeout, what=f"the reply to command {number}")


PRIVATE_VAR_LOCAL = 'mount --bind "$1" /var/local && shift && exec "$@"'
_private_var_local_problem = []


def private_var_local_problem(folder):
    """Why a private /var/local cannot be had here, or None. Root alone is not enough: in a
    chroot, or a root container without CAP_SYS_ADMIN, unshare cannot make the namespace.
    The probe makes exactly the mount the test makes, once per run."""
    if not _private_var_local_problem:
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            problem = "needs root and unshare for a private /var/local"
        else:
            probe = os.path.join(folder, "probe-var-local")
            os.makedirs(probe, exist_ok=True)
            try:
                done = subprocess.run(
                    ["unshare", "-m", "--propagation", "private", "sh", "-c", PRIVATE_VAR_LOCAL, "sh", probe, "true"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=10)
                problem = None if done.returncode == 0 else \
                    "unshare -m cannot bind a private /var/local here: " + done.stderr.decode(errors="replace").strip()
            except (OSError, subprocess.TimeoutExpired) as e:
                problem = f"unshare -m cannot bind a private /var/local here: {e}"
        _private_var_local_problem.append(problem)
    return _private_var_local_problem[0]


def start_on_defaults(test, daemon, settings_text, env=None):
    """Starts `daemon` with `settings_text` as its settings file, which is meant to be unusable.
    The defaults log to /var/local/orvlog: a mount namespace of its own gives the daemon an
    empty /var/local of the test's, and leaves the machine's alone."""
    problem = private_var_local_problem(daemon.folder)
    if problem:
        test.skipTest(problem)
    with open(daemon.settings_path, "w") as f:
        f.write(settings_text)
    var_local = os.path.join(daemon.folder, "var-local")
    os.makedirs(var_local)
    daemon.log_path = os.path.join(var_local, "orvlog", "dez.log")
    script = PRIVATE_VAR_LOCAL
    with open(daemon.stdout_path, "wb") as out, open(daemon.stderr_path, "wb") as err:
        daemon.process = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", var_local,
             daemon.binary(), "-c", daemon.settings_path, "-m", daemon.mqtt_config_path],
            stdout=out, stderr=err, stdin=subprocess.DEVNULL, cwd=daemon.folder, env=dict(os.environ, **(env or {})))


class ServedSignalTest(vpptest.DaemonTestCase):
    """SIGHUP, SIGUSR1 and SIGUSR2 do not end the daemon."""

    def test_sighup_reopens_a_moved_log_file_and_the_daemon_goes_on(self):
        daemon = self.start_session()
        daemon.wait_for_log(CONNECTED)
        # logrotate's create mode: the file is moved away, then the daemon is told.
        moved = daemon.log_path + ".1"
        os.rename(daemon.log_path, moved)
        daemon.send_signal(signal.SIGHUP)

        daemon.wait_for_log(SIGNALS + r"    receive signal -> 1 \(SIGHUP\) : log file " + re.escape(daemon.log_path)
                            + r" reopened; reloading the settings")
        self.send(unknown_command(7))
        self.assertEqual(failure_reply(self.server, daemon, 7)["status"], "FAILURE")
        # The reply's lines went to the new file, none to the moved one.
        daemon.wait_for_log(LOOP + r"  execution this time .*")
        with open(moved) as f:
            self.assertNotIn("execution this time", f.read())
        self.assertEqual(daemon.stop(), 0, daemon.stderr())

    def test_sigusr2_reopens_the_log_file_and_reloads_nothing(self):
        daemon = self.start_session()
        daemon.wait_for_log(CONNECTED)
        # logrotate's postrotate, with an edit of the settings half done.
        moved = daemon.log_path + ".1"
        os.rename(daemon.log_path, moved)
        daemon._write("dez.conf", json.dumps(vpptest.deep_merge(daemon.settings, {"log": {"log_level": 2}})))
        daemon.send_signal(signal.SIGUSR2)

        daemon.wait_for_log(SIGNALS + r"    receive signal -> 12 \(SIGUSR2\) : log file " + re.escape(daemon.log_path)
                            + r" reopened")
        self.send(unknown_command(6))
        failure_reply(self.server, daemon, 6)
        # Still at log level 0: the debug lines of the command reach the new file.
        daemon.wait_for_log(LOOP + r"  execution this time .*")
        self.assertIsNotNone(daemon.find_log(r".*", level="D"), daemon.log())
        self.assertIsNone(daemon.find_log(r".*reload.*"), daemon.log())
        self.assertEqual(daemon.stop(), 0, daemon.stderr())

    def test_sigusr1_logs_the_figures(self):
        daemon = self.start_session()
        self.send(unknown_command(8))
        failure_reply(self.server, daemon, 8)
        daemon.send_signal(signal.SIGUSR1)
        daemon.wait_for_log(SIGNALS + r"    receive signal -> 10 \(SIGUSR1\) : statistics : "
                            r"received=1 refused=0 malformed=0 failed=1 results=1 waiting=0 .*")
        self.assertIsNone(daemon.process.poll())
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class BrokenSettingsFileTest(vpptest.DaemonTestCase):
    """An unusable settings file: the daemon comes up on the built-in defaults, loudly."""

    def start_with_settings_text(self, text):
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri)
        start_on_defaults(self, daemon, text)
        return broker, daemon

    def test_error_line_names_file_and_reason_and_the_daemon_serves(self):
        broker, daemon = self.start_with_settings_text('{"hello": {"setting_wait": 0,}\n')
        server = self.connect_client(broker)
        server.subscribe(daemon.pub_topic)
        note = (r"running on built-in defaults: " + re.escape(daemon.settings_path) + r": syntax error at line 1.*")
        index = daemon.wait_for_log(DEZ_CMD + "  " + note, level="E")
        # Written before the session opens, which may come a moment later.
        self.assertLess(index, daemon.wait_for_log(CONNECTED))
        self.assertRegex(daemon.stderr(), "(?m)^vppcmd: " + note + "$")
        server.publish(daemon.sub_topic, unknown_command(9))
        # After the built-in setting_wait of a minute.
        failure_reply(server, daemon, 9, timeout=60 + vpptest.TIMEOUT)
        self.assertEqual(daemon.stop(), 0, daemon.stderr())

    def test_each_ignored_key_gets_a_warning(self):
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri, settings={"setting_wiat": 5, "log": {"log_counts": "3"},
                                                        "execute_wait_interval": 0})
        daemon.start()
        daemon.wait_for_log(CONNECTED)
        path = re.escape(daemon.settings_path)
        self.assertLogInOrder(daemon, [
            DEZ_CMD + rf'  settings file {path} : "execute_wait_interval" must be at least 1, found 0 : '
                      r'using the default 1000',
            DEZ_CMD + rf'  settings file {path} : "log\.log_counts" expected a number, found a string "3" : '
                      r'using the default 5',
            DEZ_CMD + rf'  settings file {path} : "setting_wiat" ignored : unknown key',
            CONNECTED,
        ])
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class EarlyMessageTest(vpptest.DaemonTestCase):

    def test_a_message_waiting_at_the_broker_reaches_the_daemon(self):
        # Retained, so the broker hands it over right after the subscription, before or while
        # the daemon registers its receive function.
        broker = self.start_broker()
        daemon = self.make_daemon(broker.uri)
        server = self.connect_client(broker)
        server.publish(daemon.sub_topic, '{"order":[]}', retain=True)

        daemon.start()
        daemon.wait_for_log(loc("Intake.cpp") + r"  receive form server : subscribe topic -> "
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

    def test_level_0_shows_the_display_block_unchanged_and_other_settings_after_it(self):
        daemon = self.start_at_level(0)
        messages = daemon.log_messages()
        start = daemon.find_log(re.escape(DASHES)) - 1
        block = messages[start:start + len(DISPLAY_BLOCK) + len(OTHER_SETTINGS)]
        for (level, pattern), (got_level, got) in zip(DISPLAY_BLOCK + OTHER_SETTINGS, block):
            self.assertEqual(got_level, level, got)
            self.assertRegex(got, "^" + pattern + "$")
        keys = [" ".join(m.split()) for lvl, m in messages[start + len(DISPLAY_BLOCK):]
                if re.match(r"         [a-z_]+\.[a-z_]+ +=", m)]
        self.assertIn("exec_param.wake_on_message = false", keys)
        self.assertIn("logger_http.keep_alive = false", keys)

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

    def test_short_help_and_version_are_aliases(self):
        for short, long in (("-h", "--help"), ("-V", "--version")):
            with self.subTest(option=short):
                status, daemon = self.run_with(short)
                self.assertEqual(status, 0)
                self.assertEqual(daemon.stdout(), self.run_with(long)[1].stdout())

    def test_bad_command_lines_exit_2_naming_what_was_wrong(self):
        cases = [
            (["--no-such-option"], "vppcmd: unknown option --no-such-option"),
            (["-x"], "vppcmd: unknown option -x"),
            (["-c"], "vppcmd: option -c needs a value"),
            (["--config"], "vppcmd: option --config needs a value"),
            (["stray-argument"], "vppcmd: unexpected argument stray-argument"),
            (["-q"], "vppcmd: option -q goes with --check-config only"),
            (["--reload", "0"], 'vppcmd: --reload needs a process id, found "0"'),
            (["--reload", "12x"], 'vppcmd: --reload needs a process id, found "12x"'),
            (["--check-config", "--reload", "1"], "vppcmd: options --reload and --check-config do not go together"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, daemon = self.run_with(*args)
                self.assertEqual(status, 2)
                lines = daemon.stderr().splitlines()
                self.assertEqual(lines[0], message)
                self.assertTrue(lines[1].startswith("Usage: vppcmd"))
                self.assertFalse(os.path.exists(daemon.log_path))


if __name__ == "__main__":
    unittest.main()
