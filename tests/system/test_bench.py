"""The benchmark's tooling, run for a few seconds: stand-ins, driver, null responder, store, report."""

import json
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VPPCMD_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
VPPCMD = os.environ.get("VPPCMD_BIN") or os.path.join(SOURCE_DIR, "build", "vppcmd")


class BenchSmokeTest(unittest.TestCase):

    def test_smoke_run_answers_every_command_and_writes_its_report(self):
        with tempfile.TemporaryDirectory(prefix="vppcmd-bench-test-") as out:
            run = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "bench"), "--smoke", "--vppcmd", VPPCMD,
                                  "--label", "smoke", "--out", out],
                                 capture_output=True, text=True, timeout=280)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(os.path.join(out, "bench-smoke.json")) as f:
                report = json.load(f)
            self.assertTrue(os.path.getsize(os.path.join(out, "bench-smoke.png")) > 0)

        for who in ("null", "vppcmd_result"):
            serial = report[who]["serial"]
            self.assertEqual((serial["sent"], serial["received"]), (20, 20), who)
            (loop,) = report[who]["open_loop"]
            self.assertEqual(loop["sent"], 50, who)
            self.assertEqual(loop["lost"], 0, who)
        self.assertGreater(report["vppcmd_result"]["idle"]["rss_kib"], 0)
        self.assertGreater(report["host"]["wakeup_cpu_us"], 0)
        self.assertIn("one at a time", run.stdout)
        cost = report["stats_cost"]
        self.assertEqual((len(cost["off"]), len(cost["on"])), (1, 1), cost)
        self.assertIn("statistics at 50/s", run.stdout)

        store = report["store"]
        for name in ("off", "full", "normal"):
            (one,) = store[name]["runs"]
            self.assertEqual(store[name]["lost"], 0, name)
            # Every command one at a time has its PUBACK and its logger request matched.
            self.assertEqual(one["serial"]["window"]["count"], 20, name)
        self.assertGreater(store["full"]["runs"][0]["store_bytes"], 0)
        outage = store["outage"]
        self.assertGreater(outage["peak_bytes"], 0)
        self.assertLessEqual(outage["peak_bytes"], outage["max_bytes"])
        self.assertIn("store at 50/s", run.stdout)


if __name__ == "__main__":
    unittest.main()
