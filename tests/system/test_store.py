"""The store: results kept across a kill while the broker is away, kills at random moments of a
flood, faults of the disk at run time, files that are not a store of this daemon, and a second
daemon on the same file."""

import errno
import os
import pwd
import random
import re
import sqlite3
import sys
import time
import unittest

import vpptest
from storetest import (CUT_OFF, IN_MEMORY, Flood, StoreTestCase, command, figures, fiu_ctrl, fiu_problem,
                       logger_ids, set_aside, start_under_fiu, store_lines)
from test_device_commands import READ, WRITE
from test_systemd import NotifySocket


class KeptAcrossKillTest(StoreTestCase):

    def test_results_kept_while_the_broker_is_away_go_out_after_a_kill(self):
        broker = self.start_broker()
        daemon, server, prom = self.serving_store_daemon(broker, {"exec_param": {"num_concurrent_exec": 20}})
        # The logger holds every request: all twenty run when the broker goes away.
        self.sim.control(mode="slow", delay=120)
        ids = [f"K-{n}" for n in range(20)]
        for n, trace_id in enumerate(ids):
            server.publish(daemon.sub_topic, command(READ, trace_id, n))
        self.wait_for(daemon, lambda: logger_ids(self.sim) == set(ids), "the twenty reads at the logger")
        broker.stop()
        daemon.wait_for_log(r".*MQTT link : connection to .* lost \(.*")
        self.sim.control(mode="normal")
        # A probe's reply not yet acknowledged when the broker went may be kept too.
        self.wait_for(daemon, lambda: (lambda f: f.get("vppcmd_store_results", 0) >= 20
                                       and f.get("vppcmd_store_commands") == 0)(figures(prom)),
                      "the twenty results on disk")
        self.kill(daemon)
        self.assertEqual(self.statuses(server).keys() & set(ids), set())

        broker.start()
        vpptest.wait_until(server.ready, what="the server's subscription on the broker back")
        daemon.start()
        self.wait_for(daemon, lambda: set(ids) <= self.statuses(server).keys(), "a reply to each of the twenty")
        statuses = self.statuses(server)
        self.assertEqual({t: statuses[t] for t in ids}, {t: ["SUCCESS"] for t in ids})
        # They came from the file: none ran again, none was taken for cut off.
        self.assertEqual(len(self.sim.requests(READ)), 20)
        self.assertEqual([t for t in store_lines(daemon) if CUT_OFF in t], [])
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class StopTest(StoreTestCase):

    def test_commands_answered_at_a_stop_are_not_answered_again_after_it(self):
        broker = self.start_broker()
        # One start per pass: the others wait in the queue, recorded, when the stop comes.
        daemon, server, prom = self.serving_store_daemon(
            broker, {"execute_wait_interval": 500, "exec_param": {"num_concurrent_exec": 1}})
        self.sim.control(mode="slow", delay=120)
        ids = [f"S-{n}" for n in range(4)]
        for n, trace_id in enumerate(ids):
            server.publish(daemon.sub_topic, command(READ, trace_id, n))
        self.wait_for(daemon, lambda: logger_ids(self.sim) and figures(prom).get("vppcmd_store_commands") == 4,
                      "a read at the logger and four commands recorded")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        held = logger_ids(self.sim)
        self.assertLess(len(held), 4, "no command was left for the stop to answer")
        # Those that never started were answered by the stop; those held at the logger ran past the
        # stop's bound and are answered after the restart, once.
        self.sim.control(mode="normal")
        daemon.start()
        self.wait_for(daemon, lambda: set(ids) <= self.statuses(server).keys(), "a reply to each of the four")
        self.wait_for(daemon, lambda: figures(prom).get("vppcmd_store_commands") == 0, "no command left on disk")
        statuses = self.statuses(server)
        self.assertEqual({t: statuses[t] for t in ids}, {t: ["FAILURE"] for t in ids})
        self.assertEqual(len([t for t in store_lines(daemon) if CUT_OFF in t]), len(held))
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class StoppedBeforeItRanTest(StoreTestCase):

    def test_a_command_a_stop_removes_before_it_ran_is_answered_once_also_across_a_restart(self):
        broker = self.start_broker()
        # One start per pass, and the first read held at the logger: the others wait, recorded.
        daemon, server, prom = self.serving_store_daemon(
            broker, {"execute_wait_interval": 500, "exec_param": {"num_concurrent_exec": 1}})
        self.sim.control(mode="slow", delay=120)
        server.publish(daemon.sub_topic, command(READ, "S-10", 10))
        self.wait_for(daemon, lambda: logger_ids(self.sim), "the first read at the logger")
        for n in (11, 12):
            server.publish(daemon.sub_topic, command(READ, f"S-{n}", n))
        self.wait_for(daemon, lambda: figures(prom).get("vppcmd_store_commands") == 3, "three commands recorded")
        server.publish(daemon.sub_topic, {"order": [{"commandtype": "stop", "number": 11}]})
        self.wait_for(daemon, lambda: self.statuses(server).get("S-11"), "the reply to the stopped read")
        self.wait_for(daemon, lambda: figures(prom).get("vppcmd_store_commands") == 2, "its record ended")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        self.sim.control(mode="normal")
        daemon.start()
        self.wait_for(daemon, lambda: {"S-10", "S-12"} <= self.statuses(server).keys(), "the other two answered")
        self.wait_for(daemon, lambda: figures(prom).get("vppcmd_store_commands") == 0, "no command left on disk")
        self.assertEqual(self.statuses(server)["S-11"], ["FAILURE"])
        self.assertNotIn("S-11", logger_ids(self.sim))
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class RecordTest(StoreTestCase):

    def test_a_command_is_on_disk_when_it_comes_not_at_the_next_pass(self):
        broker = self.start_broker()
        prom = os.path.join(self.folder, "vppcmd.prom")
        # A pass a minute: the command waits for it to start, but not to be on disk.
        daemon = self.store_daemon(broker, {"execute_wait_interval": 60000, "stats": {"file": prom, "interval": 1}})
        server = self.link(broker.port, daemon)
        daemon.start()
        daemon.wait_for_log(r"      subscribe Topic --> .*")
        server.publish(daemon.sub_topic, command(READ, "R-1", 1))
        self.wait_for(daemon, lambda: figures(prom).get("vppcmd_store_commands") == 1, "the command on disk",
                      timeout=20)
        self.assertEqual(logger_ids(self.sim), set(), "the command started before its pass")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class KillAtRandomMomentsTest(StoreTestCase):

    ROUNDS = 20

    def start_broker(self):
        # Sessions and what they hold survive the broker's restarts: a reply that the daemon
        # publishes while the server's side reconnects still reaches it. Run as root, mosquitto
        # would switch to its own user, which cannot save into the test's folder.
        broker = super().start_broker()
        broker.stop()
        with open(broker.config_path, "a") as f:
            f.write(f"persistence true\npersistence_location {broker.folder}/\nmax_queued_messages 100000\n"
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        broker.start()
        return broker

    def test_every_command_that_ran_is_answered_and_no_cut_off_one_as_success(self):
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        broker = self.start_broker()
        daemon = self.store_daemon(broker, {"log": {"log_level": 2}, "exec_param": {"num_concurrent_exec": 8}})
        server = self.link(broker.port, daemon, clean_session=False)
        vpptest.wait_until(server.ready, what="the server's subscription")
        # Each request takes a moment at the logger: a kill finds commands running.
        self.sim.control(mode="slow", delay=0.1)
        flood = None
        try:
            for round_ in range(self.ROUNDS):
                daemon.start()
                if rng.random() < 0.2:
                    # Cut while it starts: opening the store, answering what was cut off, sending what was kept.
                    time.sleep(rng.uniform(0, 0.5))
                else:
                    self.wait_serving(daemon, [server])
                    flood = flood or Flood(server, daemon.sub_topic, random.Random(seed + 1))
                    time.sleep(rng.uniform(0.1, 1.0))
                    fate = rng.choice(("stays", "stays", "away", "back"))
                    if fate != "stays":
                        broker.stop()
                        time.sleep(rng.uniform(0.1, 0.8))
                        if fate == "back":
                            broker.start()
                            time.sleep(rng.uniform(0, 1.0))
                self.kill(daemon)
                broker.start()
        finally:
            if flood:
                flood.stop()

        daemon.start()
        self.wait_serving(daemon, [server])
        ran = logger_ids(self.sim)
        why = f"(seed {seed})"
        try:
            vpptest.wait_until(lambda: ran <= self.statuses(server).keys(), what="the answers")
        except AssertionError:
            pass
        statuses = self.statuses(server)
        missing = sorted(ran - statuses.keys())
        self.assertEqual(missing, [], f"{len(missing)} of the {len(ran)} commands that reached the logger "
                                      f"unanswered {why}")
        succeeded = {t for t, s in statuses.items() if "SUCCESS" in s}
        self.assertEqual(succeeded - logger_ids(self.sim, "SUCCESS"), set(),
                         f"SUCCESS for what the logger never did {why}")
        cut_off = set()
        for text in store_lines(daemon, "W"):
            if CUT_OFF in text:
                cut_off.update(re.findall(r'"trace_id":\s*"([^"]+)"', text))
        self.assertEqual({t: statuses.get(t) for t in cut_off if set(statuses.get(t) or []) != {"FAILURE"}}, {},
                         f"commands cut off and not answered by FAILURE alone {why}")
        # Per trace_id: one answer, or copies of the same status (a crash repeats what the broker
        # acknowledged in its last second), never two different ones.
        self.assertEqual({t: s for t, s in statuses.items() if len(set(s)) > 1}, {},
                         f"contradicting answers {why}")
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        # A kill never damages the file.
        self.assertEqual(store_lines(daemon, "E"), [])
        self.assertEqual(set_aside(self.store_path), [])
        print(f"\n{self.id()}: seed {seed}, {flood.sent if flood else 0} sent, {len(ran)} reached the logger, "
              f"{len(cut_off)} cut off, {len(statuses)} answered", file=sys.stderr)


class DiskFaultTest(StoreTestCase):

    # SQLite writes with pwrite() and syncs with fdatasync(); write() stays sound, for the MQTT
    # socket and the log. (what, failure points, errno, how STATUS and the log name it)
    FAULTS = [
        ("disk full", ["posix/io/rw/pwrite"], errno.ENOSPC, r"disk full"),
        ("I/O error on sync", ["posix/io/sync/fdatasync", "posix/io/sync/fsync"], errno.EIO, r"(?i:I/O|input/output)"),
    ]

    def wait_status(self, notify, daemon, mark, predicate, what):
        """Waits for a STATUS= line after the first `mark` notifications for which
        `predicate(text)` holds; returns the text."""
        def found():
            for text, _ in notify.received()[mark:]:
                for line in text.split("\n"):
                    if line.startswith("STATUS=") and predicate(line[7:]):
                        return line[7:]
            return None
        return self.wait_for(daemon, found, what)

    def test_a_disk_fault_is_said_once_the_daemon_serves_on_and_takes_the_disk_back(self):
        problem = fiu_problem(self.folder)
        if problem:
            self.skipTest(problem)
        broker = self.start_broker()
        daemon = self.store_daemon(broker)
        server = self.link(broker.port, daemon)
        notify = NotifySocket(self.folder, daemon)
        self.addCleanup(notify.close)
        prefix = os.path.join(self.folder, "fiu")
        start_under_fiu(daemon, prefix, {"NOTIFY_SOCKET": notify.path})
        self.wait_serving(daemon, [server])
        self.assertEqual(self.answer(server, daemon, "before"), ["SUCCESS"])
        self.assertEqual(store_lines(daemon, "E"), [])
        pid = daemon.process.pid
        said = 0
        for case, (what, points, number, named) in enumerate(self.FAULTS):
            with self.subTest(what):
                mark = len(notify.received())
                fiu_ctrl(prefix, pid, *(f"enable name={p},failinfo={number}" for p in points))
                self.assertEqual(self.answer(server, daemon, f"D{case}-first", WRITE), ["SUCCESS"])
                self.wait_for(daemon, lambda: len(store_lines(daemon, "E")) > said,
                              f"the store's error line for {what}")
                self.assertRegex(store_lines(daemon, "E")[said], named)
                self.wait_status(notify, daemon, mark, lambda s: re.search(
                    r"; store: [^;]*(" + named + r")[^;]*" + re.escape(IN_MEMORY) + "$", s), f"STATUS naming {what}")
                # Past the store's next try (every 10 s) results still go out, and nothing more is said.
                deadline = time.monotonic() + 12
                n = 0
                while time.monotonic() < deadline:
                    n += 1
                    self.assertEqual(self.answer(server, daemon, f"D{case}-{n}"), ["SUCCESS"])
                    time.sleep(0.5)
                self.assertEqual(len(store_lines(daemon, "E")), said + 1, store_lines(daemon))

                mark = len(notify.received())
                fiu_ctrl(prefix, pid, *(f"disable name={p}" for p in points))
                daemon.wait_for_log(r"(?:\[[^\]]*\]\s*)?store: back on disk: " + re.escape(self.store_path) + r"\b.*")
                self.wait_status(notify, daemon, mark, lambda s: s.startswith("serving") and "store:" not in s,
                                 "STATUS without the fault")
                self.assertEqual(self.answer(server, daemon, f"D{case}-after"), ["SUCCESS"])
                said += 1
                self.assertEqual(len(store_lines(daemon, "E")), said, store_lines(daemon))
        self.assertEqual(daemon.stop(), 0, daemon.stderr())


class RestartDuringDiskFaultTest(StoreTestCase):

    def test_an_answer_given_on_a_full_disk_is_not_contradicted_after_a_restart(self):
        problem = fiu_problem(self.folder)
        if problem:
            self.skipTest(problem)
        broker = self.start_broker()
        daemon = self.store_daemon(broker)
        server = self.link(broker.port, daemon)
        prefix = os.path.join(self.folder, "fiu")
        for end in ("stopped", "killed"):
            with self.subTest(end):
                start_under_fiu(daemon, prefix, {})
                self.wait_serving(daemon, [server])
                said = len(store_lines(daemon, "E"))
                # Recorded before the fault (it has reached the logger), answered during it.
                trace = f"full-{end}"
                self.sim.control(mode="slow", delay=1.0)
                server.publish(daemon.sub_topic, command(WRITE, trace, 1))
                self.wait_for(daemon, lambda: trace in logger_ids(self.sim), "the command at the logger")
                fiu_ctrl(prefix, daemon.process.pid, f"enable name=posix/io/rw/pwrite,failinfo={errno.ENOSPC}")
                self.wait_for(daemon, lambda: self.statuses(server).get(trace), f"the reply to {trace}")
                self.sim.control(mode="normal")
                self.assertEqual(self.statuses(server)[trace], ["SUCCESS"])
                self.wait_for(daemon, lambda: len(store_lines(daemon, "E")) > said, "the disk-full line")
                if end == "stopped":
                    self.assertEqual(daemon.stop(), 0, daemon.stderr())
                else:
                    self.kill(daemon)
                daemon.start()  # the disk has room again
                self.wait_serving(daemon, [server])
                self.assertEqual(self.answer(server, daemon, f"after-{end}"), ["SUCCESS"])
                self.assertEqual(self.statuses(server)[trace], ["SUCCESS"])
                self.assertEqual(daemon.stop(), 0, daemon.stderr())


class ForeignFileTest(StoreTestCase):

    def damaged_store(self, broker):
        """The bytes of a store this daemon made, its first page (the tables' schema) overwritten."""
        daemon = self.store_daemon(broker)
        server = self.link(broker.port, daemon)
        daemon.start()
        self.wait_serving(daemon, [server])
        self.assertEqual(self.answer(server, daemon, "made"), ["SUCCESS"])
        self.assertEqual(daemon.stop(), 0, daemon.stderr())
        # Everything into the file itself, so that the damage is not hidden by a newer page in the journal.
        with sqlite3.connect(self.store_path) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            page = db.execute("PRAGMA page_size").fetchone()[0]
        db.close()
        with open(self.store_path, "rb") as f:
            content = bytearray(f.read())
        content[100:page] = b"\xa5" * (page - 100)
        return bytes(content)

    @staticmethod
    def foreign_database(folder):
        path = os.path.join(folder, "other.db")
        db = sqlite3.connect(path)
        with db:
            db.execute("CREATE TABLE meter_readings (id INTEGER PRIMARY KEY, taken TEXT, kwh REAL)")
            db.execute("INSERT INTO meter_readings (taken, kwh) VALUES ('2026-01-01', 1523.7)")
        db.close()
        with open(path, "rb") as f:
            return f.read()

    def test_a_file_that_is_no_store_is_set_aside_and_a_new_store_serves(self):
        broker = self.start_broker()
        cases = [
            ("a damaged store", self.damaged_store(broker)),
            ("a text file", b"# meter notes\nnot a database at all\n" * 200),
            ("another program's database", self.foreign_database(self.folder)),
        ]
        for what, content in cases:
            with self.subTest(what):
                path = os.path.join(self._subfolder("case"), "store.db")
                os.makedirs(os.path.dirname(path))
                with open(path, "wb") as f:
                    f.write(content)
                daemon = self.store_daemon(broker, {"store": {"path": path}})
                server = self.link(broker.port, daemon)
                daemon.start()
                self.wait_serving(daemon, [server])
                aside = set_aside(path)
                self.assertEqual(len(aside), 1, os.listdir(os.path.dirname(path)))
                with open(aside[0], "rb") as f:
                    self.assertEqual(f.read(), content)
                # Said, naming where the file went.
                errors = store_lines(daemon, "E")
                self.assertTrue(any(aside[0] in t for t in errors), errors)
                self.assertEqual(self.answer(server, daemon, "served"), ["SUCCESS"])
                self.assertEqual(daemon.stop(), 0, daemon.stderr())
                # The new store is a store: the next start takes it as it is.
                with open(path, "rb") as f:
                    self.assertEqual(f.read(16), b"SQLite format 3\x00")
                daemon.start()
                self.wait_serving(daemon, [server])
                self.assertEqual(set_aside(path), aside)
                self.assertEqual(store_lines(daemon, "E"), errors)
                self.assertEqual(daemon.stop(), 0, daemon.stderr())


class SecondDaemonTest(StoreTestCase):

    def test_a_second_daemon_on_the_same_file_says_so_and_serves_on_memory(self):
        broker = self.start_broker()
        first = self.store_daemon(broker, client_id="vpp-gw-1")
        second = self.store_daemon(broker, client_id="vpp-gw-2")
        links = [self.link(broker.port, first), self.link(broker.port, second)]
        first.start()
        self.wait_serving(first, links[:1])
        second.start()
        self.wait_serving(second, links[1:])
        said = [t for t in store_lines(second) if self.store_path in t and "in use" in t]
        self.assertEqual(len(said), 1, store_lines(second))
        for n, (daemon, link) in enumerate(zip((first, second), links)):
            self.assertEqual(self.answer(link, daemon, f"both-{n}"), ["SUCCESS"])
        # The first keeps its file whole and undisturbed.
        self.assertEqual(store_lines(first, "E"), [])
        self.assertEqual(set_aside(self.store_path), [])
        self.assertEqual(second.stop(), 0, second.stderr())
        self.assertEqual(self.answer(links[0], first, "first-after"), ["SUCCESS"])
        self.assertEqual(first.stop(), 0, first.stderr())
        self.assertEqual(set_aside(self.store_path), [])


if __name__ == "__main__":
    unittest.main()
