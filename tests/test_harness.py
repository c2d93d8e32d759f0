"""The harness of the tests, checked without Wine, a guest or a 32-bit
kernel: the tiers of the test presets, and a limit for every test of this
build tree (BUILD_DIR); which tests configuring leaves out for what a machine
lacks (test_needs.cmake), and why, as CI lists it with what a run rightly
left out (.ci/not_run_here.py); that this build tree has the Windows tests
where they apply, left out only for such a lack (TESTS_LEFT_OUT), each with
the windows label, the build fixture of the flavour whose tree it reads, and,
where it runs the host's Wine, the settings of windows/wine.env in its
environment and the prefix of its Wine fixture; the choice
of the 32-bit route (windows/wine32_route.cmake) from the 32-bit check's
answer, and a route forced with HANSCAN_WINE32, which must run, and stops
configuring where it lacks something; the 32-bit check where its tools fail;
what keeps the guest from being built (windows/guest_lacks.py); under
stand-ins for qemu and mmdebstrap, that windows/wine32_guest.sh gives the
program's output and exit status, leaves nothing behind when stopped by a
signal or ended at a limit, and that its next build removes what a killed one
left; the Debian archive that the guest comes from (debian_archive.sh); and
which block of a document documented.py takes.
Where every test must run (HANSCAN_REQUIRE_EVERY_TEST), a test that this
machine lacks the means for fails instead of being skipped.

Also, that a command run with sessions.py leaves nothing running, whether it
returns or is ended at its limit.

    test_harness.py [-v]
"""

import contextlib
import functools
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import sessions
from windows import guest_lacks

TESTS = Path(__file__).resolve().parent
WINDOWS = TESTS / "windows"
ROOT = TESTS.parent
HOST_WINE = "/usr/lib/wine/"  # Debian's Wine, its loaders and its server


def needs(condition, lack):
    """unittest.skipUnless for what a machine may lack, said by lack; where
    every test must run (HANSCAN_REQUIRE_EVERY_TEST), the test fails there
    instead."""
    if condition or not os.environ.get("HANSCAN_REQUIRE_EVERY_TEST"):
        return unittest.skipUnless(condition, lack)

    def failing_instead(test):
        @functools.wraps(test)
        def fails(self):
            self.fail(f"every test must run, but {lack}")
        return fails
    return failing_instead


def configure(source, build, *options, environment=None):
    """Configures the project in source into build: the completed process,
    its output on stdout."""
    return subprocess.run(["cmake", "-S", source, "-B", build, *options],
                          env={**os.environ, **(environment or {})}, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=600, check=False)


