"""Cross-builds the Windows programs with the windows-i686 presets and reads
their PE headers: 32-bit console programs that take LCMapStringW from kernel32
and need no DLL but the system's.

Exits with 77, which CTest reports as skipped, where mingw-w64 is missing.
"""

import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "windows-i686"
CROSS_COMPILER = "i686-w64-mingw32-g++"
OBJDUMP = "i686-w64-mingw32-objdump"
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


def objdump(option, program):
    return subprocess.run([OBJDUMP, option, str(program)], stdout=subprocess.PIPE, text=True,
                          check=True).stdout


class WindowsPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for command in (["cmake", "--preset", "windows-i686"],
                        ["cmake", "--build", "--preset", "windows-i686"]):
            subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    def test_are_32_bit_console_programs(self):
        for name in ("hanreduce", "hanexpand"):
            with self.subTest(name):
                program = BUILD / f"{name}.exe"
                self.assertIn("file format pei-i386", objdump("-f", program))
                headers = objdump("-p", program)
                self.assertRegex(headers, r"Magic\s+010b\s+\(PE32\)")
                self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_import_only_system_dlls_and_the_real_mapping(self):
        for name in ("hanreduce", "hanexpand"):
            with self.subTest(name):
                program = BUILD / f"{name}.exe"
                headers = objdump("-p", program)
                dlls = {dll.lower() for dll in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertLessEqual(dlls, SYSTEM_DLLS)
                kernel32 = re.search(r"DLL Name: KERNEL32\.dll\n(.*?)\n\n", headers,
                                     re.DOTALL | re.IGNORECASE).group(1)
                self.assertRegex(kernel32, r"\sLCMapStringW\n")
                self.assertNotIn("block_index", objdump("-t", program))


if __name__ == "__main__":
    if not shutil.which(CROSS_COMPILER) or not shutil.which(OBJDUMP):
        print(f"skipped the Windows checks: {CROSS_COMPILER} is not installed"
              " (Debian package g++-mingw-w64-i686)")
        sys.exit(77)
    unittest.main()
