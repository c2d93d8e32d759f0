"""Builds and tools that the tests run whole, and end whole when they hang."""

import os
import signal
import subprocess


def run_in_session(command, seconds, **options):
    """Runs command in a session of its own, which is killed whole (the
    compilers and make with it) where it takes longer than seconds; returns
    its status and output."""
    with subprocess.Popen(command, start_new_session=True, text=True, **options) as process:
        try:
            output, _ = process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise
    return process.returncode, output
