"""vpplogger as a process for the black-box tests: its settings file, its log, its port."""

import json
import os
import re
import signal
import subprocess

import vpptest

LISTENING = re.compile(r"start : listening on (\S+) port (\d+) path (\S+)")


class Logger:
    """One vpplogger process with its own logger.conf (merged over quick, harmless defaults:
    a free loopback port, the log in the folder at trace level, ECHONET Lite multicast on the
    loopback interface only) and its log."""

    def __init__(self, folder, settings=None):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.settings = vpptest.deep_merge({
            "front": {"address": "127.0.0.1", "port": 0},
            "log": {"log_dir": os.path.join(folder, "log"), "log_file": "vpplogger.log", "log_level": 0},
            # The default is every interface: a test's discovery must not leave the machine.
            "echonet": {"interface": "lo"},
        }, settings)
        self.settings_path = os.path.join(folder, "logger.conf")
        with open(self.settings_path, "w") as f:
            json.dump(self.settings, f, indent=2)
        self.log_path = os.path.join(self.settings["log"]["log_dir"], self.settings["log"]["log_file"])
        self.stderr_path = os.path.join(folder, "stderr.txt")
        self.process = None
        self.port = None

    @staticmethod
    def binary():
        path = os.environ.get("VPPLOGGER_BIN")
        if not path:
            raise AssertionError("VPPLOGGER_BIN must name the vpplogger binary under test")
        return path

    def start(self, env=None):
        """Starts it (with the variables of `env` added to the environment) and returns once it
        listens; self.port is the port it took."""
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([self.binary(), "-c", self.settings_path], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=stderr,
                                            env=dict(os.environ, **(env or {})))

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"vpplogger exited with {self.process.returncode}: {self.stderr()}")
            match = LISTENING.search(self.log())
            return match and int(match.group(2))
        self.port = vpptest.wait_until(listening, what="vpplogger listening")
        self.url = f"http://127.0.0.1:{self.port}/"
        return self

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=vpptest.TIMEOUT):
        regex = re.compile(pattern)
        return vpptest.wait_until(lambda: regex.search(self.log()), timeout=timeout, what=f"log {pattern!r}")

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def stop(self, timeout=vpptest.TIMEOUT):
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("vpplogger did not stop within the time-out")
