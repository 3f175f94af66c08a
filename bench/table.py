#!/usr/bin/env python3
"""`make bench`: every measurement of the data path in one table.

Frames per second come from gbe8_datapath_bench (Google Benchmark, the whole
emulated machine, single-threaded except for the threaded round trip's
processor rows) beside gigabit line rate, each the median of REPETITIONS
runs with the slowest and fastest beside it: one run's wall time on a
shared host swings by a third; the driver's own
instructions per frame from callgrind (driver_cost.py); allocations per frame
from the platform's counters (gbe8_driver_cost run natively).

  bench/table.py [BUILD_DIR]
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver_cost  # noqa: E402

NAMES = {"SendAndComplete": "send+complete", "ReceiveAndReturn": "receive+return", "RoundTrip": "round trip"}
THREADED = re.compile(r"ThreadedRoundTrip/processors:(\d+)")
# The wire with the next burst always waiting behind the one it carries: a
# burst sent to an idle wire also counts its send call and the far end's DPC.
WIRE = re.compile(r"SteadyWireSpeed/speed:(\d+)/realtime:(\d)")


REPETITIONS = 5
MEDIAN = f"median of {REPETITIONS} runs, heap on huge pages"
# glibc's heap on transparent huge pages: the stack side's thousand lists in
# quarantine and their records span more 4 KB pages than the processor's
# TLB holds (measured here: the round trip runs about 1.3x as fast on them).
HUGE_PAGES = dict(os.environ, GLIBC_TUNABLES=":".join(
    t for t in (os.environ.get("GLIBC_TUNABLES"), "glibc.malloc.hugetlb=1") if t))


def median_runs(build):
    """Each benchmark's runs, by name, as the median run (by its rate) and the slowest and fastest rate."""
    run = subprocess.run([os.path.join(build, "bench", "gbe8_datapath_bench"), "--benchmark_format=json",
                          f"--benchmark_repetitions={REPETITIONS}"], check=True, capture_output=True, text=True,
                         env=HUGE_PAGES)
    runs = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration" and "error_occurred" not in b:
            runs.setdefault(b["run_name"], []).append(b)
    medians = {}
    for name, bs in runs.items():
        rate = "mbit_per_s" if "mbit_per_s" in bs[0] else "frames_per_s"
        bs.sort(key=lambda b: b[rate])
        medians[name] = (bs[len(bs) // 2], bs[0][rate], bs[-1][rate])
    return medians


def frames_per_second(build):
    """Rows keyed by benchmark: (median rate, its bound, slowest rate, fastest rate)."""
    rows = {}
    for name, (b, low, high) in median_runs(build).items():
        m = re.match(r"(\w+)/bytes:(\d+)/burst:(\d+)", name)
        t = THREADED.match(name)
        w = WIRE.match(name)
        if w:
            rows[("WireSpeed", int(w.group(1)), int(w.group(2)))] = (b["mbit_per_s"], b["link_mbit_per_s"], low, high)
            rows[("scheduling", int(w.group(1)), int(w.group(2)))] = b.get("realtime_scheduling", 0)
        elif m:
            rows[(m.group(1), int(m.group(2)), int(m.group(3)))] = (b["frames_per_s"], b["line_rate"], low, high)
            rows[("allocations",) + (m.group(1), int(m.group(2)), int(m.group(3)))] = (b["allocations_per_frame"], 0,
                                                                                     0, 0)
        elif t:
            rows[("ThreadedRoundTrip", int(t.group(1)))] = (b["frames_per_s"], b["line_rate"], low, high)
    return rows


def spread(low, high, bound):
    """The slowest and fastest of the runs, as ratios to the bound."""
    return f"(runs {low / bound:.2f}-{high / bound:.2f})"


def allocations(build, path):
    out = subprocess.run([os.path.join(build, "bench", "gbe8_driver_cost"), path, "60", "64", "16"],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"frames (\d+) allocations (\d+)", out)
    return int(m.group(2)) / int(m.group(1))


# What the bridge rows' TCP figures are: what the receiving server counted in
# its whole seconds after the first (slow start and warm-up), on every path
# alike.
TCP_STEADY = "steady state: the receiver's whole seconds after the first"


def bridge(build):
    """The bridge's iperf3 rates beside a veth pair's, or why it could not run."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge-iperf.sh")
    run = subprocess.run([script, os.path.join(build, "tools", "gbe8sim", "gbe8sim")], capture_output=True, text=True)
    if run.returncode == 77:
        return None, run.stdout.strip().replace("SKIPPED: ", "skipped: ")
    if run.returncode != 0:
        return None, "failed: " + (run.stdout.strip().splitlines() or ["?"])[0]
    rows = {}
    for line in run.stdout.splitlines():
        m = re.match(r"bridge (\w+) ([\d.]+) veth ([\d.]+) ratio ([\d.]+)", line)
        c = re.match(r"copier (\w+) ([\d.]+) (bridge|unclocked) ([\d.]+) ratio ([\d.]+)", line)
        w = re.match(r"wire tcp ([\d.]+) limit ([\d.]+) ratio ([\d.]+)", line)
        p = re.match(r"ping bridge ([\d.]+) copier ([\d.]+) ratio ([\d.]+) median bridge ([\d.]+) copier ([\d.]+) "
                     r"ratio ([\d.]+)", line)
        lost = re.match(r"lost inside gbe8sim (\d+)", line)
        scheduling = re.match(r"scheduling (.+)", line)
        control = re.match(r"tcp congestion control (.*)", line)
        fe = re.match(r"fe tcp ([\d.]+) link ([\d.]+) ratio ([\d.]+)", line)
        if lost:
            rows["lost"] = (int(lost.group(1)), 0, 0)
        elif control:
            rows["control"] = (control.group(1) or "the host's default", 0, 0)
        elif scheduling:
            rows["scheduling"] = (scheduling.group(1), 0, 0)
        elif w:
            rows["wire tcp"] = (float(w.group(1)), float(w.group(2)), float(w.group(3)))
        elif fe:
            rows["fe tcp"] = (float(fe.group(1)), float(fe.group(2)), float(fe.group(3)))
        elif m:
            rows[m.group(1)] = (float(m.group(2)), float(m.group(3)), float(m.group(4)))
        elif c:
            rows["copier " + c.group(1) + " " + c.group(3)] = (float(c.group(4)), float(c.group(2)), float(c.group(5)))
        elif p:
            rows["ping"] = (float(p.group(1)), float(p.group(2)), float(p.group(3)))
            rows["ping median"] = (float(p.group(4)), float(p.group(5)), float(p.group(6)))
    return rows, ""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(driver_cost.source_root(), "build", "bench")
    fps = frames_per_second(build)
    scenarios = driver_cost.MAIN_SCENARIOS + [s for s in driver_cost.SCALING if s not in driver_cost.MAIN_SCENARIOS]
    cost = driver_cost.run_all(build, scenarios, driver_cost.THREADED)
    ir = {(r["path"], r["bytes"], r["burst"]): r["per_frame"] for r in cost if not r["processors"]} if cost else {}
    threaded_ir = {r["processors"]: r["per_frame"] for r in cost if r["processors"]} if cost else {}

    rows = []

    def row(what, detail, value, versus=""):
        rows.append((what, detail, value, versus))

    for key in (("SendAndComplete", 60, 64), ("SendAndComplete", 1514, 64), ("ReceiveAndReturn", 60, 64),
                ("ReceiveAndReturn", 1514, 64), ("RoundTrip", 60, 64), ("RoundTrip", 1514, 64)):
        if key in fps:
            rate, line, low, high = fps[key]
            row(f"frames/s {NAMES[key[0]]}", f"{key[1] + 4} B on wire, burst {key[2]}, {MEDIAN}", f"{rate:,.0f}",
                f"{rate / line:.2f} x line rate ({line:,.0f}) {spread(low, high, line)}")
    for path, length, burst in driver_cost.MAIN_SCENARIOS:
        if (path, length, burst) in ir:
            v = ir[(path, length, burst)]
            target = driver_cost.TARGETS[path]
            row(f"driver instr/frame {'send+complete' if path == 'send' else 'receive+return'}",
                f"{length + 4} B, burst {burst}", f"{v:.0f}", f"{v / target:.2f} x target {target}")
    if not ir:
        row("driver instr/frame", "", "skipped", "valgrind is not installed")
    for path in ("send", "receive"):
        row(f"allocations/frame {'send+complete' if path == 'send' else 'receive+return'}", "warm, burst 64",
            f"{allocations(build, path):g}", "must be 0")
    for key in (("SendAndComplete", 60, 64), ("ReceiveAndReturn", 60, 64), ("RoundTrip", 60, 64)):
        if ("allocations",) + key in fps:
            row(f"heap allocations/frame {NAMES[key[0]]}", f"whole process, steady state, 64 B, burst 64, {MEDIAN}",
                f"{fps[('allocations',) + key][0]:.2f}", "malloc calls of every kind")
    for speed in (100, 1000):
        for real in (0, 1):
            if ("WireSpeed", speed, real) in fps:
                rate, link, low, high = fps[("WireSpeed", speed, real)]
                rt = ", real-time scheduling" if fps.get(("scheduling", speed, real)) else ""
                row("wire speed", f"{speed} Mb/s link, 1518 B frames, steady stream, {'real' if real else 'virtual'} time{rt}, "
                    f"{MEDIAN}",
                    f"{rate:,.1f} Mbit/s", f"{rate / link:.3f} x the link's speed {spread(low, high, link)}")
    for path, length, burst in driver_cost.SCALING:
        bench = ("SendAndComplete" if path == "send" else "ReceiveAndReturn", length, burst)
        ns = f"{1e9 / fps[bench][0]:,.0f} ns" if bench in fps else "-"
        base = fps.get((bench[0], length, 64))
        ratio = f"{base[0] / fps[bench][0]:.2f} x burst-64 time" if bench in fps and base else ""
        instr = f", {ir[(path, length, burst)]:.0f} driver instr" if (path, length, burst) in ir else ""
        row(f"scaling {'send+complete' if path == 'send' else 'receive+return'}", f"burst {burst}, {MEDIAN}",
            f"{ns}/frame{instr}", ratio)
    one = fps.get(("ThreadedRoundTrip", 1))
    for processors in (1, 2, 3, 4):
        rate = fps.get(("ThreadedRoundTrip", processors))
        ns = f"{1e9 / rate[0]:,.0f} ns" if rate else "-"
        instr = f", {threaded_ir[processors]:.0f} driver instr" if processors in threaded_ir else ""
        ratio = f"{one[0] / rate[0]:.2f} x 1-processor time" if rate and one else ""
        row("scaling processors", f"round trip, {processors} of them, real time, {MEDIAN}", f"{ns}/frame{instr}",
            ratio)
    rates, why = bridge(build)
    if rates is None:
        row("bridge iperf3", "two drivers over TAP vs veth", "-", why)
    for what, (mine, other, ratio) in sorted((rates or {}).items()):
        if what == "lost":
            row("bridge UDP lost inside gbe8sim", "unlimited rate: receive drops and failed sends", f"{mine}",
                "must be 0")
        elif what == "scheduling":
            row("bridge and copier scheduling", "the command they ran under (real time where the host allows)", mine,
                "")
        elif what == "control":
            row("bridge iperf3 TCP congestion control", "every TCP row alike (loss-based: a queue before the link)",
                mine, "")
        elif what == "fe tcp":
            row("bridge iperf3 TCP, 100 Mb/s pair", f"two FE variants, the wire at their speed, {TCP_STEADY}",
                f"{mine:,.1f} Mbit/s",
                f"{ratio:.3f} x the link's speed (must stay at most 1)")
        elif what == "ping":
            row("bridge idle ping RTT", "through the bridge vs the TAP copier, mean of 40 pings each, in turns",
                f"{mine:.3f} ms", f"{ratio:.2f} x the copier's ({other:.3f} ms) (must be at most 2)")
        elif what == "ping median":
            row("bridge idle ping RTT, median", "the same pings", f"{mine:.3f} ms",
                f"{ratio:.2f} x the copier's ({other:.3f} ms)")
        elif what == "wire tcp":
            row("bridge iperf3 TCP, wire clocked", f"two drivers over TAP vs a gigabit wire's most, {TCP_STEADY}",
                f"{mine:,.1f} Mbit/s", f"{ratio:.3f} x the wire's {other:,.3f} Mbit/s (must reach 1)")
        elif what.startswith("copier "):
            _, proto, wire = what.split()
            clock = "wire unclocked: the emulation's own" if wire == "unclocked" else "wire clocked"
            steady = f", {TCP_STEADY}" if proto == "tcp" else ""
            row(f"bridge iperf3 {proto.upper()}, {clock}", f"two drivers over TAP vs the TAP copier{steady}",
                f"{mine:,.1f} Mbit/s", f"{ratio:.3f} x the copier ({other:,.0f} Mbit/s)" +
                (" (must reach 0.5)" if wire == "unclocked" else ""))
        else:
            steady = f", {TCP_STEADY}" if what == "tcp" else ""
            row(f"bridge iperf3 {what.upper()}", f"two drivers over TAP vs veth{steady}", f"{mine:,.1f} Mbit/s",
                f"{ratio:.3f} x veth ({other:,.0f} Mbit/s)")

    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for r in rows:
        print(f"{r[0]:<{widths[0]}}  {r[1]:<{widths[1]}}  {r[2]:>{widths[2]}}  {r[3]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
