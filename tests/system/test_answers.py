"""Every command taken from the broker is answered once: large commands within the byte bound,
an oversized one, texts that XML cannot carry, a stop in the middle of a flood, and the log's
file modes."""

import contextlib
import json
import os
import re
import signal
import stat
import threading
import time
import unittest

import vpptest
from vpptest import loc
from test_device_commands import PV, READ, WRITE, order
from test_overload import LEFT, OverloadTestCase, proc_status

LIMIT = loc("WaitingLimit.cpp")
FACTORY = loc("MessageTypeFactory.cpp")
SANITIZER = os.environ.get("VPPCMD_SANITIZER")
# Commands the layer acknowledged after the stop's last report: answered, and counted apart.
AT_CLOSE = (loc("dez_cmd.cpp") + r"    acknowledged and answered at stop -> (\d+) : "
            r"not sent within the stop's bound -> \d+")


def padded_read(trace_id, number, pad_bytes):
    """A read whose message carries `pad_bytes` in a member that nothing reads: large in the
    queues, small at the logger and in the reply."""
    return order(READ, trace_id, number, dict(PV, epc="0x80"), pad="p" * pad_bytes)


class AnswerTestCase(OverloadTestCase):

    def start_broker(self):
        """The test broker, keeping every reply for the server client: thousands go out at once
        here, beyond mosquitto's usual queue of 1000 for a subscriber."""
        broker = super().start_broker()
        broker.stop()
        with open(broker.config_path, "a") as f:
            f.write("max_queued_messages 100000\n")
        broker.start()
        return broker

    def make_daemon(self, broker_uri, **kwargs):
        """Thousands of replies go out at once here, and the MQTT layer's outbox keeps its bound
        (1000 by default) while connected too: room for all of them."""
        kwargs["mqtt_config"] = vpptest.deep_merge({"max_queued": 100000}, kwargs.get("mqtt_config"))
        return super().make_daemon(broker_uri, **kwargs)

    @contextlib.contextmanager
    def flooding(self, message_for):
        """A client publishes message_for(n) for n = 0, 1, ... at about 400 a second (the server
        client's broker queue takes the replies that a stop sends out while it waits) until the
        block ends; yields a list whose one item counts the messages sent."""
        flooder = self.connect_client(self.broker)
        stop = threading.Event()
        sent = [0]

        def flood():
            while not stop.is_set():
                for _ in range(20):
                    flooder._client.publish(self.daemon.sub_topic, json.dumps(message_for(sent[0])), qos=1)
                    sent[0] += 1
                time.sleep(0.05)
        thread = threading.Thread(target=flood)
        thread.start()
        try:
            yield sent
        finally:
            stop.set()
            thread.join()

    def publish_all(self, messages):
        """Publishes every message at QoS 1 without waiting for each; returns once all are
        acknowledged by the broker."""
        infos = [self.server._client.publish(self.daemon.sub_topic, json.dumps(m), qos=1) for m in messages]
        for info in infos:
            info.wait_for_publish(vpptest.TIMEOUT)
            self.assertTrue(info.is_published())

    def rss(self):
        return proc_status(self.daemon.process.pid, "VmRSS")


