"""Commands that the tests run whole, and end whole.

A command runs in a session of its own, and is ended with every process of
that session, also those in process groups of their own, which a signal to
its process group does not reach, so neither GNU timeout nor os.killpg ends
them: release/make_release.sh puts each of its makers in one (set -m), and
GNU timeout puts itself in one, as under windows/wine32_guest.sh. A process
that starts a session of its own (setsid, as a daemon does) is not ended.
The harness's tests (test_harness.py, Sessions) check what it promises.

    run_in_session(command, seconds, **options)  # (status, standard output)
    end_session(pid of the session's leader)
    alive(pid)
"""

import os
import signal
import subprocess
import tempfile
from pathlib import Path


class TimedOut(Exception):
    pass


def run_in_session(command, seconds, **options):
    """Runs command, with subprocess.Popen's options but stdout, in a session
    of its own, and ends whatever is left of that session once it has
    returned, or has run for seconds, which raises TimedOut: a process left
    behind (a compiler of a build, a Wine server) must not hold the caller's
    output, such as CTest's pipe, and a hang must fail in minutes. Returns its
    exit status and its standard output as text, which goes to a file: a
    process left behind may hold a pipe open after the command has returned."""
    with tempfile.TemporaryFile("w+") as output, \
            subprocess.Popen(command, start_new_session=True, stdout=output, **options) as process:
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            what = " ".join(str(word) for word in command)
            raise TimedOut(f"{what} did not end within {seconds} s") from None
        finally:
            end_session(process.pid)
        output.seek(0)
        return process.returncode, output.read()


def end_session(session):
    """Kills every process of the session whose leader's pid is session, also
    those in process groups of their own, until none is left: one may fork
    while the others are killed. Call it before the leader is reaped, or
    where a member may be left: once the leader is reaped and none is, its
    pid may become another's."""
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
