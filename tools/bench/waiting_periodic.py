"""The "periodic waiting" row of the bench: what ordinary reads cost while many periodic commands
wait between their runs (period 3600 s, so none comes due again during the row), beside a daemon
with none waiting. Each pass of the main loop looks at the waiting commands, so this shows
whether that look grows with how many wait."""

import json
import sys
import time

import paho.mqtt.client as mqtt

from large_commands import Results, wait_for

PERIOD_S = 3600
RATE = 1000
IDLE_S = 5


def command(trace_id, number):
    return json.dumps({"trace_id": trace_id, "order": [{
        "commandtype": "ReadFromEchonetDevice", "type": "read", "number": number, "loggerid": "LG01",
        "plantid": "PL01", "period": PERIOD_S,
        "command": [{"classcode": "0x027901", "makercode": "0x000005", "serial": "PV0001", "epc": "0xE0"}]}]})


def add_periodic(bench, count, topics):
    """Sends `count` periodic commands to the bench's daemon and waits for each first run."""
    prefix = f"periodic-{count}-"
    runs = Results(prefix)  # the first runs' results
    client = mqtt.Client(client_id=f"bench-periodic-{count}")
    client.on_message = runs.on_message
    client.connect("127.0.0.1", bench.broker_port)
    client.loop_start()
    try:
        client.subscribe(topics[1], qos=1)
        time.sleep(0.5)  # the subscription is in place before the first result can come
        infos = [client.publish(topics[0], command(f"{prefix}{n}", 100000 + n), qos=1)
                 for n in range(count)]
        for info in infos:
            info.wait_for_publish(60)
        wait_for(f"the first runs of {count} periodic commands", lambda: runs.count() >= count, 600)
    finally:
        client.loop_stop()
        client.disconnect()


def run_row(bench, count, topics):
    a = bench.args
    if bench.daemon is not None:
        bench.stop(bench.daemon)
        if bench.daemon in bench.procs:
            bench.procs.remove(bench.daemon)
    bench.start_daemon({"exec_param": {"max_waiting": count + 1000}})
    if count:
        add_periodic(bench, count, topics)
    idle = bench.idle(min(IDLE_S, a.idle_seconds))
    serial = bench.serial(a.serial)
    loop = bench.open_loop(RATE, a.seconds, a.drain, bench.daemon)
    return {"periodic_waiting": count, "idle_cpu_pct": idle["cpu_pct"], "serial_p50_ms": serial["p50_ms"],
            "serial_p99_ms": serial["p99_ms"], "rate": RATE, "results_per_s": loop["results_per_s"],
            "lost": loop["lost"], "p50_ms": loop["p50_ms"], "cpu_ms_per_command": loop["cpu_ms_per_command"]}


def measure(bench, count, topics):
    """Rows without periodic commands and with `count` of them, each on a fresh daemon that
    replaces the bench's; `topics` are the daemon's (command, result) topics."""
    rows = []
    for n in (0, count):
        print(f"bench: {n} periodic commands waiting", file=sys.stderr)
        rows.append(run_row(bench, n, topics))
    return rows


def print_rows(rows):
    def ms(value):
        return "-" if value is None else f"{value:.3f}"
    print("periodic commands waiting between runs (period 3600 s):")
    for r in rows:
        print(f"  {r['periodic_waiting']:>6} waiting: idle CPU {r['idle_cpu_pct']:.3f} %, one at a time p50 "
              f"{ms(r['serial_p50_ms'])} ms p99 {ms(r['serial_p99_ms'])} ms, at {r['rate']}/s "
              f"{r['results_per_s']} results/s (lost {r['lost']}), CPU {ms(r['cpu_ms_per_command'])} ms/cmd")
