"""Cross-builds one Windows flavour of the programs and runs it under Wine.

    test_windows_programs.py FLAVOUR BUILD_DIR

FLAVOUR is i686, the shipped 32-bit programs, x86_64, or clang-cl, 64-bit
programs built as Visual C++ builds them; wine_routes.py says which Wine runs
each on this machine. The cross-build goes to BUILD_DIR with
the test-only programs of windows/: a probe of Wine's own LCMapStringW and the
scan against a fake mapping. Every run is one case of a single batch
(windows/run_batch.sh).

Wine's conversion tables are Wine's, not Windows', so the listings are checked
against the probe, never against fixed pairs or counts.

Exits with 77, which CTest reports as skipped, when something the flavour
needs is missing; with CI set in the environment, or a route forced with
HANSCAN_WINE32, that fails the test instead. notice(), for configure time,
says which Wine runs each flavour and all that is missing, at once.
"""

import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import wine_routes
from listings import assert_same_listing, listing_of
from required_tools import file_lacks, install_line, reasons, skip_or_fail, tool_lacks

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = {"hanreduce": 0x02000000, "hanexpand": 0x04000000}  # name: direction flag
WRITE_FAILURES = ("full", "closed-stdout", "gone-reader")
EVERY_UNIT = range(0x0020, 0xFFFF)
LINE = rb"0x[0-9A-F]{4}, 0x[0-9A-F]{4}\r\n"


@dataclass
class Flavour:
    name: str  # its preset is windows-{name}
    what: str
    pe_format: str  # as objdump names it
    pe_magic: str  # a pattern of objdump's Magic line
    dll_characteristics: frozenset  # at least these, as objdump names them
    unstripped: str  # a pattern of objdump's flags that only an unstripped program shows
    objdump: str  # the objdump that reads its programs
    tools: dict  # {command: Debian package} that build it
    wine: Callable  # () -> (the Wine that runs it here, why that one)
    files: dict = field(default_factory=dict)  # {path: Debian package} that it builds with

    def lacks(self, wine):
        return tool_lacks(self.tools) + file_lacks(self.files) + wine.lacks()

    @property
    def test(self):
        """Its CTest test, as tests/CMakeLists.txt names it."""
        return "windows_" + self.name.replace("-", "_")


def wine64():
    return wine_routes.WINE64, "it runs on every x86-64 machine"


