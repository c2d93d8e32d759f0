"""The commands of README.md and CONTRIBUTING.md, read from them as they stand,
for the tests and CI's fresh roots (.ci/fresh_debian.sh) to run as written.
A command is named by its heading and its first words: it is the one sh
block under that heading, before the next heading of any level, that begins
with them, so that other blocks there, before it or after, never change
which one runs.

    documented.py DOCUMENT HEADING BEGINNING [TEXT=VALUE]...

prints that block, each TEXT in it filled in with its VALUE; where the
heading, or such a block, is not there just once, or a TEXT is not in it, it
says so on standard error and exits with status 1.
"""

import re
import shlex
import subprocess
import sys
from pathlib import Path

HEADING = re.compile(r"#{1,6} ")
FENCE = "```"


class NotDocumented(LookupError):
    pass


def sh_block(document, heading, beginning):
    """The sh block of DOCUMENT under the line HEADING (such as "### On
    Linux") that begins with BEGINNING."""
    lines = Path(document).read_text(encoding="utf-8").splitlines(keepends=True)
    starts = [number for number, line in enumerate(lines) if line.rstrip("\n") == heading]
    if len(starts) != 1:
        raise NotDocumented(f"{document}: {len(starts)} headings {heading!r}, not one")
    blocks, block, language = [], None, None
    for line in lines[starts[0] + 1:]:
        if block is None:  # a heading ends the section only outside a block
            if HEADING.match(line):
                break
            if line.startswith(FENCE):
                block, language = [], line[len(FENCE):].strip()
        elif line.startswith(FENCE):
            if language == "sh":
                blocks.append("".join(block))
            block = None
        else:
            block.append(line)
    chosen = [block for block in blocks if block.startswith(beginning)]
    if len(chosen) != 1:
        raise NotDocumented(f"{document}: {len(chosen)} sh blocks under {heading!r} "
                            f"begin with {beginning!r}, not one")
    return chosen[0]


def filled(block, values):
    """BLOCK with each text that VALUES names replaced by its value, quoted
    for the shell. Each text must be in the block, so that a block whose
    folder changed is not run on the folder that it names now."""
    for text, value in values.items():
        if text not in block:
            raise NotDocumented(f"no {text!r} to fill in, in:\n{block}")
        block = block.replace(text, shlex.quote(str(value)))
    return block


def run(block, **options):
    """Runs BLOCK as a user's shell does, stopping at its first failure."""
    return subprocess.run(["bash", "-euo", "pipefail", "-c", block], check=True, **options)


if __name__ == "__main__":
    if len(sys.argv) < 4 or not all("=" in value for value in sys.argv[4:]):
        sys.exit(f"usage: {sys.argv[0]} DOCUMENT HEADING BEGINNING [TEXT=VALUE]...")
    try:
        print(filled(sh_block(*sys.argv[1:4]), dict(value.split("=", 1) for value in sys.argv[4:])),
              end="")
    except (NotDocumented, OSError) as error:
        sys.exit(str(error))
