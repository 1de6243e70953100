"""The Modbus rows of the bench: one SendDeviceCommand at a time through vpplogger to a Modbus TCP
server that answers at once (Debian's pymodbus, tools/modbus_device.py), side by side with the
same request sent straight with libmodbus (bench_modbus), in alternating rounds; and one at a
time on a serial line (a socat pseudo-terminal pair at 9600 baud) beside the time that the
frames would take on a real line at that rate (a pseudo-terminal itself has no line time)."""

import json
import os
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE = os.path.join(ROOT, "tools", "modbus_device.py")
READ = "010300000002"
# Request 8 bytes with its CRC, answer 9: 10 bits a character at 9600 baud.
SERIAL_BAUD = 9600
SERIAL_FRAME_BYTES = 8 + 9


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"bench: no {what} within {seconds} s")
        time.sleep(0.05)


def start_device(folder, *where):
    out_path = os.path.join(folder, "device-%d.out" % len(os.listdir(folder)))
    with open(out_path, "wb") as out:
        process = subprocess.Popen(["/usr/bin/python3", DEVICE, *where], stdout=out, stderr=subprocess.STDOUT)
    wait_for(lambda: "ready" in open(out_path, errors="replace").read(), 20, "Modbus device")
    return process


def run_client(tools, *args):
    done = subprocess.run([os.path.join(tools, "bench_modbus"), *map(str, args)], capture_output=True, text=True,
                          timeout=600, check=True)
    return json.loads(done.stdout)


def measure(tools, vpplogger, folder, count, rounds):
    os.makedirs(folder, exist_ok=True)
    started = []
    try:
        tcp_port, front_port = free_port(), free_port()
        started.append(start_device(folder, "--tcp", f"127.0.0.1:{tcp_port}"))
        tty_logger, tty_device = os.path.join(folder, "tty-logger"), os.path.join(folder, "tty-device")
        started.append(subprocess.Popen(["socat", f"pty,raw,echo=0,link={tty_logger}",
                                         f"pty,raw,echo=0,link={tty_device}"], stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(tty_logger) and os.path.exists(tty_device), 10, "socat terminals")
        started.append(start_device(folder, "--serial", tty_device, "--baud", str(SERIAL_BAUD)))
        xml_path = os.path.join(folder, "SystemSetting.xml")
        with open(xml_path, "w") as f:
            f.write('<logger loggerId="LG01" plantId="PL01"><channelList>'
                    f'<channel no="1"><baudRate>{SERIAL_BAUD}</baudRate></channel>'
                    '<channel no="3"><baudRate>255</baudRate></channel></channelList></logger>')
        conf = os.path.join(folder, "logger.conf")
        with open(conf, "w") as f:
            json.dump({"front": {"port": front_port}, "log": {"log_dir": folder, "log_level": 3},
                       "modbus": {"systemsetting_xml": xml_path, "ports": {
                           "1": {"device": tty_logger}, "3": {"host": "127.0.0.1", "port": tcp_port}}}}, f)
        with open(os.path.join(folder, "vpplogger.stderr"), "wb") as err:
            started.append(subprocess.Popen([vpplogger, "-c", conf], stderr=err, stdout=subprocess.DEVNULL))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", front_port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, 20, "vpplogger front")
        direct, logger = [], []
        for _ in range(rounds):
            direct.append(run_client(tools, "direct", "127.0.0.1", tcp_port, count, READ))
            logger.append(run_client(tools, "logger", "127.0.0.1", front_port, count, "0317", READ, "None"))
        serial = run_client(tools, "logger", "127.0.0.1", front_port, max(20, count // 20), "0101", READ, "CRC")
    finally:
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
    p50 = sorted(r["p50_us"] for r in logger)[len(logger) // 2]
    direct_p50 = sorted(r["p50_us"] for r in direct)[len(direct) // 2]
    return {"tcp_direct": direct, "tcp_logger": logger, "tcp_p50_ratio": p50 / direct_p50 if direct_p50 else None,
            "serial_logger": serial, "serial_line_us": SERIAL_FRAME_BYTES * 10 * 1e6 / SERIAL_BAUD}


def print_rows(result):
    print("\nModbus, one request at a time (median round of each):")
    for name, key in (("straight with libmodbus", "tcp_direct"), ("through vpplogger", "tcp_logger")):
        rounds = sorted(result[key], key=lambda r: r["p50_us"])
        r = rounds[len(rounds) // 2]
        print(f"  TCP {name:>24}: p50 {r['p50_us']:.0f} us, p90 {r['p90_us']:.0f} us, p99 {r['p99_us']:.0f} us "
              f"({r['count']} answers, {r['failed']} failed)")
    if result["tcp_p50_ratio"] is not None:
        print(f"  TCP p50 through vpplogger / straight: {result['tcp_p50_ratio']:.2f} (goal at most 1.5)")
    s = result["serial_logger"]
    print(f"  serial at {SERIAL_BAUD} baud on a pseudo-terminal, through vpplogger: p50 {s['p50_us'] / 1000:.1f} ms, "
          f"p99 {s['p99_us'] / 1000:.1f} ms; the frames' own time on a real line: "
          f"{result['serial_line_us'] / 1000:.1f} ms (a pseudo-terminal has none, and the device's turn-around counts)")
