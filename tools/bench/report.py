"""The bench's report: the table on the terminal and the PNG."""

import large_commands
import modbus_bench
import store_cost
import waiting_periodic


def fmt(value, digits=2):
    if value is None:
        return "-"
    return f"{value:.{digits}f}" if isinstance(value, float) else str(value)


def print_table(report):
    if "modbus" in report:
        modbus_bench.print_rows(report["modbus"])
    if "large_commands" in report:
        large_commands.print_rows(report["large_commands"])
    if "store" in report:
        store_cost.print_rows(report["store"])
    if "periodic_waiting" in report:
        waiting_periodic.print_rows(report["periodic_waiting"])
    if "vppcmd_result" not in report:
        return
    d = report["vppcmd_result"]
    null = report.get("null")
    print(f"\nvppcmd benchmark: {report['label']} ({report['commit'] or report['vppcmd']}), broker "
          f"{report['broker']}, {report['host']['cpus']} CPUs, load {report['host']['load_at_start'][0]} at start, "
          f"{report['load_at_end'][0]} at end")
    if report["host"].get("wakeup_cpu_us") is not None:
        print(f"waking a sleeping thread costs {report['host']['wakeup_cpu_us']:.1f} us of CPU here "
              f"(1 ms apart, as at 1000 commands/s)")
    i = d["idle"]
    print(f"idle {i['seconds']:g} s: CPU {i['cpu_pct']:.3f} % of a core, RSS {i['rss_kib'] / 1024:.1f} MiB, "
          f"anonymous {i['anon_kib'] / 1024:.2f} MiB")
    s = d["serial"]
    line = (f"one at a time ({s['received']}/{s['sent']}): p50 {fmt(s['p50_ms'], 3)} ms, "
            f"p90 {fmt(s['p90_ms'], 3)} ms, p99 {fmt(s['p99_ms'], 3)} ms")
    if null:
        line += f"   [null responder p50 {fmt(null['serial']['p50_ms'], 3)} ms]"
    print(line)
    head = (f"{'offered/s':>9} {'sent/s':>8} {'results/s':>9} {'lost':>5} {'p50 ms':>8} {'p99 ms':>8} {'lag p99':>7} "
            f"{'peak RSS':>8} {'peak anon':>9} {'CPU ms/cmd':>10} {'switch/cmd':>10} {'broker%':>7} {'logger%':>7}")
    if null:
        head += f" | {'null res/s':>10} {'null p99':>8} {'null CPU':>8}"
    print(head)
    for k, o in enumerate(d["open_loop"]):
        row = (f"{o['rate']:>9} {fmt(o['sent_per_s'], 0):>8} {fmt(o['results_per_s'], 0):>9} {o['lost']:>5} "
               f"{fmt(o['p50_ms']):>8} {fmt(o['p99_ms']):>8} {fmt(o.get('send_lag_p99_ms')):>7} "
               f"{o['peak_rss_kib'] / 1024:>7.1f}M "
               f"{o['peak_anon_kib'] / 1024:>8.1f}M {fmt(o['cpu_ms_per_command'], 3):>10} "
               f"{fmt(o.get('switches_per_command')):>10} {o['broker_cpu_pct']:>7} {o['logger_cpu_pct']:>7}")
        if null:
            n = null["open_loop"][k]
            row += f" | {fmt(n['results_per_s'], 0):>10} {fmt(n['p99_ms']):>8} {fmt(n['cpu_ms_per_command'], 3):>8}"
        print(row)
    c = report.get("stats_cost")
    if c:
        def runs(values):
            return ", ".join(fmt(v, 3) for v in values)
        print(f"statistics at {c['rate']}/s, CPU ms/cmd (median of runs): off {fmt(c['off_median'], 3)} "
              f"[{runs(c['off'])}], on with interval 1 s {fmt(c['on_median'], 3)} [{runs(c['on'])}]")


def draw(report, baseline, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    runs = [(report["label"], report["vppcmd_result"], "tab:blue")]
    if baseline is not None:
        runs.append((baseline["label"], baseline["vppcmd_result"], "tab:orange"))
    if report.get("null"):
        runs.append(("null responder", report["null"], "tab:gray"))
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    ax = axes[0]
    for label, r, color in runs:
        lat = sorted(r["serial"]["latency_ms"])
        if lat:
            ax.plot(lat, [100.0 * (k + 1) / len(lat) for k in range(len(lat))], label=label, color=color)
    ax.set_xscale("log")
    ax.set_xlabel("command to result, ms (log)")
    ax.set_ylabel("% of commands")
    ax.set_title("one at a time")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    ax = axes[1]
    for label, r, color in runs:
        rates = [o["rate"] for o in r["open_loop"]]
        ax.plot(rates, [o["results_per_s"] or 0 for o in r["open_loop"]], "o-", label=label, color=color)
    top = max(o["rate"] for _, r, _ in runs for o in r["open_loop"])
    ax.plot([0, top], [0, top], ":", color="black", label="offered")
    ax.set_xlabel("offered commands/s")
    ax.set_ylabel("results/s")
    ax.set_title("throughput")
    ax.grid(True, alpha=0.3)
    ax.legend()
    ax = axes[2]
    for label, r, color in runs:
        ax.plot([o["rate"] for o in r["open_loop"]], [o["p99_ms"] or float("nan") for o in r["open_loop"]], "o-",
                label=label, color=color)
    ax.set_yscale("log")
    ax.set_xlabel("offered commands/s")
    ax.set_ylabel("p99 command to result, ms (log)")
    ax.set_title("p99 latency, open loop")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
