"""Commands that the tests run whole, and end whole."""

import os
import signal
import subprocess
from pathlib import Path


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
            end_session(process.pid)
    return process.returncode, output


def end_session(session):
    """Kills every process of the session, also those in process groups of
    their own, as GNU timeout puts itself, until none is left: one may fork
    while the others are killed."""
    while members := session_members(session):
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def session_members(session):
    """The processes of the session that have not ended: a zombie's parent
    has yet to hear of its end, and the leader's is the caller."""
    members = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            state, _, _, process_session = stat_fields(stat)[:4]
        except (OSError, IndexError):  # ended meanwhile
            continue
        if int(process_session) == session and state != "Z":
            members.append(int(stat.parent.name))
    return members


def stat_fields(stat):
    """The fields of a process's /proc/PID/stat that follow its name, its
    state first: the name, in parentheses, may hold anything."""
    return stat.read_text().rsplit(")", 1)[1].split()


def alive(pid):
    """Whether the process has not ended: a zombie has, though its parent has
    yet to hear of it."""
    try:
        os.kill(pid, 0)
        return stat_fields(Path(f"/proc/{pid}/stat"))[0] != "Z"
    except (ProcessLookupError, FileNotFoundError):  # gone, even between the two
        return False
