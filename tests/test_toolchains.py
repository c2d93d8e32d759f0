"""This source built as other toolchains and habits build it, each in a build
tree of its own: CMake's plain commands as the README writes them, Clang with
a linker that takes no -z option and without objcopy, and clang-cl for
Windows, configured only; the presets with a multi-config generator; and a
copy of it configured again by its build when a file that configuring reads
changes.

HANREDUCE names this build tree's hanreduce, whose listing the programs built
here must print, and DEBIAN_CLANG_CL the clang-cl that configuring found
(cmake/debian-clang-cl.cmake).
"""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import documented

ROOT = Path(__file__).resolve().parent.parent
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


def cmake(*arguments, cwd=None):
    """Runs cmake with the arguments, in cwd; its status and everything it said."""
    result = subprocess.run(["cmake", *map(str, arguments)], cwd=cwd, stdin=subprocess.DEVNULL,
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

    def test_the_readme_s_plain_commands_build_optimised_programs_without_the_tests(self):
        # As the README writes them, in a copy of the source, where they make
        # their build tree and run the program.
        source = self.folder / "source"
        shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns("build", ".git"))
        commands = documented.sh_block(ROOT / "README.md", "### On Linux", "cmake -B build")
        printed = documented.run(commands, cwd=source, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout
        cache = (source / "build/CMakeCache.txt").read_text()
        self.assertIn("\nCMAKE_BUILD_TYPE:STRING=Release\n", cache)
        self.assertNotIn("GTest_DIR", cache)
        self.assertEqual(listing(source / "build/hanreduce"), self.expected)
        self.assertTrue(printed.endswith(self.expected), "the commands did not end in the listing")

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


# clang-cl for Windows, as Visual Studio ships it, with no Windows SDK here:
# CMake is told not to link while it checks the compiler.
CLANG_CL_TOOLCHAIN = """\
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR {processor})
set(CMAKE_CXX_COMPILER {compiler})
set(CMAKE_CXX_COMPILER_TARGET {processor}-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
"""
# Options of GCC's style, which a Microsoft-style compiler or linker ignores or
# takes for another: -MD, for one, links the C runtime's DLLs.
GCC_STYLE = re.compile(r"-(W|f|g|O|static|z|l\w|MD)")


class ClangCl(unittest.TestCase):
    def test_gets_microsoft_style_options_and_none_of_gccs(self):
        flavours = (  # processor: what only its link line holds
            ("x86_64", ["/HIGHENTROPYVA"]),
            ("i686", []),
        )
        for processor, own_options in flavours:
            with self.subTest(processor), tempfile.TemporaryDirectory() as folder:
                build = Path(folder, "build")
                toolchain = Path(folder, "clang-cl.cmake")
                toolchain.write_text(CLANG_CL_TOOLCHAIN.format(processor=processor,
                                                               compiler=os.environ["DEBIAN_CLANG_CL"]))
                status, said = cmake("-S", ROOT, "-B", build, "--toolchain", toolchain,
                                     "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
                self.assertEqual(status, 0, said)
                compile_line = next(
                    shlex.split(entry["command"])
                    for entry in json.loads((build / "compile_commands.json").read_text())
                    if entry["file"].endswith("scan/scan.cpp"))
                link_line = shlex.split(
                    (build / "CMakeFiles/hanreduce.dir/link.txt").read_text())
                for option in ("/W4", "/utf-8", "/Brepro", "-MT",
                               f"/clang:-ffile-prefix-map={ROOT}/="):
                    self.assertIn(option, compile_line)
                for option in ("/Brepro", "/DYNAMICBASE", "/NXCOMPAT", "/VERSION:1.0",
                               *own_options):
                    self.assertIn(option, link_line)
                self.assertEqual("/HIGHENTROPYVA" in link_line, "/HIGHENTROPYVA" in own_options)
                self.assertEqual([option for option in compile_line + link_line
                                  if GCC_STYLE.match(option)], [])


def presets(kind):
    """The names of the presets of a kind (build, test) that this host offers."""
    status, listed = cmake(f"--list-presets={kind}", cwd=ROOT)
    if status:
        raise AssertionError(listed)
    return re.findall(r'(?m)^  "([^"]+)"', listed)


class Presets(unittest.TestCase):
    """The presets are code too: with a multi-config generator, each build
    preset builds the build type of its configure preset, and each test
    preset fails where it finds no test. They are tried in a copy of the
    source, where they make their build trees."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.source = Path(folder.name, "source")
        shutil.copytree(ROOT, cls.source, ignore=shutil.ignore_patterns("build", ".git"))
        listed = {preset["name"]: preset for preset in
                  json.loads((ROOT / "CMakePresets.json").read_text())["buildPresets"]}
        cls.build_presets = {name: listed[name]["configurePreset"] for name in presets("build")}
        configure_presets = sorted(set(cls.build_presets.values()))
        with concurrent.futures.ThreadPoolExecutor(2) as configuring:
            cls.configured = dict(zip(configure_presets,
                                      configuring.map(cls.configure, configure_presets)))

    @classmethod
    def configure(cls, preset):
        """Configures the preset with a multi-config generator; its build type."""
        status, said = cmake("--preset", preset, "-G", "Ninja Multi-Config", cwd=cls.source)
        if status:
            raise AssertionError(said)
        cache = (cls.source / "build" / preset / "CMakeCache.txt").read_text()
        return re.search(r"(?m)^CMAKE_BUILD_TYPE:\w+=(.*)$", cache).group(1)

    def test_each_build_preset_builds_its_configure_presets_build_type(self):
        for build_preset, configure_preset in self.build_presets.items():
            build_type = self.configured[configure_preset]
            with self.subTest(build_preset, build_type=build_type):
                # What ninja would run, not run.
                status, planned = cmake("--build", "--preset", build_preset, "--", "-n",
                                        cwd=self.source)
                self.assertEqual(status, 0, planned)
                self.assertIn(f"/hanreduce.dir/{build_type}/", planned)

    def test_each_test_preset_fails_where_it_finds_no_test(self):
        for test_preset in presets("test"):
            with self.subTest(test_preset):
                ctest = subprocess.run(["ctest", "--preset", test_preset,
                                        "--tests-regex", "^no such test$"],
                                       cwd=self.source, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, check=False)
                self.assertNotEqual(ctest.returncode, 0, ctest.stdout)


class ConfigureInputs(unittest.TestCase):
    """A build configures again when a file that configuring reads changes."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.source, cls.build = Path(folder.name, "source"), Path(folder.name, "build")
        shutil.copytree(ROOT, cls.source, ignore=shutil.ignore_patterns("build", ".git"))
        # Makefiles: their check of the build system configures again without building.
        status, said = cmake("-S", cls.source, "-B", cls.build, "-G", "Unix Makefiles")
        if status:
            raise AssertionError(said)

    def change(self, path):
        """The text of a file of the source, which is put back after the test,
        and the build configured again: no test sees what another changed."""
        text = (self.source / path).read_text()
        self.addCleanup(self.check_build_system)
        self.addCleanup((self.source / path).write_text, text)
        return text

    def check_build_system(self):
        return cmake("--build", self.build, "--target", "cmake_check_build_system")

    def test_a_changelog_trailer_without_a_known_month_stops_configuring(self):
        changelog = self.source / "debian/changelog"
        text = self.change("debian/changelog")
        trailer = re.search(r"(?m)^ -- .*$", text).group()
        for case, bad_trailer in {
            "a mistyped month": re.sub(r"(\d )[A-Z][a-z]{2}( \d{4} )", r"\1Dex\2", trailer),
            "no date": trailer[:trailer.index(">") + 1],
        }.items():
            with self.subTest(case):
                changelog.write_text(text.replace(trailer, bad_trailer))
                status, said = self.check_build_system()
                self.assertNotEqual(status, 0, said)
                # CMake wraps the message's lines.
                self.assertIn(" ".join(f'trailer line: "{bad_trailer}"'.split()),
                              " ".join(said.split()))

    def test_the_pages_take_opencc_s_version_from_its_file(self):
        self.change("third_party/opencc/VERSION")
        (self.source / "third_party/opencc/VERSION").write_text("9.8.7\n")
        status, said = self.check_build_system()
        self.assertEqual(status, 0, said)
        self.assertIn("\nof OpenCC 9.8.7: ", (self.build / "man/hanreduce.1").read_text())


if __name__ == "__main__":
    unittest.main()
