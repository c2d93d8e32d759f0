#!/usr/bin/env python3
"""Runs a Windows program under this machine's Wine, for CTest in a
cross-build for Windows (CMAKE_CROSSCOMPILING_EMULATOR):

    wine_emulator.py PROGRAM.exe [ARGUMENT...]

A 64-bit program runs under wine64, a 32-bit one under 32-bit Wine (only
where this machine's kernel runs 32-bit x86 code: elsewhere
windows/wine32_guest.sh is the emulator of the 32-bit programs). Each run has
a prefix of its own (wine_routes.py), Wine's own messages off its standard
error, this process's standard handles, and a time limit; its server, and
whatever it left running, is ended after. Exits with the program's status,
or says why Wine could not run it and exits with 1.
"""

import subprocess
import sys
from pathlib import Path

import wine_routes
from sessions import TimedOut

# The machine field of a PE file's COFF header.
WINES = {0x8664: wine_routes.WINE64, 0x014C: wine_routes.HOST_WINE32}


def wine_for(program):
    with open(program, "rb") as file:
        header = file.read(4096)
    pe_header = int.from_bytes(header[0x3C:0x40], "little")
    if header[:2] != b"MZ" or header[pe_header:pe_header + 4] != b"PE\0\0":
        raise ValueError(f"{program} is not a Windows program")
    machine = int.from_bytes(header[pe_header + 4:pe_header + 6], "little")
    if machine not in WINES:
        raise ValueError(f"{program} is for machine 0x{machine:04X}, which no Wine here runs")
    return WINES[machine]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = Path(sys.argv[1])
    try:
        status = wine_for(program).run_program([program, *sys.argv[2:]])
    except (OSError, ValueError, TimedOut, subprocess.CalledProcessError) as failure:
        sys.exit(f"wine_emulator: {failure}")
    sys.exit(status)


if __name__ == "__main__":
    main()