class LargeCommandsTest(AnswerTestCase):

    def test_large_commands_are_bounded_in_bytes_and_each_is_answered_once(self):
        bound = 4 * 1024 * 1024
        # The log is not rotated: a line per 100 KiB command would rotate the refusals' warning away.
        daemon = self.start({"execute_wait_interval": 10, "hello": {"ack_timeout": 60000},
                             "exec_param": {"num_concurrent_exec": 50, "max_waiting_bytes": bound},
                             "log": {"log_level": 2, "log_max_bytes": 1000000000}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.reply(padded_read("warm-up", 1, 100))
        # A logger that takes its time keeps commands waiting, so that the byte bound is reached
        # however fast this machine (or a sanitizer's build) takes them in.
        self.sim.control(mode="slow", delay=1)
        before = self.rss()
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.wait(0.05):
                peak[0] = max(peak[0], self.rss())
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            count = 2000
            self.publish_all(padded_read(f"L-{n}", n, 100 * 1024) for n in range(count))
            vpptest.wait_until(lambda: len(self.statuses()) >= count + 1, timeout=120, interval=0.5,
                               what="a reply to every large command")
        finally:
            done.set()
            sampler.join()
        statuses = self.statuses()
        answers = [statuses.get(f"L-{n}") for n in range(count)]
        # Exactly one answer each; those within the bound ran, the rest were refused.
        self.assertEqual([a for a in answers if a not in (["SUCCESS"], ["FAILURE"])], [])
        succeeded = sum(1 for a in answers if a == ["SUCCESS"])
        self.assertGreater(succeeded, 0)
        self.assertGreater(count - succeeded, 0)
        self.assertEqual(len(self.sim.requests(READ)), succeeded + 1)
        daemon.wait_for_log(LIMIT + r"  too many bytes waiting \(max_waiting_bytes -> 4194304\) : refused -> \d+")
        self.sim.control(mode="normal")
        if not SANITIZER:
            # The texts within the bound are held about twice (text and parsed tree) at most;
            # kept whole, the 200 MB offered would show.
            self.assertLess(peak[0] - before, 3 * bound // 1024 + 24 * 1024,
                            f"RSS went from {before} kB to {peak[0]} kB")
        self.assertEqual(self.reply(read_small("after"))["values"][0]["status"], "SUCCESS")

    def test_a_command_over_max_command_bytes_is_answered_and_never_posted(self):
        daemon = self.start({"hello": {"ack_timeout": 60000}, "log": {"log_level": 2}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        self.reply(read_small("warm-up"))
        before = self.rss()
        # Over max_command_bytes, under the MQTT layer's max_packet_size (1 MiB), which keeps
        # larger ones at the broker.
        size = 900 * 1024
        reply = self.reply(padded_read("huge", 77, size))
        self.assertEqual(reply["values"][0]["status"], "FAILURE")
        self.assertEqual(reply["values"][0]["number"], 77)
        self.assertEqual(len(self.sim.requests(READ)), 1)
        daemon.wait_for_log(LIMIT + r"  command too large \(max_command_bytes -> 262144\) : refused -> 1")
        # Not copied into the log beyond its first KiB either.
        self.assertLess(os.path.getsize(daemon.log_path), size // 2)
        shown = [m.group(1) for m in (re.fullmatch(StopDuringFloodTest.RECEIVED, text)
                                      for _, text in daemon.log_messages()) if m and m.group(1).endswith(" bytes)")]
        self.assertEqual(len(shown), 1)
        self.assertEqual(len(re.sub(r" \.\.\. \(\d+ bytes\)$", "", shown[0])), 1024)
        if not SANITIZER:
            self.assertLess(self.rss() - before, 4 * 1024, "kB more after one oversized command")
        self.assertEqual(self.reply(read_small("after"))["values"][0]["status"], "SUCCESS")

    def test_a_text_that_xml_cannot_carry_is_answered_and_never_posted(self):
        daemon = self.start({"hello": {"ack_timeout": 60000}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        for n, (key, text) in enumerate([("serial", "a\u0001b"), ("epc", "\ufffe")]):
            reply = self.reply(order(READ, f"X-{key}", n, {**PV, "epc": "0x80", key: text}))
            self.assertEqual(reply["values"][0]["status"], "FAILURE")
            daemon.wait_for_log(FACTORY + rf"  in CreateCmdInfoObj : text not allowed in XML : field -> {key} : "
                                r"command -> ReadFromEchonetDevice", level="W")
        self.assertEqual(self.sim.requests(READ), [])


class RejectedCommandsTest(AnswerTestCase):

    def test_a_command_that_cannot_run_gets_the_failure_reply_with_its_trace_id_as_sent(self):
        daemon = self.start({"hello": {"ack_timeout": 60000}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        read = dict(PV, epc="0x80")
        cases = [
            ("write with a period", order(WRITE, "R-write", 1, dict(read, setvalue="0x31"), period=10)),
            ("negative period", order(READ, "R-negative", 2, read, period=-5)),
            ("period no number", order(READ, "R-abc", 3, read, period="abc")),
            ("commandtype no text", {"trace_id": "R-type", "order": [{"commandtype": 5, "number": 4, "type": "t"}]}),
            ("trace_id a number", order(READ, 7, 5, read, period="abc")),
            ("trace_id an object", order(READ, {"id": "x"}, 6, read)),
        ]
        for what, message in cases:
            with self.subTest(what):
                reply = self.reply(message)
                self.assertEqual(reply["trace_id"], message["trace_id"])
                self.assertEqual(reply["values"][0]["status"], "FAILURE")
                self.assertEqual(reply["values"][0]["number"], message["order"][0]["number"])
        # A later command is answered as usual, and still each of the above only once.
        self.assertEqual(self.reply(read_small("after"))["values"][0]["status"], "SUCCESS")
        for _, message in cases:
            self.assertEqual(len(self.replies(message["trace_id"])), 1, message)
        self.assertEqual(self.sim.requests(WRITE), [])
        self.assertEqual(len(self.sim.requests(READ)), 1)


def read_small(trace_id):
    return order(READ, trace_id, 1, dict(PV, epc="0x80"))


class StopDuringFloodTest(AnswerTestCase):

    RECEIVED = loc("Intake.cpp") + r"  receive form server : subscribe topic -> \S+ : message -> (.*)"

    def received_trace_ids(self):
        out = []
        for _, text in self.daemon.log_messages():
            m = re.fullmatch(self.RECEIVED, text)
            if m:
                trace_id = json.loads(m.group(1)).get("trace_id", "")
                if trace_id.startswith("F-"):
                    out.append(trace_id)
        return out

    def test_every_command_received_is_answered_except_what_still_runs(self):
        daemon = self.start({"execute_wait_interval": 100, "hello": {"ack_timeout": 60000},
                             "exec_param": {"max_workers": 2, "num_concurrent_exec": 5},
                             "log": {"log_level": 2, "log_max_bytes": 200000000}})
        self.send({"order": [{"commandtype": "hello ack"}]})
        # Two reads hang at the logger past the stop's bound, the rest wait behind them.
        self.sim.control(mode="slow", delay=60)
        with self.flooding(lambda n: read_small(f"F-{n}")) as sent:
            vpptest.wait_until(lambda: len(self.sim.requests()) == 2 and sent[0] > 500,
                               what="two reads at the logger and a flood under way")
            started = time.monotonic()
            daemon.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.wait_exit(), 0, daemon.stderr())
            elapsed = time.monotonic() - started
        # The stop's bound is 5 s for the running commands; generous for a loaded machine.
        self.assertLess(elapsed, 20)
        left = [m for m in (re.fullmatch(LEFT, t) for _, t in daemon.log_messages()) if m]
        self.assertEqual(len(left), 1)
        never_started, still_running = int(left[0].group(1)), int(left[0].group(2))
        self.assertEqual(still_running, 2)

        received = self.received_trace_ids()
        self.assertEqual(len(received), len(set(received)))

        def unanswered():
            statuses = self.statuses()
            return [t for t in received if t not in statuses]
        # What the MQTT layer could not send within its own bound at the close is reported on
        # stderr; the daemon handed it over in time.
        unsent = sum(int(n) for n in re.findall(r"destroy: (\d+) queued messages were never sent", daemon.log()))
        # Replies published before the session closed may still be on their way to the server
        # client.
        try:
            vpptest.wait_until(lambda: len(unanswered()) <= still_running + never_started + unsent,
                               what="the replies published before the session closed")
        except AssertionError:
            pass
        statuses = self.statuses()
        self.assertEqual([t for t in received if len(statuses.get(t, [])) > 1], [])
        missing = unanswered()
        why = (f"received {len(received)}, unanswered {len(missing)} ({missing[:5]}...), never started "
               f"{never_started}, still running {still_running}, stderr: {daemon.stderr()[-2000:]}")
        self.assertLessEqual(len(missing) - unsent, still_running + never_started, why)
        self.assertGreaterEqual(len(missing), still_running + never_started, why)
        self.assertTrue(all(statuses[t] == ["FAILURE"] for t in received if t in statuses))


class StopDuringFloodCountTest(AnswerTestCase):

    def test_the_answers_of_a_stop_during_a_flood_equal_the_commands_its_last_report_counts(self):
        stats_topic = "vpptest/vpp-gw/stats"
        # Only the stop's report: the one whose counts are final.
        daemon = self.start({"execute_wait_interval": 20, "hello": {"ack_timeout": 60000},
                             "stats": {"topic": stats_topic, "interval": 3600, "file": ""},
                             "log": {"log_level": 2, "log_max_bytes": 200000000}})
        self.server.subscribe(stats_topic)
        self.send({"order": [{"commandtype": "hello ack"}]})

        def message(n):
            return read_small(f"F-{n}") if n % 2 else order("Bogus", f"F-{n}", n)
        with self.flooding(message) as sent:
            vpptest.wait_until(lambda: len(self.answered()) > 200, what="a flood under way")
            daemon.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.wait_exit(), 0, daemon.stderr()[-2000:])
        report = vpptest.wait_until(lambda: self.server.messages(stats_topic), what="the stop's report")[0]
        received = json.loads(report[1])["commands"]["received"] - 1  # the hello ack
        unsent = sum(int(n) for n in re.findall(r"destroy: (\d+) queued messages were never sent", daemon.log()))
        left = [m.groups() for m in (re.fullmatch(LEFT, t) for _, t in daemon.log_messages()) if m]
        received += sum(int(m.group(1)) for m in (re.fullmatch(AT_CLOSE, t) for _, t in daemon.log_messages()) if m)
        why = f"sent {sent[0]}, left at stop {left}, never sent by the layer {unsent}, with those answered at close"
        # Answers published before the session closed may still be on their way.
        try:
            vpptest.wait_until(lambda: len(self.answered()) + unsent >= received, what="every answer")
        except AssertionError:
            pass
        answered = self.answered()
        self.assertEqual([t for t, n in answered.items() if n > 1], [], why)
        self.assertEqual(len(answered) + unsent, received, why)

    def answered(self):
        """How often each flood command was answered, by trace id."""
        counts = {}
        for _, payload in self.server.messages(self.daemon.pub_topic):
            trace_id = json.loads(payload).get("trace_id", "")
            if trace_id.startswith("F-"):
                counts[trace_id] = counts.get(trace_id, 0) + 1
        return counts


class LogModesTest(AnswerTestCase):

    def test_log_file_and_folder_are_private_under_an_open_umask(self):
        folder = os.path.join(self._subfolder("modes"), "made", "by", "daemon")
        saved = os.umask(0o022)
        try:
            daemon = self.start({"log": {"log_dir": folder}})
        finally:
            os.umask(saved)
        daemon.wait_for_log(r".*  === Waiting to receive instructions from the server ===")
        self.assertEqual(stat.S_IMODE(os.stat(daemon.log_path).st_mode), 0o640)
        for made in (folder, os.path.dirname(folder), os.path.dirname(os.path.dirname(folder))):
            self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o750, made)


if __name__ == "__main__":
    unittest.main()