FLAVOURS = {flavour.name: flavour for flavour in (
    Flavour("i686", "32-bit Windows programs", "pei-i386", r"010b\s+\(PE32\)",
            frozenset({"DYNAMIC_BASE", "NX_COMPAT"}), "HAS_SYMS|HAS_DEBUG",
            "i686-w64-mingw32-objdump", {"i686-w64-mingw32-g++": "g++-mingw-w64-i686"},
            wine_routes.wine32),
    Flavour("x86_64", "64-bit Windows programs", "pei-x86-64", r"020b\s+\(PE32\+\)",
            frozenset({"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}), "HAS_SYMS|HAS_DEBUG",
            "x86_64-w64-mingw32-objdump", {"x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64"},
            wine64),
    # lld-link writes neither symbols nor debug information without /debug,
    # and none of the COFF header's old "stripped" flags, whose absence
    # objdump shows as HAS_DEBUG.
    Flavour("clang-cl", "64-bit Windows programs built with clang-cl", "pei-x86-64",
            r"020b\s+\(PE32\+\)",
            frozenset({"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}), "HAS_SYMS",
            "x86_64-w64-mingw32-objdump",
            {"clang-cl-14": "clang-14", "lld-link": "lld", "llvm-lib-14": "llvm-14",
             "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64"},
            wine64,
            {"/usr/lib/llvm-14/include/c++/v1/cstdio": "libc++-14-dev",
             "/usr/x86_64-w64-mingw32/lib/crt2.o": "mingw-w64-x86-64-dev",
             "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgcc.a": "gcc-mingw-w64-x86-64-win32"}),
)}


def cases():
    """Name, mode and command line of each run in the batch."""
    for name in PROGRAMS:
        program = f"{name}.exe"
        yield name, "file", program
        yield f"{name}-arguments-closed-stdin", "closed-stdin", f"{program} --help -x /?"
        for mode in WRITE_FAILURES:
            yield f"{name}-{mode}", mode, program
    flags = " ".join(f"0x{flag:08X}" for flag in PROGRAMS.values())
    yield "probe", "file", f"lcmap_probe.exe {flags}"
    yield "every-unit", "file", "scan_every_unit.exe"
    yield "every-unit-full", "full", "scan_every_unit.exe"


class WindowsPrograms(unittest.TestCase):
    flavour = None
    wine = None
    build = None

    @classmethod
    def setUpClass(cls):
        for command in (["cmake", "--preset", f"windows-{cls.flavour.name}", "-B", cls.build,
                         "-DBUILD_TESTING=ON"],
                        ["cmake", "--build", cls.build]):
            subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        batch = cls.build / "wine-batch"
        shutil.rmtree(batch, ignore_errors=True)
        batch.mkdir()
        for program in PROGRAMS:
            shutil.copy(cls.build / f"{program}.exe", batch)
        for program in ("lcmap_probe", "scan_every_unit"):
            shutil.copy(cls.build / "tests" / "windows" / f"{program}.exe", batch)
        (batch / "cases").write_text("".join(" ".join(case) + "\n" for case in cases()))
        token = uuid.uuid4().hex
        (batch / "token").write_text(token)
        cls.wine.run(batch)
        cls.results = batch / "results"
        # Results of another run (a stale folder, a guest that ran something
        # else) would pass every check below.
        token_file = cls.results / "token"
        if not token_file.exists() or token_file.read_text() != token:
            raise AssertionError(f"{cls.results} does not hold the results of this batch")

    def result(self, case):
        """Exit status, standard output and standard error of a case."""
        status = int((self.results / f"{case}.status").read_text())
        stdout = self.results / f"{case}.stdout"
        stderr = (self.results / f"{case}.stderr").read_bytes()
        return status, stdout.read_bytes() if stdout.exists() else None, stderr

    def wine_listing(self, name):
        """The listing the program should print, from the probe of Wine's LCMapStringW."""
        status, probed, stderr = self.result("probe")
        self.assertEqual((status, stderr), (0, b""))
        pairs = ((int(source, 16), int(result, 16))
                 for flag, source, result in (line.split() for line in probed.splitlines())
                 if int(flag, 16) == PROGRAMS[name])
        return listing_of(pair for pair in pairs if pair[0] in EVERY_UNIT)

    def objdump(self, option, program):
        """objdump's view of a program of the build, by name, or of an .exe by path."""
        path = program if isinstance(program, Path) else self.build / f"{program}.exe"
        return subprocess.run([self.flavour.objdump, option, path], stdout=subprocess.PIPE,
                              text=True, check=True).stdout

    def test_list_wines_own_table_in_16_byte_lines(self):
        for name in PROGRAMS:
            with self.subTest(name):
                status, listing, stderr = self.result(name)
                self.assertEqual((status, stderr), (0, b""))
                self.assertRegex(listing, rb"\A(%s)*\Z" % LINE)
                assert_same_listing(self, listing, self.wine_listing(name))

    def test_arguments_and_a_closed_stdin_change_nothing(self):
        for name in PROGRAMS:
            with self.subTest(name):
                _, plain, _ = self.result(name)
                status, listing, stderr = self.result(f"{name}-arguments-closed-stdin")
                self.assertEqual((status, stderr), (0, b""))
                assert_same_listing(self, listing, plain)

    def test_write_failures_exit_1_with_one_line_on_stderr(self):
        for name in PROGRAMS:
            nothing_to_write = not self.wine_listing(name)
            for mode in WRITE_FAILURES:
                with self.subTest(name, stdout=mode):
                    status, _, stderr = self.result(f"{name}-{mode}")
                    if nothing_to_write:
                        # Nothing to write, so no write to fail.
                        self.assertEqual((status, stderr), (0, b""))
                        continue
                    self.assertEqual(status, 1)
                    # Wine words some reasons its own way: pin the form only.
                    self.assertRegex(stderr, rb"\A%s: write error: [^\r\n]+\r\n\Z" % name.encode())

    def test_scan_lists_every_unit_a_fake_mapping_changes(self):
        status, listing, stderr = self.result("every-unit")
        self.assertEqual((status, stderr), (0, b"mapping calls: 65503\r\n"))
        self.assertRegex(listing, rb"\A(%s)*\Z" % LINE)
        assert_same_listing(self, listing, listing_of((unit, unit ^ 0x8001) for unit in EVERY_UNIT))

    def test_scan_stops_at_the_first_failed_write(self):
        status, _, stderr = self.result("every-unit-full")
        self.assertEqual(status, 1)
        match = re.fullmatch(rb"hanreduce: write error: [^\r\n]+\r\nmapping calls: (\d+)\r\n", stderr)
        self.assertIsNotNone(match, stderr)
        self.assertLess(int(match.group(1)), 65503)

    def test_are_console_programs_of_the_flavour(self):
        for name in PROGRAMS:
            with self.subTest(name):
                self.assertIn(f"file format {self.flavour.pe_format}", self.objdump("-f", name))
                headers = self.objdump("-p", name)
                self.assertRegex(headers, rf"Magic\s+{self.flavour.pe_magic}")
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
                self.assertNotIn("block_index", self.objdump("-t", name))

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
    """The Wine that runs the flavour here. Exits where it cannot run: with 77
    (skipped), or with the reason (failed) where CI is set or the route was
    asked for by name."""
    try:
        wine, why = flavour.wine()
    except ValueError as error:
        sys.exit(str(error))
    print(f"the {flavour.what} run under {wine.name} ({why})", flush=True)
    skip_or_fail(f"the {flavour.what}", flavour.lacks(wine), why.startswith("HANSCAN_WINE32="))
    return wine


def main():
    flavour = FLAVOURS[sys.argv[1]]
    WindowsPrograms.flavour, WindowsPrograms.wine = flavour, wine_for(flavour)
    WindowsPrograms.build = Path(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
