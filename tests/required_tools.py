"""What a test does when a tool it needs is missing: it exits with 77, which
CTest reports as skipped, or fails when CI is set in the environment. Run with
--missing-tool, the test only says what a missing tool will skip, for the
configure step to show (CTest hides a skipped test's output).
"""

import os
import shutil
import sys


def require(what, tools):
    """Returns when every tool (program: Debian package) is found."""
    missing = next((f"{tool} is not installed (Debian package {package})"
                    for tool, package in tools.items() if not shutil.which(tool)), None)
    if "--missing-tool" in sys.argv:
        if missing:
            print(f"the checks of {what} will be skipped: {missing}")
        sys.exit(0)
    if missing:
        if os.environ.get("CI"):
            sys.exit(f"{what} cannot be checked: {missing}")
        print(f"skipped the checks of {what}: {missing}")
        sys.exit(77)
