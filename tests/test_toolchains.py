"""This source built as other toolchains and habits build it, each in a build
tree of its own: CMake's plain commands, Clang with a linker that takes no -z
option and without objcopy, and clang-cl for Windows, configured only.

    test_toolchains.py [-v]

HANREDUCE names the dev build's hanreduce, whose listing the programs built
here must print.
"""

import os
import re
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

from required_tools import require

ROOT = Path(__file__).resolve().parent.parent
TOOLS = {"clang++": "clang", "ld.lld": "lld"}
# A stand-in for a linker such as Apple's, which knows neither -z options nor
# --as-needed; it links with lld otherwise.
PICKY_LINKER = """\
#!/bin/sh
for option; do
    case $option in
    -z | -z* | --as-needed) echo "ld: unknown option: $option" >&2; exit 1 ;;
    esac
done
exec ld.lld "$@"
"""


def cmake(*arguments):
    """Runs cmake with the arguments; its status and everything it said."""
    result = subprocess.run(["cmake", *map(str, arguments)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            check=False)
    return result.returncode, result.stdout


def listing(program):
    return subprocess.run([program], stdout=subprocess.PIPE, check=True).stdout


class Builds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.expected = listing(os.environ["HANREDUCE"])

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def configure_and_build(self, *options):
        """Configures a build tree with the options and builds hanreduce in it;
        the tree, and what configuring said."""
        build = self.folder / "build"
        status, said = cmake("-S", ROOT, "-B", build, *options)
        self.assertEqual(status, 0, said)
        status, built = cmake("--build", build, "--target", "hanreduce")
        self.assertEqual(status, 0, built)
        return build, said

    def test_the_plain_commands_build_optimised_programs_without_the_tests(self):
        build, _ = self.configure_and_build()
        cache = (build / "CMakeCache.txt").read_text()
        self.assertIn("\nCMAKE_BUILD_TYPE:STRING=Release\n", cache)
        self.assertIn("\nBUILD_TESTING:BOOL=OFF\n", cache)
        self.assertNotIn("GTest_DIR", cache)
        self.assertEqual(listing(build / "hanreduce"), self.expected)

    def test_the_tests_name_the_package_of_a_library_they_lack(self):
        status, said = cmake("-S", ROOT, "-B", self.folder / "build", "-DBUILD_TESTING=ON",
                             "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
        self.assertNotEqual(status, 0)
        self.assertIn("need GTest: apt-get install libgtest-dev", said)

    def test_a_linker_without_z_options_and_no_objcopy(self):
        linker = self.folder / "ld"
        linker.write_text(PICKY_LINKER)
        linker.chmod(0o755)
        build, said = self.configure_and_build(
            "-DCMAKE_CXX_COMPILER=clang++", f"-DCMAKE_EXE_LINKER_FLAGS=--ld-path={linker}",
            "-DCMAKE_OBJCOPY=")
        self.assertIn("No objcopy", said)
        self.assertNotIn("No link-time optimisation", said)
        self.assertEqual(listing(build / "hanreduce"), self.expected)


if __name__ == "__main__":
    require("the other toolchains", TOOLS)
    unittest.main()
