"""Generated messages through a real broker: every message that holds a command is answered
exactly once (a periodic one at least once, by its runs), no write reaches the logger twice, and
the statistics count what was taken. Entries before and after the command element (the first
object of "order" with a command type) change nothing of it. The seed is printed;
VPPCMD_PROPERTY_SEED and VPPCMD_PROPERTY_COUNT re-run a failure."""

import collections
import json
import os
import random
import re
import signal
import sys
import unittest

import vpptest
from vpptest import loc
from test_answers import AnswerTestCase
from test_device_commands import MEASURE, PV, READ, SEND, WRITE

COUNT = int(os.environ.get("VPPCMD_PROPERTY_COUNT") or 10000)
BATCH = 500
MAX_COMMAND_BYTES = 2048
FIGURES = (loc("Signals.cpp") + r"    receive signal -> 10 \(SIGUSR1\) : statistics : received=(\d+) refused=(\d+) "
           r"malformed=(\d+) failed=\d+ results=(\d+) waiting=(\d+) periodic=(\d+) workers_busy=(\d+) .*")

# What the daemon owes a message.
ONCE, RUNS, TAKEN, MALFORMED = "answered once", "answered by its runs", "no reply, received", "malformed"
# Trace ids that the reply cannot tell apart: such replies are counted, not matched.
ANONYMOUS = object()


def key_of(trace_id):
    if trace_id is ANONYMOUS or trace_id in (None, True, False, ""):
        return ANONYMOUS
    return json.dumps(trace_id, sort_keys=True)


