"""Commands that the tests run whole, and end whole."""

import contextlib
import os
import signal
import subprocess


class TimedOut(Exception):
    pass


def run_in_session(command, seconds, **options):
    """Runs command, with subprocess.Popen's options, in a session of its own,
    and ends whatever is left of that session once it has returned, or has run
    for seconds, which raises TimedOut: a process left behind (a compiler of a
    build, a Wine server) must not hold the caller's output, such as CTest's
    pipe, and a hang must fail in minutes. Returns its exit status, and its
    output as text where stdout is a pipe."""
    with subprocess.Popen(command, start_new_session=True, text=True, **options) as process:
        try:
            output, _ = process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            what = " ".join(str(word) for word in command)
            raise TimedOut(f"{what} did not end within {seconds} s") from None
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
    return process.returncode, output
