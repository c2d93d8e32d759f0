"""Cross-builds one Windows flavour of the programs with its tests and runs
them under Wine: windows_tests (windows/windows_tests.cpp), the suite that
CTest runs on a Windows host, and beside it what only this side can check:
the programs' PE headers and imports, the zip package, and a full device as
standard output.

    WINDOWS_FLAVOUR=FLAVOUR WINDOWS_BUILD_DIR=DIR python3 -m unittest -v test_windows_programs

FLAVOUR is i686, the shipped 32-bit programs, x86_64, or clang-cl, 64-bit
programs built as Visual C++ builds them; wine_routes.py says which Wine runs
each on this machine. The cross-build goes to DIR. Under the host's Wines
CTest runs the suite there, through wine_emulator.py as
CMAKE_CROSSCOMPILING_EMULATOR, and the runs that only this side makes are a
batch (windows/run_batch.sh); in the emulated guest, which has no CMake, the
suite is one more case of that batch, so that the guest boots once.

Where something the flavour needs is missing, the tests are skipped; with CI
set in the environment, or a route forced with HANSCAN_WINE32, they fail
instead. notice(), for configure time, says which Wine runs each flavour and
all that is missing, at once.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import wine_routes
from required_tools import (debian_clang_cl_lacks, file_lacks, install_line, reasons,
                            skip_module_unless_met, tool_lacks)

ROOT = Path(__file__).resolve().parent.parent
EMULATOR = ROOT / "tests" / "wine_emulator.py"
PROGRAMS = ("hanreduce", "hanexpand")
SUITE = "windows_tests"


@dataclass
class Flavour:
    name: str  # its preset is windows-{name}
    what: str
    pe_format: str  # as objdump names it
    dll_characteristics: frozenset  # at least these, as objdump names them
    unstripped: str  # a pattern of objdump's flags that only an unstripped program shows
    objdump: str  # the objdump that reads its programs
    tools: dict  # {command: Debian package} that build it
    wine: Callable  # () -> (the Wine that runs it here, why that one)
    files: dict = field(default_factory=dict)  # {path: Debian package} that it builds with
    configured_lacks: Callable = list  # () -> what configuring did not find of its tools

    def lacks(self, wine):
        return (tool_lacks(self.tools) + file_lacks(self.files) + self.configured_lacks() +
                wine.lacks())

    @property
    def test(self):
        """Its CTest test, as tests/CMakeLists.txt names it."""
        return "windows_" + self.name.replace("-", "_")


def wine64():
    return wine_routes.WINE64, "it runs on every x86-64 machine"


FLAVOURS = {flavour.name: flavour for flavour in (
    Flavour("i686", "32-bit Windows programs", "pei-i386",
            frozenset({"DYNAMIC_BASE", "NX_COMPAT"}), "HAS_SYMS|HAS_DEBUG",
            "i686-w64-mingw32-objdump", {"i686-w64-mingw32-g++": "g++-mingw-w64-i686"},
            wine_routes.wine32),
    Flavour("x86_64", "64-bit Windows programs", "pei-x86-64",
            frozenset({"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}), "HAS_SYMS|HAS_DEBUG",
            "x86_64-w64-mingw32-objdump", {"x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64"},
            wine64),
    # lld-link writes neither symbols nor debug information without /debug,
    # and none of the COFF header's old "stripped" flags, whose absence
    # objdump shows as HAS_DEBUG.
    Flavour("clang-cl", "64-bit Windows programs built with clang-cl", "pei-x86-64",
            frozenset({"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}), "HAS_SYMS",
            "x86_64-w64-mingw32-objdump",
            {"lld-link": "lld", "llvm-lib": "llvm",
             "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64"},
            wine64,
            {"/usr/x86_64-w64-mingw32/lib/crt2.o": "mingw-w64-x86-64-dev"},
            debian_clang_cl_lacks),
)}


def cases(with_suite):
    """Name, mode and command line of each run in the batch: each program's
    listing, and its run into a full device; the suite too where no CTest runs it."""
    if with_suite:
        yield "suite", "file", f"{SUITE}.exe"
    for name in PROGRAMS:
        yield name, "file", f"{name}.exe"
        yield f"{name}-full", "full", f"{name}.exe"


class WindowsPrograms(unittest.TestCase):
    flavour = None
    wine = None
    build = None

    @classmethod
    def setUpClass(cls):
        for command in (["cmake", "--preset", f"windows-{cls.flavour.name}", "-B", cls.build,
                         "-DBUILD_TESTING=ON", f"-DCMAKE_CROSSCOMPILING_EMULATOR={EMULATOR}"],
                        ["cmake", "--build", cls.build]):
            subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        on_host = isinstance(cls.wine, wine_routes.HostWine)
        if on_host:
            ctest = subprocess.run(["ctest", "--test-dir", cls.build, "--no-tests=error",
                                    "--output-on-failure"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   check=False)
            cls.suite = ctest.returncode, ctest.stdout
        batch = cls.build / "wine-batch"
        shutil.rmtree(batch, ignore_errors=True)
        batch.mkdir()
        for program in (*PROGRAMS, SUITE, "scan_every_unit"):
            shutil.copy(cls.build / f"{program}.exe", batch)
        (batch / "cases").write_text("".join(" ".join(case) + "\n"
                                             for case in cases(with_suite=not on_host)))
        token = uuid.uuid4().hex
        (batch / "token").write_text(token)
        cls.wine.run(batch)
        cls.results = batch / "results"
        # Results of another run (a stale folder, a guest that ran something
        # else) would pass every check below.
        token_file = cls.results / "token"
        if not token_file.exists() or token_file.read_text() != token:
            raise AssertionError(f"{cls.results} does not hold the results of this batch")
        if not on_host:
            status, stdout, stderr = cls.result("suite")
            cls.suite = status, (stdout + stderr).decode(errors="replace")

    @classmethod
    def result(cls, case):
        """Exit status, standard output and standard error of a case."""
        status = int((cls.results / f"{case}.status").read_text())
        stdout = cls.results / f"{case}.stdout"
        stderr = (cls.results / f"{case}.stderr").read_bytes()
        return status, stdout.read_bytes() if stdout.exists() else None, stderr

    def test_windows_tests_pass(self):
        status, output = self.suite
        self.assertEqual(status, 0, output)

    def test_a_full_device_fails_the_write_with_one_line_on_stderr(self):
        for name in PROGRAMS:
            with self.subTest(name):
                status, listing, stderr = self.result(name)
                self.assertEqual((status, stderr), (0, b""))
                status, _, stderr = self.result(f"{name}-full")
                if not listing:
                    # Nothing to write, so no write to fail.
                    self.assertEqual((status, stderr), (0, b""))
                    continue
                self.assertEqual(status, 1)
                # Wine words the reason its own way: pin the form only.
                self.assertRegex(stderr, rb"\A%s: write error: [^\r\n]+\r\n\Z" % name.encode())

    def objdump(self, option, program):
        """objdump's view of a program of the build, by name, or of an .exe by path."""
        path = program if isinstance(program, Path) else self.build / f"{program}.exe"
        return subprocess.run([self.flavour.objdump, option, path], stdout=subprocess.PIPE,
                              text=True, check=True).stdout

    def test_are_console_programs_of_the_flavour(self):
        for name in PROGRAMS:
            with self.subTest(name):
                self.assertIn(f"file format {self.flavour.pe_format}", self.objdump("-f", name))
                headers = self.objdump("-p", name)
                self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_ask_for_address_randomisation_and_no_execute_data(self):
        for name in PROGRAMS:
            with self.subTest(name):
                listed = re.search(r"^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\S+\n)*)",
                                   self.objdump("-p", name), re.MULTILINE).group(1)
                self.assertLessEqual(self.flavour.dll_characteristics, set(listed.split()))

    def test_import_only_system_dlls_and_the_real_mapping(self):
        for name in PROGRAMS:
            with self.subTest(name):
                headers = self.objdump("-p", name)
                dlls = {dll.lower() for dll in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertLessEqual(dlls, {"kernel32.dll", "msvcrt.dll"})
                kernel32 = re.search(r"DLL Name: KERNEL32\.dll\n(.*?)\n\n", headers,
                                     re.DOTALL | re.IGNORECASE).group(1)
                self.assertRegex(kernel32, r"\sLCMapStringW\n")

    def test_zip_package_holds_the_stripped_programs_readme_and_licence(self):
        with tempfile.TemporaryDirectory() as packages:
            subprocess.run(["cpack", "--config", self.build / "CPackConfig.cmake", "-B", packages],
                           check=True, stdout=subprocess.DEVNULL)
            archives = list(Path(packages).glob("*.zip"))
            self.assertEqual(len(archives), 1, archives)
            folder = archives[0].stem
            self.assertRegex(folder, r"\Ahanscan-\d+\.\d+\.\d+-win(32|64)\Z")
            with zipfile.ZipFile(archives[0]) as archive:
                files = {name for name in archive.namelist() if not name.endswith("/")}
                archive.extractall(packages)
            self.assertEqual(files, {f"{folder}/{name}" for name in
                                     ("hanreduce.exe", "hanexpand.exe", "README.md", "LICENSE")})
            for name in PROGRAMS:
                with self.subTest(name):
                    program = Path(packages, folder, f"{name}.exe")
                    self.assertNotRegex(self.objdump("-f", program), self.flavour.unstripped)
                    self.assertNotIn("CodeView", self.objdump("-p", program))


def notice():
    """Which Wine runs each flavour here, what would skip its test, and the
    one command that installs the missing packages."""
    lines, all_lacks = [], []
    for flavour in FLAVOURS.values():
        test = flavour.test
        try:
            wine, why = flavour.wine()
        except ValueError as error:
            lines.append(f"{test} fails: {error}")
            continue
        lines.append(f"{test} runs the {flavour.what} under {wine.name} ({why})")
        lacks = flavour.lacks(wine)
        if lacks:
            lines.append(f"  and is skipped: {reasons(lacks)}")
        all_lacks += lacks
    install = install_line(all_lacks)
    if install:
        lines.append(f"To install what is missing, as root: {install}")
    return "\n".join(lines)


def wine_for(flavour):
    """The Wine that runs the flavour here. Where it cannot run, skips the
    tests, or fails them where CI is set or the route was asked for by name."""
    try:
        wine, why = flavour.wine()
    except ValueError as error:
        raise AssertionError(str(error)) from None
    print(f"the {flavour.what} run under {wine.name} ({why})", flush=True)
    skip_module_unless_met(f"the {flavour.what}", flavour.lacks(wine),
                           why.startswith("HANSCAN_WINE32="))
    return wine


def setUpModule():
    flavour = FLAVOURS[os.environ["WINDOWS_FLAVOUR"]]
    WindowsPrograms.flavour, WindowsPrograms.wine = flavour, wine_for(flavour)
    WindowsPrograms.build = Path(os.environ["WINDOWS_BUILD_DIR"])


if __name__ == "__main__":
    unittest.main()
