"""What only Linux checks of a Windows flavour's cross-built files: the
programs' PE headers and imports, and the zip package.

    WINDOWS_FLAVOUR=FLAVOUR WINDOWS_PROGRAMS=FOLDER \
        python3 -m unittest test_windows_files.PortableExecutables (or .ZipPackage)

FLAVOUR is i686, the shipped 32-bit programs, x86_64, or clang-cl, 64-bit
programs built as Visual C++ builds them; FOLDER holds its programs, in the
build tree whose CPackConfig.cmake makes its zip.
"""

import os
import re
import subprocess
import tempfile
import unittest
import zipfile
from dataclasses import dataclass
from pathlib import Path

PROGRAMS = ("hanreduce", "hanexpand")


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
FLAVOUR = FLAVOURS[os.environ["WINDOWS_FLAVOUR"]]
FOLDER = Path(os.environ["WINDOWS_PROGRAMS"])


def objdump(option, program):
    return subprocess.run([FLAVOUR.objdump, option, program], stdout=subprocess.PIPE,
                          text=True, check=True).stdout


class PortableExecutables(unittest.TestCase):
    def test_are_console_programs_of_the_flavour(self):
        for name in PROGRAMS:
            with self.subTest(name):
                program = FOLDER / f"{name}.exe"
                self.assertIn(f"file format {FLAVOUR.pe_format}", objdump("-f", program))
                self.assertRegex(objdump("-p", program),
                                 r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_ask_for_address_randomisation_and_no_execute_data(self):
        for name in PROGRAMS:
            with self.subTest(name):
                listed = re.search(r"^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\S+\n)*)",
                                   objdump("-p", FOLDER / f"{name}.exe"), re.MULTILINE).group(1)
                self.assertLessEqual(FLAVOUR.dll_characteristics, set(listed.split()))

    def test_import_only_system_dlls_and_the_real_mapping(self):
        for name in PROGRAMS:
            with self.subTest(name):
                headers = objdump("-p", FOLDER / f"{name}.exe")
                dlls = {dll.lower() for dll in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertLessEqual(dlls, {"kernel32.dll", "msvcrt.dll"})
                kernel32 = re.search(r"DLL Name: KERNEL32\.dll\n(.*?)\n\n", headers,
                                     re.DOTALL | re.IGNORECASE).group(1)
                self.assertRegex(kernel32, r"\sLCMapStringW\n")


class ZipPackage(unittest.TestCase):
    def test_holds_the_stripped_programs_readme_and_licence(self):
        tree = next(folder for folder in (FOLDER, *FOLDER.parents)
                    if (folder / "CPackConfig.cmake").exists())
        with tempfile.TemporaryDirectory() as packages:
            subprocess.run(["cpack", "--config", tree / "CPackConfig.cmake", "-B", packages],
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
                    self.assertNotRegex(objdump("-f", program), FLAVOUR.unstripped)
                    self.assertNotIn("CodeView", objdump("-p", program))
