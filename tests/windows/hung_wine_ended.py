"""Shows that a Wine prefix's cleanup command ends what a hung test left
running there: starts a Windows program under Wine, in the prefix of the
environment (WINEPREFIX), that waits for input that never comes, runs the
command, and fails unless the program and every other process of that prefix
(its server, and the services that Wine started) have ended.

    hung_wine_ended.py LOADER CLEANUP_COMMAND...
"""

import os
import select
import subprocess
import sys
from pathlib import Path

# Limits for a hang, with room for a machine ten times slower than two quiet
# cores: cmd.exe prompts within 2 s of its start in a prefix that exists, and
# the server is gone within a second of the cleanup.
PROMPT_TIMEOUT, END_TIMEOUT = 60, 30


def processes_in(prefix):
    """The ids of the processes, other than this one, run in prefix."""
    setting = f"WINEPREFIX={prefix}".encode()
    found = []
    for process in Path("/proc").iterdir():
        if process.name.isdigit() and int(process.name) != os.getpid():
            try:
                environment = (process / "environ").read_bytes().split(b"\0")
            except OSError:  # ended meanwhile
                continue
            if setting in environment:
                found.append(int(process.name))
    return found


def wait_for_prompt(program):
    """What the program wrote up to its first prompt, or within the limit."""
    said = b""
    while not said.endswith(b">"):
        ready, _, _ = select.select([program.stdout], [], [], PROMPT_TIMEOUT)
        chunk = os.read(program.stdout.fileno(), 4096) if ready else b""
        if not chunk:
            break
        said += chunk
    return said


def main():
    loader, *cleanup = sys.argv[1:]
    prefix = os.environ["WINEPREFIX"]
    with subprocess.Popen([loader, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT) as hung:
        try:
            said = wait_for_prompt(hung)
            if not said.endswith(b">"):
                sys.exit(f"hung_wine_ended: cmd.exe gave no prompt within {PROMPT_TIMEOUT} s: "
                         f"{said!r}")
            subprocess.run(cleanup, check=True, timeout=END_TIMEOUT)
            try:
                hung.wait(END_TIMEOUT)
            except subprocess.TimeoutExpired:
                sys.exit("hung_wine_ended: the cleanup left the hung program running")
        finally:
            hung.kill()
    left = processes_in(prefix)
    if left:
        sys.exit(f"hung_wine_ended: the cleanup left processes of {prefix}: {left}")
    print(f"hung_wine_ended: the cleanup ended a hung cmd.exe and all of {prefix}")


if __name__ == "__main__":
    main()
