"""The Wines that run the Windows programs for the tests: the host's, through
wine_emulator.py, and 32-bit Wine in the emulated guest (windows/wine32_guest.sh,
whose header says how it is built and cached). Configuring chooses which
runs the 32-bit programs (windows/wine32_route.cmake); whether the guest can
be built here only a run can tell (GuestWine.build_lacks).

On the host each run has a prefix of its own: hard links to a prefix made
once for that Wine, in ~/.cache/hanscan/wine-prefixes (under XDG_CACHE_HOME
where that is set; 0.7 GB for wine64), but for copies of the registry files,
which the server rewrites: 2 MB, made in a few hundredths of a second, where
making a prefix takes over ten seconds. The run's prefix is beside the one it
links to, in a folder named after it with .runs added, so that the links stay
on one file system. Wine finds a prefix's server by its folder, so each run
has its own. A run removes the prefixes of Wines no longer installed.
`rm -rf ~/.cache/hanscan` removes the prefixes and the guest.
Every run is in a session of its own, with a time limit; its server, and
whatever it left running, is ended after, and its prefix removed; the next
run removes those of runs that were killed, and a prefix left half made, in
wine-prefixes/making, the next run that makes one.
"""

import contextlib
import fcntl
import os
import pwd
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from sessions import run_in_session

WINDOWS = Path(__file__).resolve().parent / "windows"
WINE_LIBRARY = Path("/usr/lib/wine")
# Each limit catches a hang, never a slow machine: it leaves room for one ten
# times slower than two quiet cores (the tests in a tenth of one core).
# Making a prefix takes 12 s here (wineboot, then the server's wait).
PREFIX_TIME_LIMIT = 600
# The longest run, the test suite's, takes a few seconds here; the suite
# bounds its own runs at two minutes.
RUN_TIME_LIMIT = 300


def wine_environment():
    """The variables of windows/wine.env, which the guest reads too."""
    lines = (WINDOWS / "wine.env").read_text().splitlines()
    return dict(line.split("=", 1) for line in lines if line and not line.startswith("#"))


# What the server rewrites in a prefix while a console program runs.
REGISTRY_FILES = ("system.reg", "user.reg", "userdef.reg")


def run_logged(command, log, time_limit, environment=None):
    """Runs command with run_in_session, with its output in log, which it then
    prints; raises CalledProcessError unless it succeeds."""
    with open(log, "w") as output:
        try:
            status, _ = run_in_session(command, time_limit, env=environment,
                                       stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT)
        finally:
            print(Path(log).read_text(errors="replace"), end="", flush=True)
    if status != 0:
        raise subprocess.CalledProcessError(status, command)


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


def succeeds(command):
    """Whether command, a quick check such as `unshare ... true`, succeeds."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60, check=False).returncode == 0
    except OSError:
        return False


class HostWine:
    def __init__(self, loader, architecture, server=WINE_LIBRARY / "wineserver"):
        self.loader, self.architecture, self.server = loader, architecture, server

    def environment(self, prefix):
        wine = wine_environment()
        environment = dict(os.environ, WINE=self.loader, WINESERVER=self.server,
                           WINEPREFIX=prefix, WINEARCH=self.architecture,
                           WINEDEBUG=wine["WINEDEBUG"], WINEDLLOVERRIDES=wine["WINEDLLOVERRIDES"])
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
        self.remove_other_versions(template)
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

    def remove_other_versions(self, template):
        """Removes the prefixes beside template made for other versions of
        this Wine, which is no longer installed, with their runs' folders,
        but for those that a run still holds: the next run removes them."""
        for other in template.parent.glob(f"{self.architecture}-*"):
            if other == template or other.suffix == ".runs":
                continue
            runs = other.with_name(other.name + ".runs")
            if runs.is_dir():
                with open_locked(runs):
                    self.remove_unheld(runs)
                    if any(runs.iterdir()):
                        continue
                    runs.rmdir()
            shutil.rmtree(other, ignore_errors=True)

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
                self.remove_unheld(parent)
                folder = Path(tempfile.mkdtemp(dir=parent))
                held.enter_context(open_locked(folder))
            try:
                yield folder
            finally:
                # Whatever is left, the next run removes.
                shutil.rmtree(folder, ignore_errors=True)

    def remove_unheld(self, parent):
        """Removes the folders in parent, which the caller holds locked, that
        no run holds, and ends their servers."""
        for stale in parent.iterdir():
            # Held by a live run, or removed by its run meanwhile
            with contextlib.suppress(BlockingIOError, FileNotFoundError), \
                    open_locked(stale, fcntl.LOCK_NB):
                self.end_server(self.environment(stale))
                shutil.rmtree(stale, ignore_errors=True)

    def run_program(self, command, time_limit=RUN_TIME_LIMIT):
        """Runs a Windows program, command[0], with the arguments that follow
        and this process's standard handles; returns its exit status."""
        with self.prefix() as environment:
            environment["WINEDLLOVERRIDES"] += ";" + wine_environment()["SERVICES_OFF"]
            status, _ = run_in_session([self.loader, *command], time_limit, env=environment)
            return status


class GuestWine:
    script = WINDOWS / "wine32_guest.sh"
    # Building the guest takes about four minutes here, 100 s of them in
    # mmdebstrap; the script bounds each boot itself, the first at 17 minutes.
    BUILD_TIME_LIMIT = 2700

    def cached(self):
        where = subprocess.run([self.script, "--where"], stdout=subprocess.PIPE, text=True,
                               check=True).stdout.strip()
        return Path(where).is_dir()

    def build_lacks(self):
        """Why the guest cannot be built here, where it is not built yet:
        none, or what keeps mmdebstrap's unshare mode from working."""
        return [] if self.cached() else self.namespace_lacks()

    def build(self, log):
        """Builds the guest where it is not built yet, with its output in log."""
        run_logged([self.script, "--build"], log, self.BUILD_TIME_LIMIT)

    @staticmethod
    def namespace_lacks():
        """What keeps mmdebstrap's unshare mode from working here, in words."""
        if os.geteuid() == 0:
            if succeeds(["unshare", "--mount", "--pid", "--uts", "--ipc", "--fork", "true"]):
                return []
            return ["root may not make mount namespaces here (a chroot whose root is no mount "
                    "point, or a container without CAP_SYS_ADMIN)"]
        user = pwd.getpwuid(os.geteuid()).pw_name
        lacks = [f"{user} has no subordinate ids in {ids} (usermod --add-sub{kind}s)"
                 for kind, ids in (("uid", "/etc/subuid"), ("gid", "/etc/subgid"))
                 if not has_subordinate_ids(ids, user)]
        if not succeeds(["unshare", "--user", "--map-root-user", "true"]):
            lacks.append("unprivileged user namespaces are not allowed here")
        return lacks


def has_subordinate_ids(path, user):
    try:
        lines = Path(path).read_text().splitlines()
    except OSError:
        return False
    return any(line.split(":")[0] in (user, str(os.geteuid())) for line in lines)


WINE64 = HostWine(WINE_LIBRARY / "wine64", "win64")
HOST_WINE32 = HostWine(WINE_LIBRARY / "wine", "win32")
