"""CPU, task switches and memory of a process from /proc, for the bench's phases."""

import os
import threading

TICKS = os.sysconf("SC_CLK_TCK")


class Proc:
    """CPU and memory of one process from /proc."""

    def __init__(self, pid):
        self.pid = pid

    def cpu_seconds(self):
        """User + system time of all threads, the ended ones included (clock ticks)."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def run_ns(self):
        """Nanoseconds on a CPU of the threads alive now (finer than ticks, for idle)."""
        total = 0
        tasks = os.listdir(f"/proc/{self.pid}/task")
        for tid in tasks:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total, frozenset(tasks)

    def switches(self):
        """Task switches (voluntary and forced) of each thread alive now, by thread id."""
        counts = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    counts[tid] = sum(int(rest) for key, _, rest in (line.partition(":") for line in f)
                                      if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
            except (OSError, ValueError):
                pass
        return counts

    def memory_kib(self):
        values = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "RssAnon", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return values


class MemorySampler:
    """Largest RSS and anonymous memory of a process while it runs (every 20 ms)."""

    def __init__(self, proc):
        self.proc = proc
        self.peak_rss = 0
        self.peak_anon = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sample()

    def _sample(self):
        try:
            m = self.proc.memory_kib()
        except OSError:
            return
        self.peak_rss = max(self.peak_rss, m.get("VmRSS", 0))
        self.peak_anon = max(self.peak_anon, m.get("RssAnon", 0))

    def _run(self):
        while not self._stop.wait(0.02):
            self._sample()
