"""Cross-builds one Windows flavour of the programs with its tests and runs
them under Wine: windows_tests (windows/windows_tests.cpp), the suite that
CTest runs on a Windows host, and suite_trial, which tries it on wrong
programs; and beside them what only this side can check: the programs' PE
headers and imports, and the zip package.

    WINDOWS_FLAVOUR=FLAVOUR WINDOWS_BUILD_DIR=DIR python3 -m unittest -v test_windows_programs

FLAVOUR is i686, the shipped 32-bit programs, x86_64, or clang-cl, 64-bit
programs built as Visual C++ builds them; wine_routes.py says which Wine runs
each on this machine. The cross-build goes to DIR. Under the host's Wines
CTest runs both there, through wine_emulator.py as
CMAKE_CROSSCOMPILING_EMULATOR; in the emulated guest, which has no CMake,
they are the two cases of a batch (windows/run_batch.sh), so that the guest
boots once.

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
# The Windows test programs, by their CTest test, and what they run.
SUITES = {"windows_programs": "windows_tests", "windows_suite_trial": "suite_trial"}
PROGRAMS_RUN = (*PROGRAMS, "scan_every_unit", "fake_program", *SUITES.values())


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
        if isinstance(cls.wine, wine_routes.HostWine):
            cls.suites = cls.run_under_ctest()
        else:
            cls.suites = cls.run_in_batch()

    @classmethod
    def run_under_ctest(cls):
        """Each suite's CTest test by name: its status, and what it printed."""
        suites = {}
        for test in SUITES:
            ctest = subprocess.run(["ctest", "--test-dir", cls.build, "--no-tests=error",
                                    "--output-on-failure", "--tests-regex", f"^{test}$"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, check=False)
            suites[test] = ctest.returncode, ctest.stdout
        return suites

    @classmethod
    def run_in_batch(cls):
        """Each suite's CTest test by name, run in one batch: its status, and
        what it printed."""
        batch = cls.build / "wine-batch"
        shutil.rmtree(batch, ignore_errors=True)
        batch.mkdir()
        for program in PROGRAMS_RUN:
            shutil.copy(cls.build / f"{program}.exe", batch)
        (batch / "cases").write_text("".join(f"{test} {program}.exe\n"
                                             for test, program in SUITES.items()))
        token = uuid.uuid4().hex
        (batch / "token").write_text(token)
        cls.wine.run(batch)
        results = batch / "results"
        # Results of another run (a stale folder, a guest that ran something
        # else) would pass every check below.
        token_file = results / "token"
        if not token_file.exists() or token_file.read_text() != token:
            raise AssertionError(f"{results} does not hold the results of this batch")
        return {test: (int((results / f"{test}.status").read_text()),
                       ((results / f"{test}.stdout").read_bytes() +
                        (results / f"{test}.stderr").read_bytes()).decode(errors="replace"))
                for test in SUITES}

    def test_windows_tests_pass_and_fail_on_wrong_programs(self):
        for test, (status, output) in self.suites.items():
            with self.subTest(test):
                self.assertEqual(status, 0, output)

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