class Grammar:
    """Messages of every shape the server might send, each with what the daemon owes it."""

    def __init__(self, rng):
        self.rng = rng
        self.serial = 0
        self.periodic = []  # numbers of periodic commands not yet stopped

    def trace_id(self):
        """A trace id of any JSON type; unique where the type allows."""
        n = self.serial
        return self.rng.choice([
            f"P-{n}", f"P-{n}", f"P-{n}", n, n + 0.5, {"id": n, "k": [n]}, [n, "x"],
            None, True, False, "", ANONYMOUS])

    def element(self):
        """A command element of any kind, valid or not, and whether a period may be added."""
        rng = self.rng
        number = 100000 + self.serial
        base = {"loggerid": "LG01", "plantid": "PL01", "type": "gen", "number": number}
        pick = rng.randrange(14)
        if pick < 3:
            element = dict(base, commandtype=READ, command=[dict(PV, epc=rng.choice(["0x80", "0xE0", "zz"]))])
        elif pick < 5:
            # Its own logger id: the requests that reach the logger tell each write apart.
            element = dict(base, commandtype=WRITE, loggerid=f"W-{number}",
                           command=[dict(PV, epc="0x80", setvalue="0x31")])
        elif pick == 5:
            element = dict(base, commandtype=SEND, command=[{"channel": 1, "address": 1, "modbuscmd": "010300000002"}])
        elif pick == 6:
            element = dict(base, commandtype=MEASURE)
        elif pick == 7:
            element = dict(base, commandtype="Bogus")
        elif pick == 8:  # a command type that is no text
            element = dict(base, commandtype=rng.choice([5, 2.5, True, {"a": 1}, ["x"]]))
        elif pick == 9:  # a number that is no number
            element = dict(base, commandtype=READ, number=rng.choice(["12", None, [1], {"n": 1}, -3, 1e30]),
                           command=[dict(PV, epc="0x80")])
        elif pick == 10:  # fields missing
            element = {"commandtype": rng.choice([READ, WRITE, SEND, MEASURE]), "number": number}
        elif pick == 11:  # a command list that is no list, or holds no object
            element = dict(base, commandtype=rng.choice([READ, SEND]), command=rng.choice([{"x": 1}, "x", [5], []]))
        elif pick == 12:  # fields of the wrong type
            element = dict(base, commandtype=READ, loggerid=rng.choice([7, None, ["LG01"]]),
                           command=[dict(PV, epc=rng.choice([128, None, "0x80"]))])
        else:  # an element without a command type before the command
            return [{"number": 1, "note": "no command"}, dict(base, commandtype=READ, command=[dict(PV, epc="0x80")])]
        return [element]

    def period(self, order, kind):
        """A period of any kind on the command element; returns what it makes of the message."""
        element = order[-1]
        rng = self.rng
        choice = rng.randrange(12)
        is_write = element.get("commandtype") == WRITE
        if choice == 0:
            return kind
        if choice in (1, 2):
            element["period"] = rng.choice(["oneshot", 0, "0", None, True, {"p": 1}])
            return kind
        if choice in (3, 4):
            element["period"] = rng.choice([-5, -1, "-3", "abc", "", "x9"])
            return ONCE
        if choice == 5:
            # Beyond 32 bits: refused as no number, or cut to a period that runs once for now.
            element["period"] = rng.choice([1e12, "99999999999", -1e12])
            return ONCE if is_write else RUNS
        # A repeating command: on a write it is refused; otherwise it runs until its stop.
        element["period"] = rng.choice([1, 2, "1", "2", "3abc", 2.7])
        if is_write:
            return ONCE
        if isinstance(element.get("number"), int):
            self.periodic.append(element["number"])
        return RUNS

    def surround(self, order):
        """Entries before the command element that are none, and entries after it that must
        change nothing of it (a stop or a hello ack, periods, a second command)."""
        rng = self.rng
        number = 100000 + self.serial
        before = [1, "x", None, [], True, {"commandtype": None}, {"commandtype": None, "period": "2"},
                  {"period": "abc"}, {"period": "2"}, {"period": -5}, {"target": "all", "number": number},
                  {"number": 1, "note": "no command"}]
        after = [1, None, "x", [], {"commandtype": "stop"}, {"commandtype": "stop", "number": number},
                 {"commandtype": "stop", "target": "all"}, {"commandtype": "hello ack"}, {"commandtype": None},
                 {"period": "2"}, {"period": 1}, {"period": "abc"}, {"period": -3}, {"commandtype": 5},
                 {"commandtype": "Bogus", "number": number + 1},
                 # A second command, a write, even periodic: never run.
                 {"commandtype": WRITE, "loggerid": f"W2-{number}", "number": number, "period": "2",
                  "command": [dict(PV, epc="0x80", setvalue="0x30")]},
                 {"commandtype": READ, "loggerid": "LG01", "plantid": "PL01", "number": number,
                  "command": [dict(PV, epc="0x80")]}]
        return ([rng.choice(before) for _ in range(rng.randrange(3))] + order +
                [rng.choice(after) for _ in range(rng.randrange(1, 3))])

    def message(self):
        """One message: (payload text, trace id or ANONYMOUS, what is owed)."""
        self.serial += 1
        rng = self.rng
        roll = rng.random()
        if roll < 0.06:
            return self.stop()
        if roll < 0.08:
            return json.dumps({"order": [{"commandtype": "hello ack"}]}), ANONYMOUS, TAKEN
        if roll < 0.16:
            return self.malformed()
        trace_id = self.trace_id()
        order = self.element()
        kind = ONCE
        if key_of(trace_id) is not ANONYMOUS:
            kind = self.period(order, ONCE)
        element = order[-1]
        if rng.random() < 0.4:
            order = self.surround(order)
        message = {"order": order}
        if trace_id is not ANONYMOUS:
            message["trace_id"] = trace_id
        if rng.random() < 0.03:
            # Too large to be taken: answered from its start, whatever its period.
            message["pad"] = "p" * (MAX_COMMAND_BYTES + rng.randrange(4096))
            if kind == RUNS and self.periodic and self.periodic[-1] == element.get("number"):
                self.periodic.pop()
            kind = ONCE
        return json.dumps(message), trace_id, kind

    def stop(self):
        rng = self.rng
        roll = rng.random()
        if self.periodic and roll < 0.7:
            element = {"commandtype": "stop", "number": self.periodic.pop(rng.randrange(len(self.periodic)))}
        elif roll < 0.95:
            # Any number: a command of that number still waiting for its first run is stopped too.
            element = {"commandtype": "stop", "number": 100000 + rng.randrange(max(1, self.serial))}
        elif roll < 0.98:
            element = {"commandtype": "stop", "target": "all"}
            self.periodic.clear()
        else:
            element = {"commandtype": "stop"}
            self.periodic.clear()
        message = {"order": [element]}
        if rng.random() < 0.5:
            message["trace_id"] = f"S-{self.serial}"
        return json.dumps(message), ANONYMOUS, TAKEN

    def malformed(self):
        n = self.serial
        text = self.rng.choice([
            "", "not json", "{", "[]", "5", '"text"', "{}", json.dumps({"trace_id": f"M-{n}"}),
            json.dumps({"trace_id": f"M-{n}", "order": []}),
            json.dumps({"trace_id": f"M-{n}", "order": None}),
            json.dumps({"trace_id": f"M-{n}", "order": "x"}),
            json.dumps({"trace_id": f"M-{n}", "order": [{"number": 3}]}),
            json.dumps({"trace_id": f"M-{n}", "order": [{"commandtype": None, "number": 3}]}),
        ])
        return text, f"M-{n}", MALFORMED