def ctest_tests(build, preset=None):
    """The tests of a build tree, by name, each with its properties by name,
    its command as COMMAND and the files of the CMake code that added it as
    DEFINED_IN; with a test preset, those that it selects. They are listed
    from a copy of the tree's test files, where the presets find it: they
    name build/dev in the source, and with a preset even a listing writes
    over the JUnit record of that tree's last run."""
    with tempfile.TemporaryDirectory() as copy:
        shutil.copyfile(ROOT / "CMakePresets.json", Path(copy, "CMakePresets.json"))
        tree = Path(copy, "build/dev")  # as the test presets' configure preset names it
        for testfile in Path(build).glob("**/CTestTestfile.cmake"):
            copied = tree / testfile.relative_to(build)
            copied.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(testfile, copied)
        selection = ["--preset", preset] if preset else ["--test-dir", tree]
        listing = subprocess.run(["ctest", *selection, "--show-only=json-v1"], cwd=copy,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
    listed = json.loads(listing)
    graph = listed["backtraceGraph"]

    def files(node):  # of the commands that added the test, the innermost first
        while node is not None:
            yield graph["files"][graph["nodes"][node]["file"]]
            node = graph["nodes"][node].get("parent")

    return {test["name"]: {"COMMAND": test.get("command", []),
                           "DEFINED_IN": set(files(test.get("backtrace"))),
                           **{prop["name"]: prop["value"] for prop in test.get("properties", [])}}
            for test in listed["tests"]}


def choose_route(forced, kernel_refuses, host_ready, guest_ready):
    """What windows/wine32_route.cmake chooses for these facts: the route and
    why, in words."""
    ready = " ".join("ON" if ready else "OFF" for ready in (host_ready, guest_ready))
    with tempfile.NamedTemporaryFile("w", suffix=".cmake") as script:
        script.write(f'include("{WINDOWS}/wine32_route.cmake")\n'
                     f'choose_wine32_route("{forced}" "{kernel_refuses}" {ready} route why)\n'
                     'message("${route}|${why}")\n')
        script.flush()
        said = subprocess.run(["cmake", "-P", script.name], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, check=True).stdout
    return tuple(said.strip().split("|"))


class Routes(unittest.TestCase):
    def test_each_machine_gets_its_route_for_the_32_bit_programs(self):
        install_wine32 = ("dpkg --add-architecture i386 && apt-get update && "
                          "apt-get install wine32:i386")
        refuses = "this machine's kernel refuses 32-bit x86 programs (Exec format error)"
        cases = (  # forced, why the kernel refuses 32-bit code, host ready, guest ready: route, why
            ("", "", True, False, "host", "this machine runs 32-bit x86 code"),
            ("", "", True, True, "host", "this machine runs 32-bit x86 code"),
            ("", "", False, False, "host", "this machine runs 32-bit x86 code"),
            ("", "", False, True, "guest", "32-bit Wine is not installed here"),
            ("", "", False, True, "guest", install_wine32),
            ("", refuses, False, True, "guest", refuses),
            ("", refuses, True, False, "guest", refuses),
            ("guest", "", True, True, "guest", "HANSCAN_WINE32=guest"),
            ("host", refuses, True, True, "host", "HANSCAN_WINE32=host"),
            ("hots", "", True, True, "", 'HANSCAN_WINE32 is "hots", not host or guest'),
        )
        for forced, kernel, host, guest, route, why in cases:
            with self.subTest(forced=forced, kernel=kernel, host=host, guest=guest):
                chosen, said = choose_route(forced, kernel, host, guest)
                self.assertEqual(chosen, route)
                self.assertIn(why, said)
    def test_the_guest_names_what_keeps_namespaces_from_working(self):
        subuid, subgid = "/etc/subuid", "/etc/subgid"
        cases = (  # uid, lines of the id files, namespaces allowed: patterns of the reasons
            (0, {}, True, []),
            (0, {}, False, [r"root may not make mount namespaces"]),
            (1000, {subuid: "alice:100000:65536", subgid: "1000:100000:65536"}, True, []),
            (1000, {subuid: "bob:100000:65536", subgid: "alice:100000:65536"}, True,
             [r"alice has no subordinate ids in /etc/subuid \(as root: usermod --add-subuids "
              r"FIRST-LAST alice\)"]),
            (1000, {subuid: "alice:100000:65536"}, False,
             [r"alice has no subordinate ids in /etc/subgid \(as root: usermod --add-subgids "
              r"FIRST-LAST alice\)",
              r"user namespaces are not allowed here \(the kernel refuses them in a chroot"]),
        )

        def read_text(path):
            if str(path) not in files:
                raise FileNotFoundError(path)
            return files[str(path)] + "\n"

        for uid, files, allowed, reasons in cases:
            with self.subTest(uid=uid, files=files, namespaces_allowed=allowed), \
                    mock.patch.object(os, "geteuid", return_value=uid), \
                    mock.patch.object(guest_lacks.pwd, "getpwuid",
                                      return_value=mock.Mock(pw_name="alice")), \
                    mock.patch.object(Path, "read_text", autospec=True, side_effect=read_text), \
                    mock.patch.object(guest_lacks, "succeeds", return_value=allowed):
                lacks = guest_lacks.namespace_lacks()
                self.assertEqual(len(lacks), len(reasons), lacks)
                for lack, reason in zip(lacks, reasons):
                    self.assertRegex(lack, reason)


# A project that asks the 32-bit check, which assembles its program with the
# as and ld on the PATH, and chooses a route as configuring does.
KERNEL_CHECK_PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(kernel_check NONE)
include("{windows}/wine32_route.cmake")
check_kernel_runs_32_bit("${{CMAKE_BINARY_DIR}}/check" refuses)
choose_wine32_route("" "${{refuses}}" ON ON route why)
message(STATUS "route: ${{route}}: ${{why}}")
"""


class KernelCheck(unittest.TestCase):
    @unittest.skipUnless(platform.machine() == "x86_64", "a check that only x86-64 machines need")
    def test_takes_the_host_where_the_kernel_runs_32_bit_code_and_else_says_why(self):
        cases = (  # stand-ins for as or ld, by name: the route, said
            ({}, "host|guest", r"this machine runs 32-bit x86 code|\(Exec format error\)"),
            ({"as": "echo 'as: no --32 here' >&2; exit 1"}, "guest",
             r"as --32 -o exit.o exit.s failed \(1\): as: no --32 here"),
            ({"ld": ': >"$4"'}, "guest", r"only exits ended so: 126: .*Permission denied"),  # no x
            ({"ld": 'printf "#!/bin/sh\\nexit 3\\n" >"$4"; chmod +x "$4"'}, "guest",
             r"only exits ended so: 3\n"),
            # A program in no format that the kernel knows, as a 32-bit one is where it refuses
            ({"ld": 'printf "\\177ELF\\0\\0" >"$4"; chmod +x "$4"'}, "guest",
             r"this machine's kernel refuses 32-bit x86 programs \(Exec format error\)"),
        )
        for stand_ins, route, said in cases:
            with self.subTest(stand_ins):
                folder, tools = folder_with_tools(
                    self, {name: f"#!/bin/sh\n{script}\n" for name, script in stand_ins.items()})
                (folder / "source").mkdir()
                (folder / "source/CMakeLists.txt").write_text(
                    KERNEL_CHECK_PROJECT.format(windows=WINDOWS))
                result = configure(folder / "source", folder / "build",
                                   environment={"PATH": f"{tools}:{os.environ['PATH']}"})
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stdout, rf"route: ({route}): ")
                self.assertRegex(result.stdout, said)


# Tests that need a stand-in tool, present on the PATH, or a tool or file
# that is nowhere; d lacks what nothing names a package for, and with ONLY_D
# is the only one that lacks anything; f runs, and says what it left out
# after a long line, as the Windows suite does (in CR LF lines) and as
# unittest does.
TEST_NEEDS_PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(test_needs NONE)
enable_testing()
include("{tests}/test_needs.cmake")
foreach(test IN ITEMS a b c d e)
    add_test(NAME ${{test}} COMMAND true)
endforeach()
if(NOT ONLY_D)
    tests_need(TESTS a b PROGRAMS hanscan-stand-in-tool stand-in-tools)
    tests_need(TESTS b PROGRAMS hanscan-absent-tool absent-tools)
    tests_need(TESTS c FILES "{present}" present-files)
    tests_need(TESTS c e FILES "{absent}" absent-files:i386)
endif()
tests_lack(TESTS d WHAT "nothing here runs d: run it elsewhere")
add_test(NAME f COMMAND printf "a long line%01000d\\r\\nnot run here: a case: why\\r\\n%s\\n" 0
    "test_g (test_f.F.test_g) ... skipped 'g lacks a stand-in'")
report_tests_left_out(left_out "${{REQUIRED}}")
message(STATUS "left out: ${{left_out}}")
"""


def folder_with_tools(test, scripts):
    """A temporary folder for the test, and its folder tools, which holds the
    scripts given as {name: text}, executable."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    tools = Path(folder.name, "tools")
    tools.mkdir()
    for name, text in scripts.items():
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    return Path(folder.name), tools


class TestNeeds(unittest.TestCase):
    def setUp(self):
        self.folder, tools = folder_with_tools(self, {"hanscan-stand-in-tool": "#!/bin/sh\n"})
        (self.folder / "source").mkdir()
        (self.folder / "source/CMakeLists.txt").write_text(TEST_NEEDS_PROJECT.format(
            tests=TESTS, present=tools / "hanscan-stand-in-tool", absent=self.folder / "absent"))
        self.path = {"PATH": f"{tools}:{os.environ['PATH']}"}

    def test_tests_are_left_out_for_what_is_missing_and_for_nothing_else(self):
        result = configure(self.folder / "source", self.folder / "build", environment=self.path)
        self.assertEqual(result.returncode, 0, result.stdout)
        disabled = {name for name, properties in ctest_tests(self.folder / "build").items()
                    if properties.get("DISABLED")}
        self.assertEqual(disabled, {"b", "c", "d", "e"})
        self.assertIn("-- left out: b;c;e;d\n", result.stdout)
        said = " ".join(result.stdout.split())
        for lack in ("b: hanscan-absent-tool is not installed",
                     f"c, e: {self.folder / 'absent'} is missing",
                     "d: nothing here runs d: run it elsewhere",
                     "as root: dpkg --add-architecture i386 && apt-get update && apt-get "
                     "install --no-install-recommends absent-files:i386 absent-tools"):
            self.assertIn(lack, said)
        self.assertNotIn("stand-in-tools", said)
        self.assertNotIn("present-files", said)

    def test_the_listing_of_a_run_names_what_it_did_not_run_and_why(self):
        build = self.folder / "build"
        configured = configure(self.folder / "source", build, environment=self.path)
        self.assertEqual(configured.returncode, 0, configured.stdout)
        # As CI runs ctest where no test preset applies.
        subprocess.run(["ctest", "--test-dir", build, "--output-junit", "Testing/junit.xml",
                        "--test-output-size-passed", "1048576"], stdout=subprocess.DEVNULL,
                       timeout=60, check=True)

        def listing():
            return subprocess.run([ROOT / ".ci/not_run_here.py", build], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
        listed = listing()
        self.assertEqual(listed.returncode, 0, listed.stdout)
        left_out = "left out when configuring"
        self.assertEqual(sorted(listed.stdout.splitlines()), sorted(
            f"{build}: {line}" for line in (
                f"b: {left_out}: hanscan-absent-tool is not installed",
                f"c: {left_out}: {self.folder / 'absent'} is missing",
                f"d: {left_out}: nothing here runs d: run it elsewhere",
                f"e: {left_out}: {self.folder / 'absent'} is missing",
                "f: not run here: a case: why",
                "f: test_g (test_f.F.test_g) ... skipped 'g lacks a stand-in'")))
        (build / "tests_left_out.txt").write_text("")
        listed = listing()
        self.assertNotEqual(listed.returncode, 0)
        self.assertIn(f"{build} holds no reason why b was left out", listed.stdout)

    def test_what_is_no_package_gets_no_install_command(self):
        result = configure(self.folder / "source", self.folder / "build", "-DONLY_D=ON",
                           environment=self.path)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("d: nothing here runs d: run it elsewhere", result.stdout)
        self.assertNotIn("install", result.stdout)

    def test_where_every_test_must_run_configuring_stops_and_names_what_is_missing(self):
        result = configure(self.folder / "source", self.folder / "build",
                           "-DREQUIRED=HANSCAN_REQUIRE_EVERY_TEST", environment=self.path)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        said = " ".join(result.stdout.split())
        self.assertIn("Every test must run (HANSCAN_REQUIRE_EVERY_TEST)", said)
        self.assertIn("b: hanscan-absent-tool is not installed", said)


class EveryTestRequired(unittest.TestCase):
    def test_a_lack_skips_a_test_unless_every_test_must_run_where_it_fails_it(self):
        for required, verdict in (("", "skipped"), ("1", "failed")):
            with self.subTest(required=required), \
                    mock.patch.dict(os.environ, {"HANSCAN_REQUIRE_EVERY_TEST": required}):
                class Lacking(unittest.TestCase):
                    @needs(False, "no stand-in here")
                    def test_lacking(self):
                        pass
                result = unittest.TestResult()
                unittest.defaultTestLoader.loadTestsFromTestCase(Lacking).run(result)
                self.assertEqual((len(result.skipped), len(result.failures)),
                                 (1, 0) if verdict == "skipped" else (0, 1))
                self.assertIn("no stand-in here", str(result.skipped + result.failures))


# What a command leaves running, each noting its pid in the file named by $0:
# a process that holds the command's standard output, one in a process group
# of its own, as release/make_release.sh starts its makers (set -m), and one
# whose parent has ended. They end by themselves should a test fail.
LEAVES_PROCESSES = """
sleep 120 & echo $! >>"$0"
set -m; sleep 120 >/dev/null & echo $! >>"$0"; set +m
(sleep 120 >/dev/null & echo $! >>"$0")
echo started
"""


class Sessions(unittest.TestCase):
    """sessions.py, with which the release's test and the guest's tests run
    their commands: nothing that a command started is left running."""

    def run_leaving_processes(self, then, seconds):
        """run_in_session's answer for a command that leaves processes and
        then runs then, and the pids of those processes."""
        with tempfile.TemporaryDirectory() as folder:
            pids = Path(folder, "pids")
            try:
                answer = sessions.run_in_session(["bash", "-c", LEAVES_PROCESSES + then, pids],
                                                 seconds, stdin=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL)
            except sessions.TimedOut as timed_out:
                answer = timed_out
            return answer, [int(pid) for pid in pids.read_text().split()]

    def test_a_run_that_returns_leaves_nothing_running(self):
        answer, left = self.run_leaving_processes("exit 3", 60)
        self.assertEqual(answer, (3, "started\n"))  # though a process left holds the output
        self.assertEqual(len(left), 3)
        self.assertEqual([pid for pid in left if sessions.alive(pid)], [])

    def test_a_run_ended_at_its_limit_leaves_nothing_running(self):
        answer, left = self.run_leaving_processes("exec sleep 120", 3)
        self.assertIsInstance(answer, sessions.TimedOut)
        self.assertEqual(len(left), 3)  # all started within the limit
        self.assertEqual([pid for pid in left if sessions.alive(pid)], [])


@functools.cache
def this_build_tree():
    """The tests of this build tree (BUILD_DIR), as ctest_tests lists them."""
    return ctest_tests(os.environ["BUILD_DIR"])


class TestsOfThisBuildTree(unittest.TestCase):
    def setUp(self):
        self.tests = this_build_tree()

    def test_every_test_has_a_limit_of_its_own_within_the_hour(self):
        # Without one, ctest allows 10,000,000 s: a hang would hold the run.
        for name, properties in self.tests.items():
            with self.subTest(name):
                self.assertLessEqual(float(properties.get("TIMEOUT", "inf")), 3600)

    def test_full_selects_every_test_and_dev_all_but_the_release_and_toolchains(self):
        slow = {name for name, properties in self.tests.items()
                if {"release", "toolchains"} & set(properties.get("LABELS", []))}
        self.assertTrue(slow)
        for preset, expected in (("full", set(self.tests)), ("dev", set(self.tests) - slow)):
            with self.subTest(preset):
                self.assertEqual(set(ctest_tests(os.environ["BUILD_DIR"], preset)), expected)


@unittest.skipUnless(platform.system() == "Linux" and platform.machine() == "x86_64",
                     "Debian's Wine runs the Windows tests on x86-64 Linux machines alone")
class WindowsTestsOfThisBuildTree(unittest.TestCase):
    def setUp(self):
        self.tests = this_build_tree()

    def test_each_flavour_has_its_tests_left_out_only_for_what_is_missing(self):
        tests = self.tests
        left_out = set(filter(None, os.environ["TESTS_LEFT_OUT"].split(",")))
        for flavour in ("i686", "x86_64", "clang_cl"):
            for check in ("build", "programs", "verdict", "pe", "zip"):
                self.assertIn(f"windows_{check}_{flavour}", tests)
        for name, properties in tests.items():
            if "windows" in properties.get("LABELS", []):
                with self.subTest(name):
                    self.assertEqual(bool(properties.get("DISABLED")), name in left_out)

    def test_each_suite_has_its_verdict_checked_as_it_runs(self):
        # A suite whose failure is lost on its way out passes its own test: the
        # test beside it, run the same way with a wrong program, must fail.
        for flavour in ("i686", "x86_64", "clang_cl"):
            with self.subTest(flavour):
                suite = self.tests[f"windows_programs_{flavour}"]
                verdict = self.tests[f"windows_verdict_{flavour}"]
                command = suite["COMMAND"]
                runner = next(command[:at + 1] for at, word in enumerate(command)
                              if word.endswith("/windows_tests.exe"))
                self.assertEqual(verdict["COMMAND"][:len(runner)], runner)
                self.assertTrue(verdict.get("WILL_FAIL"))
                self.assertFalse(suite.get("WILL_FAIL"))
                for name in ("FIXTURES_REQUIRED", "WORKING_DIRECTORY", "ENVIRONMENT",
                             "ENVIRONMENT_MODIFICATION", "LABELS"):
                    self.assertEqual(verdict.get(name), suite.get(name), name)

    def test_each_flavour_is_built_with_warnings_as_errors_where_this_tree_is(self):
        # As CI's trees are: else a warning there shows only in a passing fixture's output.
        cached = re.search(r"^CMAKE_COMPILE_WARNING_AS_ERROR(?::\w+)?=(.*)$",
                           Path(os.environ["BUILD_DIR"], "CMakeCache.txt").read_text(), re.M)
        setting = f"-DCMAKE_COMPILE_WARNING_AS_ERROR={cached.group(1) if cached else ''}"
        for flavour in ("i686", "x86_64", "clang_cl"):
            with self.subTest(flavour):
                self.assertIn(setting, self.tests[f"windows_build_{flavour}"]["COMMAND"])

    def test_every_wine_prefix_has_its_server_ended_after_the_tests_that_use_it(self):
        tests = self.tests
        ended = {fixture for properties in tests.values()
                 for fixture in properties.get("FIXTURES_CLEANUP", [])}
        prefixes = [name for name in tests if name.startswith("wine_prefix_")]
        self.assertTrue(prefixes)
        for name in prefixes:
            with self.subTest(name):
                self.assertTrue(tests[name]["FIXTURES_SETUP"])
                self.assertLessEqual(set(tests[name]["FIXTURES_SETUP"]), ended)

    def wine_tests(self):
        """The tests that run the host's Wine, with the settings that their
        environment properties give it, by name."""
        found = {}
        for name, properties in self.tests.items():
            if any(word.startswith(HOST_WINE) for word in properties["COMMAND"]):
                settings = {}
                for modification in properties.get("ENVIRONMENT_MODIFICATION", []):
                    variable, _, operation = modification.partition("=")
                    settings[variable] = tuple(operation.split(":", 1))
                found[name] = settings
        self.assertTrue(found)
        return found

    def test_wine_gets_the_settings_of_wine_env_from_each_test_s_environment(self):
        # The runs without Wine's services; the fixtures that make and end a
        # prefix with them.
        wine_env = dict(re.findall(r"^([A-Z_]+)=(.*)$", (WINDOWS / "wine.env").read_text(), re.M))
        services_off = wine_env.pop("SERVICES_OFF")
        for name, settings in self.wine_tests().items():
            properties = self.tests[name]
            fixture = bool(properties.get("FIXTURES_SETUP") or properties.get("FIXTURES_CLEANUP"))
            expected = {variable: ("set", value) for variable, value in wine_env.items()}
            if not fixture:
                overrides = expected["WINEDLLOVERRIDES"][1]
                expected["WINEDLLOVERRIDES"] = ("set", f"{overrides};{services_off}")
            expected["DISPLAY"] = ("unset", "")
            with self.subTest(name):
                self.assertEqual({variable: settings.get(variable) for variable in expected},
                                 expected)
                self.assertFalse([word for word in properties["COMMAND"]
                                  if re.match(r"[A-Z_]+=", word) or word == "/usr/bin/env"])
                if not fixture:
                    self.assertTrue(properties["COMMAND"][0].startswith(HOST_WINE))

    def test_each_wine_test_runs_in_the_prefix_of_its_wine_fixture_in_this_tree(self):
        settings = self.wine_tests()
        prefix_of = {fixture: settings[name]["WINEPREFIX"]
                     for name in settings if "WINEPREFIX" in settings[name]
                     for fixture in self.tests[name].get("FIXTURES_SETUP", [])}
        self.assertTrue(prefix_of)
        for name in settings:
            properties = self.tests[name]
            fixtures = {fixture for kind in ("REQUIRED", "SETUP", "CLEANUP")
                        for fixture in properties.get(f"FIXTURES_{kind}", [])}
            with self.subTest(name):
                wine_fixtures = fixtures & set(prefix_of)
                self.assertEqual(len(wine_fixtures), 1, wine_fixtures)
                [fixture] = wine_fixtures
                self.assertEqual(settings[name].get("WINEPREFIX"), prefix_of[fixture])
                operation, prefix = prefix_of[fixture]
                self.assertEqual(operation, "set")
                self.assertTrue(Path(prefix).is_relative_to(os.environ["BUILD_DIR"]))

    def test_every_test_that_reads_a_flavour_s_tree_requires_its_build(self):
        builds = {}  # each flavour's tree: the fixture that builds it
        for properties in self.tests.values():
            command = properties["COMMAND"]
            if "--build-and-test" in command:
                builds[command[command.index("--build-and-test") + 2]] = \
                    properties["FIXTURES_SETUP"]
        self.assertEqual(len(builds), 3)
        for name, properties in self.tests.items():
            words = [*properties["COMMAND"], *properties.get("ENVIRONMENT", []),
                     *properties.get("ENVIRONMENT_MODIFICATION", []),
                     properties.get("WORKING_DIRECTORY", "")]
            for tree, fixtures in builds.items():
                in_tree = re.compile(rf"(^|[=:]){re.escape(tree)}(/|$)")
                if set(fixtures).isdisjoint(properties.get("FIXTURES_SETUP", [])) \
                        and any(in_tree.search(word) for word in words):
                    with self.subTest(name, tree=tree):
                        self.assertLessEqual(set(fixtures),
                                             set(properties.get("FIXTURES_REQUIRED", [])))

    def test_every_test_of_wine_tests_cmake_bears_the_windows_label(self):
        defined_there = [name for name, properties in self.tests.items()
                         if str(WINDOWS / "wine_tests.cmake") in properties["DEFINED_IN"]]
        self.assertTrue(defined_there)
        for name in defined_there:
            with self.subTest(name):
                self.assertIn("windows", self.tests[name].get("LABELS", []))

    def test_a_forced_32_bit_route_is_taken_and_must_run(self):
        # The route that configuring did not choose here, forced: it is taken,
        # or configuring stops on what it lacks.
        routes = {"host": "/usr/lib/wine/wine", "guest": str(WINDOWS / "wine32_guest.sh")}
        command = self.tests["windows_programs_i686"]["COMMAND"]
        [chosen] = [route for route, emulator in routes.items() if emulator in command]
        other = "host" if chosen == "guest" else "guest"
        with tempfile.TemporaryDirectory() as build:
            result = configure(ROOT, build, "-DBUILD_TESTING=ON", f"-DHANSCAN_WINE32={other}")
            said = " ".join(result.stdout.split())
            if result.returncode != 0:
                self.assertRegex(said, r"Every test must run \(a 32-bit route forced with "
                                       rf"HANSCAN_WINE32\)\..*windows_programs_i686.*: the {other} "
                                       r"route \(HANSCAN_WINE32=")
                return
            self.assertIn(f"windows_programs_i686 runs the 32-bit programs under {other} Wine",
                          said)
            if other == "guest":
                self.assertIn(f"the first test run builds the guest in {build}/tests/wine32-guest "
                              "(about a minute, 780 MB)", said)
            forced = ctest_tests(build)["windows_programs_i686"]
            self.assertIn(routes[other], forced["COMMAND"])
            self.assertFalse(forced.get("DISABLED"))

    def test_a_forced_route_that_lacks_a_tool_stops_configuring_and_names_it(self):
        with tempfile.TemporaryDirectory() as tools, tempfile.TemporaryDirectory() as build:
            for folder in ("/usr/bin", "/bin"):
                for tool in Path(folder).iterdir():
                    link = Path(tools, tool.name)
                    if tool.name != "qemu-system-x86_64" and not link.exists():
                        link.symlink_to(tool)
            result = configure(ROOT, build, "-DBUILD_TESTING=ON", "-DHANSCAN_WINE32=guest",
                               environment={"PATH": tools})
            self.assertNotEqual(result.returncode, 0, result.stdout)
            said = " ".join(result.stdout.split())
            self.assertRegex(said, r"Every test must run \(a 32-bit route forced with "
                                   r"HANSCAN_WINE32\)\..*windows_programs_i686, "
                                   r"windows_verdict_i686, wine32_guest: the guest route "
                                   r"\(HANSCAN_WINE32=guest\) lacks: "
                                   r"qemu-system-x86_64 is not installed")
            self.assertRegex(said, r"as root: apt-get install --no-install-recommends .*"
                                   r"qemu-system-x86")
            self.assertNotIn("runs the 32-bit programs", said)


# The emulator as wine32_guest.sh boots it: it takes the run's archive from
# the disk with id io, and writes back, over it, what the program wrote and
# as its status the program's first argument; with no argument, it brings
# nothing back. The console says that the run is done.
STAND_IN_EMULATOR = """\
#!/bin/bash
for argument; do
    case $argument in
    file=*,id=io) io=${argument#file=} io=${io%%,*} ;;
    file:*) console=${argument#file:} ;;
    esac
done
run=$(mktemp -d)
tar -xf "$io" -C "$run"
mapfile -d '' command <"$run/command"
if [[ -n ${command[1]:-} ]]; then
    mkdir "$run/results"
    echo "output of ${command[0]}" >"$run/results/stdout"
    echo "errors of ${command[0]}" >"$run/results/stderr"
    echo "${command[1]}" >"$run/results/status"
    tar -cf "$io" -C "$run" ./results
    echo "guest: run done" >"$console"
fi
rm -rf "$run"
"""


class Guest(unittest.TestCase):
    def test_gives_the_program_s_output_and_exit_status(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "qemu-system-x86_64").write_text(STAND_IN_EMULATOR)
            (folder / "qemu-system-x86_64").chmod(0o755)
            (folder / "program.exe").write_bytes(b"MZ")
            environment = {**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"}
            guest = folder / "guest"
            guest.mkdir()
            (guest / "key").touch()  # built, as far as a run looks
            cases = (  # the program's status, or none brought back: the script's
                ("0", 0), ("3", 3), ("77", 77),
                ("124", 125), ("137", 125),  # ended by the guest's time limit
                (None, 125),
            )
            for status, expected in cases:
                with self.subTest(status=status):
                    result = subprocess.run(
                        [WINDOWS / "wine32_guest.sh", guest, folder / "program.exe",
                         *([status] if status else [])],
                        env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, timeout=120, check=False)
                    self.assertEqual(result.returncode, expected, result.stderr)
                    if expected != 125:
                        self.assertEqual(result.stdout, "output of program.exe\n")
                        self.assertIn("errors of program.exe\n", result.stderr)


# The made-up lists are an amd64 machine's on every machine: apt reads the
# Packages lists of its own architectures alone, so the configurations below
# name that one.
LISTS_ARCHITECTURE = "amd64"


def release_file(suite, code_name, origin="Debian"):
    return (f"Origin: {origin}\nLabel: {origin}\nSuite: {suite}\nCodename: {code_name}\n"
            f"Components: main\nArchitectures: {LISTS_ARCHITECTURE}\n")


def fetched(site, suite, code_name, origin="Debian"):
    """The files of lists that apt update leaves for one suite's main."""
    stem = f"{site.replace('/', '_')}_dists_{suite}"
    return {f"lists/{stem}_Release": release_file(suite, code_name, origin),
            f"lists/{stem}_main_binary-{LISTS_ARCHITECTURE}_Packages": ""}


def apt_configuration(folder, files):
    """Writes an apt configuration of its own in folder, with its files
    ({path in folder: text}: sources.list, lists/...); returns its path, for
    APT_CONFIG."""
    folder = Path(folder)
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    for name in ("parts", "lists"):
        (folder / name).mkdir(exist_ok=True)
    (folder / "apt.conf").write_text(
        f'Dir::Etc::sourcelist "{folder}/sources.list";\n'
        f'Dir::Etc::sourceparts "{folder}/parts";\n'
        f'Dir::State::lists "{folder}/lists";\nDir::Cache "{folder}/cache";\n'
        f'APT::Architecture "{LISTS_ARCHITECTURE}";\n'
        f'APT::Architectures {{ "{LISTS_ARCHITECTURE}"; }};\n')
    return str(folder / "apt.conf")


class DebianArchive(unittest.TestCase):
    """debian_archive.sh under apt configurations of their own."""

    def find(self, code_name, files):
        with tempfile.TemporaryDirectory() as apt:
            found = subprocess.run([Path(__file__).parent / "debian_archive.sh", code_name],
                                   env=dict(os.environ, APT_CONFIG=apt_configuration(apt, files)),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=60, check=False)
        return found.returncode, found.stdout, found.stderr

    def test_finds_the_archive_by_its_release_whatever_the_sources_call_the_suite(self):
        archive, security = "mirror.example/debian", "mirror.example/debian-security"
        deb822 = ("Types: deb\nURIs: http://{}\nSuites: {}\nComponents: main\n"
                  "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
        cases = (  # code name, sources, suites fetched as (site, suite, code name)
            ("bookworm", {"parts/debian.sources": deb822.format(archive, "stable")},
             [(archive, "stable", "bookworm")]),
            ("trixie", {"sources.list": f"deb http://{archive} testing main\n"},
             [(archive, "testing", "trixie")]),
            # The updates and security suites, of code names of their own, listed first
            ("bookworm", {"parts/debian.sources":
                          deb822.format(security, "bookworm-security") + "\n" +
                          deb822.format(archive, "bookworm-updates bookworm")},
             [(security, "bookworm-security", "bookworm-security"),
              (archive, "bookworm-updates", "bookworm-updates"),
              (archive, "bookworm", "bookworm")]),
        )
        for code_name, sources, suites in cases:
            with self.subTest(code_name=code_name, sources=sources):
                files = dict(sources)
                for suite in suites:
                    files.update(fetched(*suite))
                self.assertEqual(self.find(code_name, files),
                                 (0, f"http://{archive}/\n", ""))

    def test_says_in_one_line_why_there_is_none(self):
        other_archive = "deb http://mirror.example/other stable main\n"
        cases = (  # code name, files: what it says
            ("bookworm", {"sources.list": "deb http://mirror.example/debian stable main\n",
                          **fetched("mirror.example/debian", "stable", "trixie")},
             "no Debian bookworm archive in this machine's apt sources, only of trixie"),
            ("bookworm", {"sources.list": other_archive,
                          **fetched("mirror.example/other", "stable", "bookworm", "Other")},
             "no Debian archive in this machine's apt sources"),
            ("bookworm", {}, "no Debian archive in this machine's apt sources"),
            ("bookworm", {"sources.list": other_archive},
             "this machine's apt sources have not been fetched (run apt-get update)"),
        )
        for code_name, files, said in cases:
            with self.subTest(files=files):
                self.assertEqual(self.find(code_name, files), (1, "", said + "\n"))



# Stand-ins for the guest's tools, each noting its process ids in pids: qemu
# hangs, noting its parent too (timeout); mmdebstrap notes its scratch folder
# and hangs there, with a child, but for its helper, which runs the command;
# after a TERM, it removes its root there and ends, as mmdebstrap does.
GUEST_STAND_INS = {
    "qemu-system-x86_64": """\
#!/bin/bash
echo $$ $PPID >>"${0%/*}/pids"
exec sleep 600
""",
    "mmdebstrap": """\
#!/bin/bash
[[ $1 != --unshare-helper ]] || exec "${@:2}"
echo "$TMPDIR" >"${0%/*}/scratch"
mkdir "$TMPDIR/mmdebstrap.root"
trap 'rm -rf "$TMPDIR/mmdebstrap.root"; exit 1' TERM
sleep 600 &
echo $$ $! >>"${0%/*}/pids"  # last: the test waits for it
wait
""",
}


class GuestRuns(unittest.TestCase):
    """windows/wine32_guest.sh with stand-ins for qemu and mmdebstrap, stopped
    once they have started: by a TERM, by a Ctrl-C's INT to its process
    group, or killed whole as a caller's time limit ends it
    (sessions.end_session); not on a clock, which a loaded machine would
    beat."""

    def setUp(self):
        self.folder, tools = folder_with_tools(self, GUEST_STAND_INS)
        self.addCleanup(self.end_stand_ins)
        # A Debian archive of this machine's release, for the build.
        code_name = re.search(r"^VERSION_CODENAME=(\S+)", Path("/etc/os-release").read_text(),
                              re.M).group(1)
        apt_config = apt_configuration(self.folder / "apt", {
            "sources.list": "deb http://mirror.example/debian stable main\n",
            **fetched("mirror.example/debian", "stable", code_name)})
        # The script's own temporary folder, which only a kill leaves.
        (self.folder / "tmp").mkdir()
        self.environment = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}",
                                APT_CONFIG=apt_config, TMPDIR=str(self.folder / "tmp"))
        self.program = self.folder / "program.exe"
        self.program.touch()
        self.guest = self.folder / "build/wine32-guest"
        self.guest.parent.mkdir()

    def stop_once_started(self, arguments, how):
        """Runs wine32_guest.sh in a session of its own until a stand-in has
        started, then stops it as HOW says (TERM, INT or KILL); returns its
        exit status and what it wrote on standard error."""
        with subprocess.Popen([WINDOWS / "wine32_guest.sh", *arguments], start_new_session=True,
                              env=self.environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True) as guest:
            try:
                deadline = time.monotonic() + 120
                while not self.stand_in_pids():
                    self.assertIsNone(guest.poll(), "the script ended before its stand-in started")
                    self.assertLess(time.monotonic(), deadline, "no stand-in started in 120 s")
                    time.sleep(0.05)
                if how == "TERM":
                    guest.send_signal(signal.SIGTERM)
                elif how == "INT":
                    os.killpg(guest.pid, signal.SIGINT)
                else:
                    sessions.end_session(guest.pid)
                _, errors = guest.communicate(timeout=120)
            finally:
                sessions.end_session(guest.pid)
        return guest.returncode, errors

    def stand_in_pids(self):
        pids = self.folder / "tools/pids"
        return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []

    def end_stand_ins(self):
        for pid in self.stand_in_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        (self.folder / "tools/pids").unlink(missing_ok=True)

    def test_a_stopped_boot_leaves_neither_qemu_nor_timeout(self):
        self.guest.mkdir()
        (self.guest / "key").touch()
        for how, status in (("TERM", 143), ("INT", 130),
                            ("KILL", -signal.SIGKILL)):
            with self.subTest(how):
                returned, errors = self.stop_once_started([self.guest, self.program], how)
                self.assertEqual(returned, status, errors)
                self.assertEqual(len(self.stand_in_pids()), 2)  # qemu, and timeout over it
                self.assertEqual([pid for pid in self.stand_in_pids() if sessions.alive(pid)], [])
                if how != "KILL":
                    self.assertEqual(list((self.folder / "tmp").iterdir()), [])
                self.end_stand_ins()

    def test_a_build_stopped_by_term_or_ctrl_c_leaves_nothing_and_says_so_in_a_line(self):
        for how, status in (("TERM", 143), ("INT", 130)):
            with self.subTest(how):
                returned, errors = self.stop_once_started(["--build", self.guest], how)
                self.assertEqual(returned, status, errors)
                self.assertEqual([pid for pid in self.stand_in_pids() if sessions.alive(pid)], [])
                scratch = Path((self.folder / "tools/scratch").read_text().strip())
                self.assertFalse(scratch.exists())
                self.assertEqual(list(self.guest.parent.iterdir()), [])
                self.assertEqual(list((self.folder / "tmp").iterdir()), [])
                self.assertEqual(len(errors.splitlines()), 1, errors)  # building the guest
                self.end_stand_ins()

    def test_the_next_build_removes_what_a_killed_build_left(self):
        self.stop_once_started(["--build", self.guest], "KILL")
        scratch = Path((self.folder / "tools/scratch").read_text().strip())
        self.assertTrue((scratch / "mmdebstrap.root").is_dir())
        self.end_stand_ins()  # mmdebstrap's own session outlives the script's
        self.stop_once_started(["--build", self.guest], "TERM")
        self.assertFalse(scratch.exists())
        self.assertEqual(list(self.guest.parent.iterdir()), [])


