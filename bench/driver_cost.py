#!/usr/bin/env python3
"""The driver's own instructions per frame, counted by callgrind.

Runs gbe8_driver_cost under callgrind with only the measured bursts
collected, and sums the instructions of the functions that belong to the
driver: those the driver library defines (its symbols, from nm) or whose
code comes from the driver's folders (the debug info's file names). The
platform's and the simulator's instructions are left out.

  bench/driver_cost.py [BUILD_DIR]      prints the table and the top functions
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

DRIVER_DIRS = ("driver", "hw", "tx", "rx", "intr", "power", "oid")
TARGETS = {"send": 250, "receive": 200}
MAIN_SCENARIOS = [("send", 60, 64), ("send", 1514, 64), ("receive", 60, 64), ("receive", 1514, 64)]
# The receive ring holds 768 frames, so the receive burst stops at 512.
SCALING = [("send", 60, b) for b in (1, 8, 64, 1024)] + [("receive", 60, b) for b in (1, 8, 64, 512)]
FRAMES = 1024  # per scenario, whatever the burst
# The round trip on the threaded machine, one frame each way per count: its
# instructions are a send, a completion, a receive and a return.
THREADED = [(p, 60, 64) for p in (1, 2, 3, 4)]

LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(.*?):(.*?)(?:\s+\[[^\]]*\])?\s*$")


def source_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def driver_symbols(build):
    lib = os.path.join(build, "driver", "libgbe8_driver.a")
    out = subprocess.run(["nm", "-C", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "TtWw":
            names.add(parts[2])
    return names


def is_driver(path, function, symbols):
    root = source_root()
    rel = os.path.relpath(path, root) if path.startswith("/") else path
    if rel.split(os.sep)[0] in DRIVER_DIRS:
        return True
    return re.sub(r" \[clone [^\]]*\]", "", function) in symbols


def driver_instructions(build, path, length, burst, bursts, symbols, out, processors=None):
    """Runs one scenario under callgrind: the frames, the driver's instructions and theirs per function."""
    program = os.path.join(build, "bench", "gbe8_driver_cost")
    extra = [str(processors)] if processors else []
    collect = "--collect-atstart=yes" if processors else "--collect-atstart=no"
    run = subprocess.run(["valgrind", "--tool=callgrind", collect, f"--callgrind-out-file={out}",
                          program, path, str(length), str(burst), str(bursts)] + extra,
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{path} {length} {burst}: {run.stderr.strip().splitlines()[-1:]}")
    frames = int(re.search(r"frames (\d+)", run.stdout).group(1))
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out],
                               check=True, capture_output=True, text=True).stdout
    per_function = {}
    total = 0
    for line in annotated.splitlines():
        m = LINE.match(line)
        if not m or m.group(2) == "PROGRAM TOTALS":
            continue
        ir = int(m.group(1).replace(",", ""))
        function = re.sub(r" \[clone [^\]]*\]", "", m.group(3))
        if is_driver(m.group(2), m.group(3), symbols):
            per_function[function] = per_function.get(function, 0) + ir
            total += ir
    return frames, total, per_function


def measure(build, path, length, burst, symbols, tmp, processors=None):
    bursts = max(4, FRAMES // burst)
    out = os.path.join(tmp, f"{path}-{length}-{burst}-{processors}.cg")
    if not processors:
        frames, total, per_function = driver_instructions(build, path, length, burst, bursts, symbols, out)
    else:
        # Collected whole (the driver runs on the processors' threads, and
        # callgrind's switch is per thread): the difference between a run
        # of twice the bursts and one of the bursts is theirs alone.
        bursts = max(2, bursts // 2)
        f1, t1, p1 = driver_instructions(build, path, length, burst, bursts, symbols, out, processors)
        f2, t2, p2 = driver_instructions(build, path, length, burst, 2 * bursts, symbols, out + "2", processors)
        frames, total = f2 - f1, t2 - t1
        per_function = {f: p2.get(f, 0) - p1.get(f, 0) for f in p2}
    return {"path": path, "bytes": length, "burst": burst, "processors": processors, "frames": frames,
            "driver_ir": total, "per_frame": total / frames,
            "top": sorted(((ir / frames, f) for f, ir in per_function.items()), reverse=True)[:8]}


def run_all(build, scenarios, threaded=()):
    if shutil.which("valgrind") is None:
        return None
    symbols = driver_symbols(build)
    with tempfile.TemporaryDirectory() as tmp:
        return [measure(build, p, n, b, symbols, tmp) for p, n, b in scenarios] + \
            [measure(build, "threaded", n, b, symbols, tmp, processors) for processors, n, b in threaded]


def short(function):
    # A file's own helpers are in an anonymous namespace: keep their names.
    return function.replace("(anonymous namespace)::", "").split("(")[0]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(source_root(), "build", "bench")
    results = run_all(build, MAIN_SCENARIOS + [s for s in SCALING if s not in MAIN_SCENARIOS], THREADED)
    if results is None:
        print("skipped: valgrind is not installed")
        return 0
    print(f"{'path':<26}{'bytes':>6}{'burst':>7}{'driver instr/frame':>20}{'target':>8}")
    for r in results:
        if r["processors"]:
            name = f"round trip, {r['processors']} processor(s)"
            target = TARGETS["send"] + TARGETS["receive"]
        else:
            name = "send+complete" if r["path"] == "send" else "receive+return"
            target = TARGETS[r["path"]]
        print(f"{name:<26}{r['bytes']:>6}{r['burst']:>7}{r['per_frame']:>20.1f}{target:>8}")
    for r in results[:len(MAIN_SCENARIOS)]:
        print(f"\ntop functions, {r['path']} {r['bytes']} bytes, burst {r['burst']} (instructions per frame):")
        for per_frame, function in r["top"]:
            print(f"  {per_frame:8.1f}  {short(function)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