class GeneratedMessagesTest(AnswerTestCase):

    def test_every_message_that_holds_a_command_is_answered_exactly_once(self):
        seed = int(os.environ.get("VPPCMD_PROPERTY_SEED") or random.randrange(1 << 32))
        print(f"\ngenerated messages: seed {seed}, count {COUNT} "
              f"(VPPCMD_PROPERTY_SEED={seed} VPPCMD_PROPERTY_COUNT={COUNT} to re-run)", file=sys.stderr)
        grammar = Grammar(random.Random(seed))
        messages = [grammar.message() for _ in range(COUNT)]
        # The periodic commands still running end, and a last command marks the end of the stream.
        messages.append((json.dumps({"order": [{"commandtype": "stop", "target": "all"}]}), ANONYMOUS, TAKEN))
        messages.append((json.dumps({"trace_id": "end", "order": [{"commandtype": "Sync", "number": 0}]}),
                         "end", ONCE))

        daemon = self.start({"execute_wait_interval": 10, "hello": {"ack_timeout": 60000},
                             "exec_param": {"num_concurrent_exec": 20, "max_waiting": 400,
                                            "max_command_bytes": MAX_COMMAND_BYTES},
                             "log": {"log_level": 2, "log_max_bytes": 1000000000}})
        # In batches, each sent once the one before last is answered: the queues fill up (and
        # refuse) within a batch, and drain between them, however fast this build is.
        owed_before = 0
        for start in range(0, len(messages), BATCH):
            vpptest.wait_until(lambda: len(self.server.messages(daemon.pub_topic)) >= owed_before, timeout=120,
                               interval=0.1, what=f"the answers to the batch before last (seed {seed})")
            if start >= BATCH:
                owed_before += sum(1 for _, _, kind in messages[start - BATCH:start] if kind in (ONCE, RUNS))
            self.publish_texts(text for text, _, _ in messages[start:start + BATCH])

        owed = {}
        anonymous = 0
        for text, trace_id, kind in messages:
            if kind in (ONCE, RUNS) and key_of(trace_id) is ANONYMOUS:
                anonymous += 1
            elif kind != TAKEN:
                owed[key_of(trace_id)] = kind
        why = f"seed {seed}"

        def answers():
            counts, unmatched = {}, 0
            for _, payload in self.server.messages(daemon.pub_topic):
                key = key_of(json.loads(payload).get("trace_id"))
                if key is ANONYMOUS:
                    unmatched += 1
                else:
                    counts[key] = counts.get(key, 0) + 1
            return counts, unmatched

        vpptest.wait_until(lambda: key_of("end") in answers()[0], timeout=240, interval=0.5,
                           what=f"the answer to the last message ({why})")
        figures = self.quiet_figures()
        vpptest.wait_until(lambda: len(self.server.messages(daemon.pub_topic)) >= figures["results"],
                           what=f"every result the daemon published ({why})")
        counts, unmatched = answers()
        log = daemon.log()
        print(f"figures {figures}; logger requests {len(self.sim.requests())}; " + "; ".join(
            f"{what} {log.count(line)}" for what, line in (
                ("not scheduled", "command not scheduled"),
                ("stopped before a run", "command removed by a stop before it ran"),
                ("unknown", "Undefined command"))), file=sys.stderr)

        self.assertEqual(len(self.server.messages(daemon.pub_topic)), figures["results"], why)
        wrong = {k: (kind, counts.get(k, 0)) for k, kind in owed.items()
                 if (kind == ONCE and counts.get(k, 0) != 1) or (kind == RUNS and counts.get(k, 0) < 1)
                 or (kind == MALFORMED and counts.get(k, 0) != 0)}
        self.assertEqual(wrong, {}, f"messages answered other than owed ({why})")
        self.assertEqual(set(counts) - set(owed), set(), f"answers to no message sent ({why})")
        self.assertEqual(unmatched, anonymous, f"answers without a trace id to tell them apart ({why})")
        taken = sum(1 for _, _, kind in messages if kind == TAKEN)
        answered = len([k for k, kind in owed.items() if kind != MALFORMED]) + anonymous
        self.assertEqual(figures["received"], answered + taken, why)
        self.assertEqual(figures["malformed"], sum(1 for _, _, kind in messages if kind == MALFORMED), why)
        self.assertNotIn("command ended without an answer", daemon.log(), why)
        writes = collections.Counter(
            m.group(1) for m in (re.search(r'\bloggerId="(W2?-[^"]*)"', r.get("body") or "")
                                 for r in self.sim.requests()) if m)
        self.assertEqual({k: n for k, n in writes.items() if n > 1 or k.startswith("W2-")}, {},
                         f"writes that reached the logger twice, or that were no command element ({why})")
        self.assertEqual(daemon.stop(), 0, daemon.stderr()[-2000:])

    def publish_texts(self, texts):
        """Publishes texts at QoS 1 without waiting for each; returns once the broker has them all."""
        infos = [self.server._client.publish(self.daemon.sub_topic, text, qos=1) for text in texts]
        for info in infos:
            info.wait_for_publish(vpptest.TIMEOUT)
            self.assertTrue(info.is_published())

    def quiet_figures(self):
        """The statistics once nothing waits, runs or repeats (SIGUSR1, read from the log)."""
        def lines():
            return [m for m in (re.fullmatch(FIGURES, text) for _, text in self.daemon.log_messages()) if m]

        def quiet():
            before = len(lines())
            self.daemon.send_signal(signal.SIGUSR1)
            vpptest.wait_until(lambda: len(lines()) > before, what="the statistics line")
            received, refused, malformed, results, waiting, periodic, busy = (int(g) for g in lines()[-1].groups())
            return waiting == periodic == busy == 0 and {"received": received, "refused": refused,
                                                         "malformed": malformed, "results": results}
        return vpptest.wait_until(quiet, timeout=120, interval=0.5, what="a daemon with nothing left to do")


if __name__ == "__main__":
    unittest.main()