# A document with blocks that are not the one asked for: before and after
# it, in a subsection and the next section, not sh, or there twice.
DOCUMENT = """# Title
## Build
```sh
apt-get install x
```
```sh
# a comment, not a heading
make
```
```powershell
make windows
```
### Build, a subsection
```sh
make sub
```
## Twice
```sh
make a
```
```sh
make b
```
"""


class DocumentedCommands(unittest.TestCase):
    def test_takes_the_one_sh_block_under_its_heading_that_begins_so(self):
        with tempfile.TemporaryDirectory() as folder:
            document = Path(folder, "README.md")
            document.write_text(DOCUMENT)
            for heading, beginning, block in (
                    ("## Build", "apt-get", "apt-get install x\n"),
                    ("## Build", "# a comment", "# a comment, not a heading\nmake\n"),
                    ("## Build", "make windows", None),
                    ("## Build", "make sub", None),
                    ("### Build, a subsection", "make", "make sub\n"),
                    ("## Build", "make a", None),
                    ("## Twice", "make", None),
                    ("## Title", "make", None)):
                with self.subTest(heading=heading, beginning=beginning):
                    reading = subprocess.run(
                        ["python3", TESTS / "documented.py", document, heading, beginning],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
                    if block is None:
                        self.assertEqual((reading.returncode, reading.stdout), (1, ""))
                        self.assertRegex(reading.stderr, rf"^{document}: [02] .* not one\n$")
                    else:
                        self.assertEqual((reading.returncode, reading.stdout, reading.stderr),
                                         (0, block, ""))

    def test_fills_in_a_text_quoted_and_refuses_one_that_is_not_there(self):
        with tempfile.TemporaryDirectory() as folder:
            document = Path(folder, "README.md")
            document.write_text(DOCUMENT)
            reading = ["python3", TESTS / "documented.py", document, "## Build", "apt-get"]
            self.assertEqual(subprocess.run([*reading, "x=a user's"], stdout=subprocess.PIPE,
                                            text=True, check=True).stdout,
                             "apt-get install 'a user'\"'\"'s'\n")
            refused = subprocess.run([*reading, "<folder>=a"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, check=False)
            self.assertEqual((refused.returncode, refused.stdout), (1, ""))
            self.assertIn("no '<folder>' to fill in", refused.stderr)


if __name__ == "__main__":
    unittest.main()
