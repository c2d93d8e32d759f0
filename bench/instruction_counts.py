#!/usr/bin/env python3
"""Counts the instructions of a whole run of each program against its floor.

    python3 bench/instruction_counts.py [PRESET]

Builds the programs of the preset (default: the Release preset of the same
name; clang: Clang and lld), then, for hanreduce and hanexpand with
standard output on /dev/null, counts instructions with callgrind and compares
them with a floor program that only starts and prints as many pair lines with
printf. Peak memory (maximum resident set) is compared the same way.
Needs valgrind, GNU time and a C compiler.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ("hanreduce", "hanexpand")
NEEDS = {"valgrind": "valgrind", "/usr/bin/time": "time", "cc": "gcc"}  # tool: Debian package


def run_quietly(command):
    subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def instructions(program):
    with open(os.devnull, "wb") as sink:
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", str(program)],
            stdout=sink, stderr=subprocess.PIPE, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def peak_memory_kib(program, runs=5):
    """The median of a few runs' maximum resident set, as GNU time reports it."""
    peaks = []
    for _ in range(runs):
        with open(os.devnull, "wb") as sink:
            result = subprocess.run(["/usr/bin/time", "-f", "%M", str(program)],
                                    stdout=sink, stderr=subprocess.PIPE, text=True, check=True)
        peaks.append(int(result.stderr.split()[-1]))
    return statistics.median_low(peaks)


def line_count(program):
    listing = subprocess.run([str(program)], stdout=subprocess.PIPE, check=True).stdout
    return listing.count(b"\n")


def main():
    missing = [package for tool, package in NEEDS.items() if not shutil.which(tool)]
    if missing:
        sys.exit(f"instruction_counts.py needs {', '.join(missing)}: "
                 f"apt-get install --no-install-recommends {' '.join(missing)}")
    preset = sys.argv[1] if len(sys.argv) > 1 else "default"
    build = ROOT / "build" / preset  # where each preset of ours builds
    if not (build / "CMakeCache.txt").exists():
        run_quietly(["cmake", "--preset", preset])
    run_quietly(["cmake", "--build", "--preset", preset, "--target", *PROGRAMS])
    print(f"{'program':<10} {'lines':>6} {'instructions':>13} {'floor':>13} {'ratio':>6}"
          f" {'peak KiB':>9} {'floor KiB':>9}")
    with tempfile.TemporaryDirectory() as scratch:
        for name in PROGRAMS:
            program = build / name
            lines = line_count(program)
            floor = Path(scratch) / f"floor-{name}"
            run_quietly(["cc", "-O2", f"-DLINE_COUNT={lines}", "-o", str(floor),
                         str(ROOT / "bench" / "floor.c")])
            counted, floor_counted = instructions(program), instructions(floor)
            print(f"{name:<10} {lines:>6} {counted:>13,} {floor_counted:>13,}"
                  f" {counted / floor_counted:>6.3f}"
                  f" {peak_memory_kib(program):>9,} {peak_memory_kib(floor):>9,}")


if __name__ == "__main__":
    main()
