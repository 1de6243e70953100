"""scripts/demo run as a user would, with its output going to a pipe instead of a terminal."""

import os
import signal
import subprocess
import threading
import time
import unittest

import vpptest

ROOT = os.environ.get("VPPCMD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(ROOT, "scripts", "demo")

# The scripted session ends with this line, then waits for Ctrl-C.
SESSION_DONE = "Press Ctrl-C to end the demo."

# What the scripted server prints, in order, once the session is done.
EXPECTED = [
    "demo server: listening for results on",
    "<<< vppcmd answers its hello",
    ">>> server sends the hello ack",
    "<<< vppcmd answers the result of a read of the PV power",
    "<<< vppcmd answers the result of a write of the battery's operating status",
    "<<< vppcmd answers the result of a raw Modbus read",
    "<<< vppcmd answers the result of an unknown command",
    "<<< vppcmd answers measurements, run 1",
    "<<< vppcmd answers measurements, run 2",
    SESSION_DONE,
    "demo stopped",
]

# Generous: the demo's session takes about 15 s, the script builds first (a no-op when the
# plain build is up to date) and may install packages that are missing.
SESSION_TIMEOUT = 150.0


class PipedDemoTest(unittest.TestCase):

    def test_piped_demo_shows_the_whole_session_and_stops_on_sigint(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        proc = subprocess.Popen([DEMO], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        lines = []
        lock = threading.Lock()

        def collect():
            for raw in proc.stdout:
                with lock:
                    lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))

        reader = threading.Thread(target=collect, daemon=True)
        reader.start()

        def output():
            with lock:
                return list(lines)

        try:
            try:
                vpptest.wait_until(lambda: any(SESSION_DONE in line for line in output()),
                                   timeout=SESSION_TIMEOUT, interval=0.2,
                                   what="the end of the scripted session")
            finally:
                # Ctrl-C on a terminal: SIGINT to the whole process group.
                os.killpg(proc.pid, signal.SIGINT)
            self.assertEqual(proc.wait(timeout=vpptest.TIMEOUT), 0)
            reader.join(timeout=vpptest.TIMEOUT)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            proc.stdout.close()

        text = output()
        position = 0
        for expected in EXPECTED:
            found = next((i for i in range(position, len(text)) if expected in text[i]), None)
            self.assertIsNotNone(found, f"{expected!r} missing after line {position} of:\n" + "\n".join(text))
            position = found + 1
        self.assertIn('"status": "SUCCESS"', "\n".join(text))
        self.assertIn('"status": "FAILURE"', "\n".join(text))
        # Nothing the demo started is left behind.
        self.assertFalse(any("ignored SIGTERM" in line for line in text), "\n".join(text))


if __name__ == "__main__":
    unittest.main()
