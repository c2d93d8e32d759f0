#!/usr/bin/env python3
"""Lists what the last test run of each build tree given did not run, and
why, each after the tree and its test's name: the tests that configuring
left out, with the reason that it wrote into the tree (tests_left_out.txt),
and what a test that ran rightly left out, as it said it in its output
("not run here: ...", or unittest's "skipped '...'"); or that every test of
the run ran in full. It reads the run's JUnit record, Testing/junit.xml,
which the test presets write with the whole output of passing tests too, as
CTest shows that only in its records. A tree without that record, or a test
left out for a reason that the tree does not hold, fails it.

    .ci/not_run_here.py BUILD_DIR...
"""

import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SAID_NOT_RUN = re.compile(r"^not run here: .*|.* \.\.\. skipped ['\"].*", re.M)


def not_run(tree):
    """What the last run in tree did not run, as lines: the test's name, and
    why."""
    record = Path(tree, "Testing/junit.xml")
    if not record.is_file():
        sys.exit(f"not_run_here: no JUnit record of a test run in {tree}")
    reasons = {}
    left_out_file = Path(tree, "tests_left_out.txt")
    if left_out_file.is_file():
        for line in left_out_file.read_text().splitlines():
            test, _, why = line.partition(": ")
            reasons.setdefault(test, []).append(why)
    lines = []
    for case in ElementTree.parse(record).getroot().iter("testcase"):
        name, status = case.get("name"), case.get("status")
        output = case.findtext("system-out") or ""
        if status == "disabled":
            if name not in reasons:
                sys.exit(f"not_run_here: {tree} holds no reason why {name} was left out")
            lines += [f"{name}: left out when configuring: {why}" for why in reasons[name]]
        elif status == "notrun":
            lines.append(f"{name}: not run: {output.strip()}")
        else:
            lines += [f"{name}: {said.rstrip()}" for said in SAID_NOT_RUN.findall(output)]
    return lines


def main():
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR...")
    for tree in sys.argv[1:]:
        lines = not_run(tree)
        for line in lines:
            print(f"{tree}: {line}")
        if not lines:
            print(f"{tree}: every test of the last run ran in full")


if __name__ == "__main__":
    main()
