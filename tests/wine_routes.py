"""The Wines that run the Windows programs for the tests, and what each of
them lacks on this machine.

The 64-bit programs run under the host's wine64 (Debian package wine64). The
32-bit ones run under the host's 32-bit Wine where this machine's kernel runs
32-bit x86 code (windows/runs_32_bit.sh tells) and wine32 is installed:

    dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386

and otherwise under 32-bit Wine inside an emulated Debian guest
(windows/wine32_guest.sh, whose header says how it is built and cached),
which anyone can build with user namespaces: a few minutes and about 0.7 GB
once, then a boot of well under a minute for each run. Where neither runs yet, the
host is chosen where its kernel runs 32-bit code, installing wine32 being
by far the cheaper way. HANSCAN_WINE32=host or guest forces one of the two;
a forced route that cannot run fails its test with the reason.

On the host each run (a single program, as wine_emulator.py runs one, or a
batch of them, windows/run_batch.sh) has a prefix of its own: hard links to
a prefix made once for that Wine, in ~/.cache/hanscan/wine-prefixes (under
XDG_CACHE_HOME where that is set; 0.7 GB for wine64), but for copies of the
registry files, which the server rewrites: 2 MB, made in a few hundredths of
a second, where making a prefix takes over ten seconds. The run's prefix is
beside the one it links to, in a folder named after it with .runs added, so
that the links stay on one file system. Wine finds a prefix's server by its
folder, so each run has its own. `rm -rf ~/.cache/hanscan` removes the
prefixes and the guest. Every run is in a session of its own, with a time
limit; its server, and whatever it left running, is ended after, and its
prefix removed; the next run removes those of runs that were killed, and a
prefix left half made, in wine-prefixes/making, the next run that makes one.
"""

import contextlib
import fcntl
import functools
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from required_tools import Lack, tool_lacks

WINDOWS = Path(__file__).resolve().parent / "windows"
WINE_LIBRARY = Path("/usr/lib/wine")
# Each limit catches a hang, never a slow machine: it leaves room for one ten
# times slower than two quiet cores (the tests in a tenth of one core).
# The 32-bit check assembles and runs a tiny program: well under a second.
PROBE_SECONDS = 60
# Making a prefix takes 12 s here (wineboot, then the server's wait), up to a
# minute on a machine at half speed.
PREFIX_TIME_LIMIT = 600
# A batch takes about 10 s on the host.
HOST_TIME_LIMIT = 300
# Building the guest takes about two and a half minutes here, 90 s of them in
# mmdebstrap; the script bounds each boot itself, the first at 17 minutes.
GUEST_TIME_LIMIT = 2700


# Console programs need none of the services that Wine starts with the first
# of them but services.exe itself, without which each one would try again.
# Under emulation they take a first run from seconds to half a minute.
# (windows/run_batch.sh says the same for a batch.)
SERVICES_OFF = "explorer.exe,plugplay.exe,rpcss.exe,svchost.exe,winedevice.exe=d"


# What the server rewrites in a prefix while a console program runs.
REGISTRY_FILES = ("system.reg", "user.reg", "userdef.reg")


class RunFailed(Exception):
    pass


def run_in_own_session(command, time_limit, environment=None, *, stdin=subprocess.DEVNULL,
                       stdout=None, stderr=None):
    """Runs command in a session of its own, and ends whatever of that session
    is left once it has returned or overrun time_limit: a process left behind
    must not hold the caller's output (CTest's pipe), and a hang must fail in
    minutes. Returns its exit status."""
    process = subprocess.Popen(command, env=environment, stdin=stdin, stdout=stdout,
                               stderr=stderr, start_new_session=True)
    try:
        process.wait(timeout=time_limit)
    except subprocess.TimeoutExpired:
        what = " ".join(str(word) for word in command)
        raise RunFailed(f"{what} did not end within {time_limit} s") from None
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    return process.returncode


def run_logged(command, log, time_limit, environment=None):
    """Runs command as run_in_own_session does, with its output in log, which
    it then prints; raises RunFailed unless it succeeds."""
    with open(log, "wb") as output:
        try:
            status = run_in_own_session(command, time_limit, environment, stdout=output,
                                        stderr=subprocess.STDOUT)
        finally:
            print(Path(log).read_text(errors="replace"), end="", flush=True)
    if status != 0:
        what = " ".join(str(word) for word in command)
        raise RunFailed(f"{what} failed with status {status}")


