"""What the tests that need more than the compiler do when something is
missing: they skip, naming everything that is missing at once with the command
that installs it, or fail where CI is set in the environment. CTest reports
such a test as skipped by the words "skipped the checks of". Configuring says
beforehand what each would skip (configure_notice.py), since CTest hides a
skipped test's output.
"""

import os
import shutil
import unittest
from dataclasses import dataclass
from pathlib import Path

SBIN = ("/usr/sbin", "/sbin")  # not on an ordinary user's PATH


@dataclass(frozen=True)
class Lack:
    """Something a test needs and this machine does not have."""
    what: str
    package: str = ""  # the Debian packages that bring it, where that is all it takes


def tool_lacks(tools):
    """The tools of {command: Debian package} that are not installed."""
    path = os.pathsep.join([os.environ.get("PATH", os.defpath), *SBIN])
    return [Lack(f"{tool} is not installed", package) for tool, package in tools.items()
            if not shutil.which(tool, path=path)]


def file_lacks(files):
    """The files of {path: Debian package} that are not installed."""
    return [Lack(f"{path} is missing", package) for path, package in files.items()
            if not Path(path).exists()]


def debian_clang_cl_lacks():
    """What configuring did not find of the versioned tools that the clang-cl
    flavour builds with (cmake/debian-clang-cl.cmake passes what it found in
    DEBIAN_CLANG_CL and DEBIAN_MINGW_LIBGCC)."""
    lacks = []
    if not os.environ.get("DEBIAN_CLANG_CL"):
        lacks.append(Lack("no clang-cl with libc++'s headers of its LLVM is installed",
                          "clang-tools libc++-dev"))
    if not os.environ.get("DEBIAN_MINGW_LIBGCC"):
        lacks.append(Lack("mingw-w64's libgcc for Win32 threads is not installed",
                          "gcc-mingw-w64-x86-64-win32"))
    return lacks


def install_line(lacks):
    """The command that installs the packages the lacks name, or None."""
    packages = sorted({package for lack in lacks for package in lack.package.split()})
    if not packages:
        return None
    line = f"apt-get install --no-install-recommends {' '.join(packages)}"
    if any(package.endswith(":i386") for package in packages):
        line = f"dpkg --add-architecture i386 && apt-get update && {line}"
    return line


def reasons(lacks):
    return "; ".join(lack.what for lack in lacks)


def skipped_message(what, lacks):
    install = install_line(lacks)
    return (f"skipped the checks of {what}: {reasons(lacks)}" +
            (f"\nTo install what is missing, as root: {install}" if install else ""))


def must_fail(must_run):
    """Whether a test that lacks something fails rather than skip."""
    return bool(os.environ.get("CI")) or must_run


def skip_module_unless_met(what, lacks, must_run=False):
    """From setUpModule(): returns when nothing lacks; else fails where CI is
    set or must_run, and raises unittest.SkipTest elsewhere."""
    if not lacks:
        return
    if must_fail(must_run):
        raise AssertionError(f"{what} cannot be checked: {reasons(lacks)}")
    raise unittest.SkipTest(skipped_message(what, lacks))


def require(what, tools, other_lacks=()):
    """From setUpModule(): returns when every tool of {command: Debian package}
    is installed, and nothing of other_lacks lacks."""
    skip_module_unless_met(what, tool_lacks(tools) + list(other_lacks))


def missing_tools_notice(test, what, tools, other_lacks=()):
    """What configuring says of a test that lacks some of the tools of
    {command: Debian package}, or others, or nothing."""
    lacks = tool_lacks(tools) + list(other_lacks)
    if not lacks:
        return ""
    return (f"{test}: the checks of {what} will be skipped: {reasons(lacks)}\n"
            f"To install what is missing, as root: {install_line(lacks)}\n")
