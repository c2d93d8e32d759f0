"""Cross-builds one Windows flavour of the programs with its tests, and runs
those tests there with CTest under Wine, through an emulator: windows_tests
(windows/windows_tests.cpp), the suite that CTest runs on a Windows host,
with its controls. Beside it, what only this side can check: the programs'
PE headers and imports, and the zip package.

    WINDOWS_FLAVOUR=FLAVOUR WINDOWS_BUILD_DIR=DIR WINDOWS_EMULATOR=EMULATOR \
        python3 test_windows_programs.py

FLAVOUR is i686, the shipped 32-bit programs, x86_64, or clang-cl, 64-bit
programs built as Visual C++ builds them. The cross-build goes to DIR, with
EMULATOR as its CMAKE_CROSSCOMPILING_EMULATOR: wine_emulator.py, or for the
32-bit programs on a machine that cannot run them, windows/wine32_guest.sh.
tests/CMakeLists.txt decides which, and that everything the flavour needs is
installed. What only a run can tell, whether the guest can be built here,
ends the test with status 77 (skipped) where it cannot, unless
WINDOWS_ROUTE_REQUIRED is set.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile
from dataclasses import dataclass
from pathlib import Path

import wine_routes

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ("hanreduce", "hanexpand")
# The Windows tests, as tests/windows/CMakeLists.txt names them.
SUITES = ("windows_programs",)
SKIPPED = 77  # SKIP_RETURN_CODE


@dataclass
class Flavour:
    pe_format: str  # as objdump names it
    dll_characteristics: frozenset  # at least these, as objdump names them
    unstripped: str  # a pattern of objdump's flags that only an unstripped program shows
    objdump: str  # the objdump that reads its programs


FLAVOURS = {
    "i686": Flavour("pei-i386", frozenset({"DYNAMIC_BASE", "NX_COMPAT"}), "HAS_SYMS|HAS_DEBUG",
                    "i686-w64-mingw32-objdump"),
    "x86_64": Flavour("pei-x86-64", frozenset({"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}),
                      "HAS_SYMS|HAS_DEBUG", "x86_64-w64-mingw32-objdump"),
    # lld-link writes neither symbols nor debug information without /debug,
    # and none of the COFF header's old "stripped" flags, whose absence
    # objdump shows as HAS_DEBUG.
    "clang-cl": Flavour("pei-x86-64", frozenset({"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}),
                        "HAS_SYMS", "x86_64-w64-mingw32-objdump"),
}


class WindowsPrograms(unittest.TestCase):
    flavour = FLAVOURS[os.environ["WINDOWS_FLAVOUR"]]
    build = Path(os.environ["WINDOWS_BUILD_DIR"])

    @classmethod
    def setUpClass(cls):
        for command in (["cmake", "--preset", f"windows-{os.environ['WINDOWS_FLAVOUR']}",
                         "-B", cls.build, "-DBUILD_TESTING=ON",
                         f"-DCMAKE_CROSSCOMPILING_EMULATOR={os.environ['WINDOWS_EMULATOR']}"],
                        ["cmake", "--build", cls.build]):
            subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        if in_guest():
            # Within a limit of its own: each run bounds only its boot.
            wine_routes.GuestWine().build(cls.build / "guest-build.log")
        # Side by side: under emulation each is a boot of the guest.
        cls.ctest = subprocess.run(["ctest", "--test-dir", cls.build, "--no-tests=error",
                                    "--output-on-failure", "--parallel", "2",
                                    "--tests-regex", f"^({'|'.join(SUITES)})$"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, check=False)

    def test_windows_tests_pass_and_fail_on_wrong_programs(self):
        self.assertEqual(self.ctest.returncode, 0, self.ctest.stdout)
        for test in SUITES:
            self.assertRegex(self.ctest.stdout, rf"Test +#\d+: {test} \.+ +Passed")
        # The cases that Windows cannot show, for the log of CI.
        log = (self.build / "Testing/Temporary/LastTest.log").read_text(errors="replace")
        for case in sorted(set(re.findall(r"^not run here: (.*?)\r?$", log, re.MULTILINE))):
            print(f"not run here: windows_{os.environ['WINDOWS_FLAVOUR']}: {case}", flush=True)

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


def in_guest():
    return Path(os.environ["WINDOWS_EMULATOR"]).resolve() == wine_routes.GuestWine.script


def main():
    if in_guest():
        lacks = wine_routes.GuestWine().build_lacks()
        if lacks:
            print(f"the guest cannot be built here: {'; '.join(lacks)}", flush=True)
            sys.exit(1 if os.environ.get("WINDOWS_ROUTE_REQUIRED") else SKIPPED)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