@contextlib.contextmanager
def open_locked(folder, flags=0):
    """folder, open and locked (flock) while in use; with flags LOCK_NB, raises
    BlockingIOError where another holds it."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | flags)
        yield
    finally:
        os.close(descriptor)


def unfinished_case(batch):
    """The first case of the batch without a status, or None."""
    names = (line.split()[0] for line in (batch / "cases").read_text().splitlines())
    return next((name for name in names
                 if not (batch / "results" / f"{name}.status").exists()), None)


def succeeds(command):
    """Whether command, a quick check such as `unshare ... true`, succeeds."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60, check=False).returncode == 0
    except OSError:
        return False


@functools.cache  # asked when choosing a route and again for what it lacks
def kernel_32_bit_lack():
    """None where this machine's kernel runs 32-bit x86 code; else why not, or
    why windows/runs_32_bit.sh could not tell."""
    probe = WINDOWS / "runs_32_bit.sh"
    try:
        result = subprocess.run([probe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, timeout=PROBE_SECONDS,
                                check=False)
    except subprocess.TimeoutExpired:
        return Lack(f"{probe.name} did not tell in {PROBE_SECONDS} s whether this machine runs "
                    "32-bit x86 code")
    if result.returncode == 0:
        return None
    if result.returncode == 1:
        return Lack("this machine's kernel cannot run 32-bit x86 code")
    return Lack(result.stderr.strip() or f"{probe.name} failed with status {result.returncode}")


class HostWine:
    def __init__(self, name, loader, package, architecture, server=WINE_LIBRARY / "wineserver"):
        self.name, self.loader, self.package, self.architecture = name, loader, package, architecture
        self.server = server

    def lacks(self):
        kernel_lack = kernel_32_bit_lack() if self.architecture == "win32" else None
        if kernel_lack:
            return [kernel_lack]
        return tool_lacks({str(self.loader): self.package})

    def environment(self, prefix):
        environment = dict(os.environ, WINE=self.loader, WINESERVER=self.server,
                           WINEPREFIX=prefix, WINEARCH=self.architecture, WINEDEBUG="-all",
                           WINEDLLOVERRIDES="mscoree,mshtml=")
        environment.pop("DISPLAY", None)
        return environment

    def end_server(self, environment):
        """Ends the prefix's server, which leaves the session, and what it runs."""
        subprocess.run([self.server, "--kill"], env=environment, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30, check=False)  # a signal to the server: a moment

    def prefix_template(self):
        """The Wine prefix, made once for this Wine, that every run links to:
        making one takes over ten seconds."""
        version = subprocess.run([self.loader, "--version"], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.strip()
        cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "hanscan"
        version = "-".join(re.findall(r"[\w.+~]+", version))  # a folder's name
        template = cache / "wine-prefixes" / f"{self.architecture}-{version}"
        if template.is_dir():
            return template
        template.parent.mkdir(parents=True, exist_ok=True)
        with self.locked_folder(template.parent / "making") as prefix:
            environment = self.environment(prefix)
            log = prefix / "log"
            try:
                # Setting up goes on after wineboot returns, until the server ends.
                for command in ([self.loader, "wineboot", "--init"], [self.server, "--wait"]):
                    run_logged(command, log, PREFIX_TIME_LIMIT, environment)
            finally:
                self.end_server(environment)
            log.unlink()
            with contextlib.suppress(OSError):  # made meanwhile by another run
                prefix.rename(template)
        return template

    @contextlib.contextmanager
    def prefix(self):
        """The environment of a run in a prefix of its own, hard-linked to the
        template beside it; its server, and what that runs, is ended after,
        and the prefix removed."""
        template = self.prefix_template()
        with self.locked_folder(template.with_name(template.name + ".runs")) as prefix:
            shutil.copytree(template, prefix, symlinks=True, dirs_exist_ok=True,
                            copy_function=os.link)
            # The server saves a registry file that has other links in place,
            # which would change the template; one with a single link it
            # replaces by a new file.
            for name in REGISTRY_FILES:
                (prefix / name).unlink()
                shutil.copy2(template / name, prefix / name)
            environment = self.environment(prefix)
            try:
                yield environment
            finally:
                self.end_server(environment)

    @contextlib.contextmanager
    def locked_folder(self, parent):
        """A new folder in parent for a prefix, locked until it is removed
        after the run. Folders there that no run holds, left by runs that were
        killed, are removed first, their servers ended: a new folder may get
        the inode of an old one, and with it that one's server."""
        parent.mkdir(exist_ok=True)
        with contextlib.ExitStack() as held:
            with open_locked(parent):  # no folder is removed before its run locks it
                for stale in parent.iterdir():
                    # Held by a live run, or removed by its run meanwhile
                    with contextlib.suppress(BlockingIOError, FileNotFoundError), \
                            open_locked(stale, fcntl.LOCK_NB):
                        self.end_server(self.environment(stale))
                        shutil.rmtree(stale, ignore_errors=True)
                folder = Path(tempfile.mkdtemp(dir=parent))
                held.enter_context(open_locked(folder))
            try:
                yield folder
            finally:
                # Whatever is left, the next run removes.
                shutil.rmtree(folder, ignore_errors=True)

    def run(self, batch, time_limit=HOST_TIME_LIMIT):
        with self.prefix() as environment:
            try:
                run_logged(["bash", WINDOWS / "run_batch.sh", batch], batch.with_suffix(".log"),
                           time_limit, environment)
            except RunFailed as failure:
                case = unfinished_case(batch)
                if case:
                    raise RunFailed(f"{failure}, at case {case}") from None
                raise

    def run_program(self, command, time_limit=HOST_TIME_LIMIT):
        """Runs a Windows program, command[0], with the arguments that follow
        and this process's standard handles; returns its exit status."""
        with self.prefix() as environment:
            environment["WINEDLLOVERRIDES"] += ";" + SERVICES_OFF
            return run_in_own_session([self.loader, *command], time_limit, environment,
                                      stdin=None)


class GuestWine:
    name = "32-bit Wine in the emulated guest"
    script = WINDOWS / "wine32_guest.sh"

    def cached(self):
        where = subprocess.run([self.script, "--where"], stdout=subprocess.PIPE, text=True,
                               check=True).stdout.strip()
        return Path(where).is_dir()

    def lacks(self):
        lacks = tool_lacks({"qemu-system-x86_64": "qemu-system-x86"})
        if self.cached():
            return lacks
        tools = {"mmdebstrap": "mmdebstrap", "genext2fs": "genext2fs", "resize2fs": "e2fsprogs"}
        if os.geteuid() != 0:
            tools["newuidmap"] = "uidmap"
        return lacks + tool_lacks(tools) + self.namespace_lacks()

    @staticmethod
    def namespace_lacks():
        """What keeps mmdebstrap's unshare mode from working here."""
        if os.geteuid() == 0:
            if succeeds(["unshare", "--mount", "--pid", "--uts", "--ipc", "--fork", "true"]):
                return []
            return [Lack("root may not make namespaces here (a container without CAP_SYS_ADMIN)")]
        user = pwd.getpwuid(os.geteuid()).pw_name
        lacks = [Lack(f"{user} has no subordinate ids in {ids} (usermod --add-sub{kind}s)")
                 for kind, ids in (("uid", "/etc/subuid"), ("gid", "/etc/subgid"))
                 if not has_subordinate_ids(ids, user)]
        if not succeeds(["unshare", "--user", "--map-root-user", "true"]):
            lacks.append(Lack("unprivileged user namespaces are not allowed here"))
        return lacks

    def run(self, batch, time_limit=GUEST_TIME_LIMIT):
        run_logged([self.script, batch], batch.with_suffix(".log"), time_limit)


def has_subordinate_ids(path, user):
    try:
        lines = Path(path).read_text().splitlines()
    except OSError:
        return False
    return any(line.split(":")[0] in (user, str(os.geteuid())) for line in lines)


WINE64 = HostWine("the host's wine64", WINE_LIBRARY / "wine64", "wine64", "win64")
HOST_WINE32 = HostWine("the host's 32-bit Wine", WINE_LIBRARY / "wine", "wine32:i386", "win32")
GUEST_WINE32 = GuestWine()
FORCED_ROUTES = {"host": HOST_WINE32, "guest": GUEST_WINE32}


def wine32():
    """The Wine for the 32-bit programs on this machine, and why it was chosen.

    Raises ValueError when HANSCAN_WINE32 names no route.
    """
    forced = os.environ.get("HANSCAN_WINE32", "")
    if forced:
        if forced not in FORCED_ROUTES:
            raise ValueError(f"HANSCAN_WINE32 is {forced!r}, not host or guest")
        return FORCED_ROUTES[forced], f"HANSCAN_WINE32={forced}"
    host_lacks = HOST_WINE32.lacks()
    if not host_lacks:
        return HOST_WINE32, "this machine runs 32-bit x86 code and has 32-bit Wine"
    if all(lack.package for lack in host_lacks) and GUEST_WINE32.lacks():
        # Neither runs yet; installing wine32 is by far the cheaper way here.
        return HOST_WINE32, "this machine runs 32-bit x86 code"
    return GUEST_WINE32, host_lacks[0].what
