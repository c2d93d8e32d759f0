"""The harness of the Windows tests, checked without Wine, a guest or a
32-bit kernel: the choice of Wine route (wine_routes.py) and whether a route
that cannot run skips or fails its test, on faked machines; the 32-bit check
(windows/runs_32_bit.sh) where its programs may not run or its tools are
missing; the batch runner (windows/run_batch.sh), under a fake Wine that
says where its standard input and output lead and what it was given; that a
batch whose Wine hangs or leaves a server behind fails in its time limit and
holds nothing of the caller's; and that a program run alone, as wine_emulator.py
runs one, has the caller's standard handles and gives its exit status, or
fails in its time limit; and that runs at once each have a prefix of their
own, linked to the cached one, which they leave as it was, and that a run
removes the prefixes left by killed runs and ends their servers.

    test_wine_harness.py [-v]
"""

import concurrent.futures
import contextlib
import io
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
import uuid
from pathlib import Path
from unittest import mock

import test_windows_programs
import wine_routes
from required_tools import Lack

WINDOWS = Path(__file__).resolve().parent / "windows"
KERNEL = Lack("this machine's kernel cannot run 32-bit x86 code")
WINE32 = Lack("/usr/lib/wine/wine is not installed", "wine32:i386")
QEMU = Lack("qemu-system-x86_64 is not installed", "qemu-system-x86")
HOST, GUEST = wine_routes.HOST_WINE32, wine_routes.GUEST_WINE32
RUNS, SKIPPED, FAILS = "runs", "skipped", "fails"


@contextlib.contextmanager
def machine(environment, host_lacks=(), guest_lacks=()):
    """This machine with only the given HANSCAN_WINE32 and CI, and the given
    lacks of the two 32-bit routes."""
    variables = {name: value for name, value in os.environ.items()
                 if name not in ("HANSCAN_WINE32", "CI")}
    with mock.patch.dict(os.environ, {**variables, **environment}, clear=True), \
            mock.patch.object(HOST, "lacks", return_value=list(host_lacks)), \
            mock.patch.object(GUEST, "lacks", return_value=list(guest_lacks)), \
            mock.patch.object(test_windows_programs, "tool_lacks", return_value=[]):
        yield


class RouteChoice(unittest.TestCase):
    ROUTES = (  # environment, host lacks, guest lacks: route, why, what the test does
        ({}, [], [QEMU], HOST, "this machine runs 32-bit x86 code and has 32-bit Wine", RUNS),
        ({}, [WINE32], [QEMU], HOST, "this machine runs 32-bit x86 code", SKIPPED),
        ({}, [WINE32], [], GUEST, WINE32.what, RUNS),
        ({}, [KERNEL], [], GUEST, KERNEL.what, RUNS),
        ({}, [KERNEL], [QEMU], GUEST, KERNEL.what, SKIPPED),
        ({"CI": "true"}, [KERNEL], [QEMU], GUEST, KERNEL.what, FAILS),
        ({"HANSCAN_WINE32": "guest"}, [], [], GUEST, "HANSCAN_WINE32=guest", RUNS),
        ({"HANSCAN_WINE32": "guest"}, [], [QEMU], GUEST, "HANSCAN_WINE32=guest", FAILS),
        ({"HANSCAN_WINE32": "host"}, [KERNEL], [], HOST, "HANSCAN_WINE32=host", FAILS),
        ({"HANSCAN_WINE32": "host"}, [], [], HOST, "HANSCAN_WINE32=host", RUNS),
    )

    def test_each_machine_gets_its_route_and_a_route_that_cannot_run_skips_or_fails(self):
        flavour = test_windows_programs.FLAVOURS["i686"]
        for environment, host_lacks, guest_lacks, route, why, outcome in self.ROUTES:
            with self.subTest(environment, host=host_lacks, guest=guest_lacks), \
                    machine(environment, host_lacks, guest_lacks), \
                    contextlib.redirect_stdout(io.StringIO()) as said:
                try:
                    chosen = test_windows_programs.wine_for(flavour)
                except unittest.SkipTest:
                    ended = SKIPPED
                except AssertionError as failure:
                    ended = FAILS
                    self.assertIn(route.lacks()[0].what, str(failure))
                else:
                    ended = RUNS
                    self.assertIs(chosen, route)
                self.assertEqual(ended, outcome)
                self.assertIn(f"under {route.name} ({why})", said.getvalue())

    def test_an_unknown_route_fails(self):
        with machine({"HANSCAN_WINE32": "hots"}), contextlib.redirect_stdout(io.StringIO()), \
                self.assertRaisesRegex(AssertionError, "HANSCAN_WINE32 is 'hots'"):
            test_windows_programs.wine_for(test_windows_programs.FLAVOURS["i686"])

    def test_the_host_tells_why_the_kernel_check_says_no(self):
        probes = (  # the fake check's script, its time limit: what the host route's lack says
            ("exit 0", wine_routes.PROBE_SECONDS, None),
            ("echo refused >&2; exit 1", wine_routes.PROBE_SECONDS, KERNEL.what),
            ("echo 'cannot tell: /tmp is noexec' >&2; exit 2", wine_routes.PROBE_SECONDS,
             "cannot tell: /tmp is noexec"),
            ("exec sleep 600", 0.2, "did not tell in 0.2 s"),  # a check that never ends
        )
        with tempfile.TemporaryDirectory() as folder:
            probe = Path(folder, "runs_32_bit.sh")
            for script, time_limit, lack in probes:
                probe.write_text(f"#!/bin/sh\n{script}\n")
                probe.chmod(0o755)
                wine_routes.kernel_32_bit_lack.cache_clear()
                with self.subTest(script), mock.patch.object(wine_routes, "WINDOWS", Path(folder)), \
                        mock.patch.object(wine_routes, "PROBE_SECONDS", time_limit), \
                        mock.patch.object(wine_routes, "tool_lacks", return_value=[]):
                    lacks = HOST.lacks()
                    self.assertEqual(len(lacks), 1 if lack else 0, lacks)
                    if lack:
                        self.assertIn(lack, lacks[0].what)
        wine_routes.kernel_32_bit_lack.cache_clear()

    def test_the_guest_names_what_keeps_namespaces_from_working(self):
        subuid, subgid = "/etc/subuid", "/etc/subgid"
        cases = (  # uid, lines of the id files, namespaces allowed: patterns of the reasons
            (0, {}, True, []),
            (0, {}, False, [r"root may not make namespaces"]),
            (1000, {subuid: "alice:100000:65536", subgid: "1000:100000:65536"}, True, []),
            (1000, {subuid: "bob:100000:65536", subgid: "alice:100000:65536"}, True,
             [r"alice has no subordinate ids in /etc/subuid \(usermod --add-subuids\)"]),
            (1000, {subuid: "alice:100000:65536"}, False,
             [r"alice has no subordinate ids in /etc/subgid \(usermod --add-subgids\)",
              r"unprivileged user namespaces are not allowed"]),
        )

        def read_text(path):
            if str(path) not in files:
                raise FileNotFoundError(path)
            return files[str(path)] + "\n"

        for uid, files, allowed, reasons in cases:
            with self.subTest(uid=uid, files=files, namespaces_allowed=allowed), \
                    mock.patch.object(os, "geteuid", return_value=uid), \
                    mock.patch.object(wine_routes.pwd, "getpwuid",
                                      return_value=mock.Mock(pw_name="alice")), \
                    mock.patch.object(Path, "read_text", autospec=True, side_effect=read_text), \
                    mock.patch.object(wine_routes, "succeeds", return_value=allowed):
                lacks = GUEST.namespace_lacks()
                self.assertEqual(len(lacks), len(reasons), lacks)
                for lack, reason in zip(lacks, reasons):
                    self.assertRegex(lack.what, reason)


def probe(environment=None, mounts=()):
    """Runs windows/runs_32_bit.sh with the environment changed as given, in a
    mount namespace with a tmpfs at each folder of (folder, options)."""
    command = [WINDOWS / "runs_32_bit.sh"]
    if mounts:
        mounting = " && ".join(f"mount -t tmpfs -o {options} tmpfs {folder}"
                               for folder, options in mounts)
        command = [*namespace(), "sh", "-c", f'{mounting} && exec "$0"', *command]
    return subprocess.run(command, env={**os.environ, **(environment or {})},
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60, check=False)


def namespace():
    """The command prefix that runs a command in a mount namespace of its own."""
    return ["unshare", "--mount"] + (["--map-root-user"] if os.geteuid() else [])


def can_mount():
    command = [*namespace(), "mount", "-t", "tmpfs", "tmpfs", tempfile.gettempdir()]
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          check=False).returncode == 0


class KernelCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.here = probe()

    def test_says_whether_this_kernel_runs_32_bit_code(self):
        status, said = self.here.returncode, self.here.stdout
        self.assertIn(status, (0, 1), said)
        if status == 1:
            self.assertIn("Exec format error", said)

    @unittest.skipUnless(can_mount(), "no mount namespace here to mount a noexec folder in")
    def test_a_noexec_temporary_folder_is_not_taken_for_the_kernel(self):
        with tempfile.TemporaryDirectory() as noexec, tempfile.TemporaryDirectory() as cache:
            mounts = ((noexec, "noexec"), (cache, "exec"))
            elsewhere = probe({"TMPDIR": noexec, "XDG_CACHE_HOME": cache}, mounts)
            self.assertEqual((elsewhere.returncode, elsewhere.stdout),
                             (self.here.returncode, self.here.stdout))
            nowhere = probe({"TMPDIR": noexec, "XDG_CACHE_HOME": noexec}, mounts)
            self.assertEqual(nowhere.returncode, 2, nowhere.stdout)
            self.assertRegex(nowhere.stdout, rf"cannot tell.*{re.escape(noexec)}.*noexec")

    def test_says_why_where_its_tools_fail(self):
        cases = (  # tools missing (None) or replaced by a script: the reason given
            ({"as": None, "ld": None}, r": as is not installed"),
            ({"ld": None}, r": ld is not installed"),
            ({"ld": ': >"$4"'}, r"status 126: .*Permission denied"),  # a program without x
        )
        for replaced, reason in cases:
            with self.subTest(replaced), tempfile.TemporaryDirectory() as tools:
                for folder in ("/usr/bin", "/bin"):
                    for tool in Path(folder).iterdir():
                        link = Path(tools, tool.name)
                        if tool.name not in replaced and not link.exists():
                            link.symlink_to(tool)
                for tool, script in replaced.items():
                    if script:
                        Path(tools, tool).write_text(f"#!/bin/sh\n{script}\n")
                        Path(tools, tool).chmod(0o755)
                result = probe({"PATH": tools})
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertRegex(result.stdout, rf"cannot tell.*{reason}")


FAKE_WINE = r"""#!/bin/bash
# Says where standard input and output lead, then writes to standard output
# with SIGPIPE ignored, as Wine does.
trap '' PIPE
for fd in 0 1; do
    printf 'fd %s: ' $fd >&2
    readlink /proc/$$/fd/$fd >&2 || echo closed >&2
done
echo "arguments: $*" >&2
echo written
exit 3
"""


class BatchRunner(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = Path(cls.folder.name)
        wine, prefix, batch = folder / "wine", folder / "prefix", folder / "batch"
        wine.write_text(FAKE_WINE)
        wine.chmod(0o755)
        prefix.mkdir()
        (prefix / "system.reg").touch()  # no wineboot
        batch.mkdir()
        (batch / "cases").write_text("first program.exe -a b\nsecond program.exe\n")
        cls.token = uuid.uuid4().hex
        (batch / "token").write_text(cls.token)
        subprocess.run(["bash", WINDOWS / "run_batch.sh", batch], check=True, timeout=60,
                       stdin=subprocess.DEVNULL,
                       env=dict(os.environ, WINE=wine, WINESERVER=shutil.which("true"),
                                WINEPREFIX=prefix, LC_ALL="C"))
        cls.results = (batch / "results").resolve()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_each_case_runs_with_its_arguments_and_files_of_its_own(self):
        for case, arguments in (("first", "program.exe -a b"), ("second", "program.exe")):
            with self.subTest(case):
                said = (self.results / f"{case}.stderr").read_text()
                self.assertIn("fd 0: /dev/null\n", said)
                self.assertIn(f"fd 1: {self.results}/{case}.stdout\n", said)
                self.assertIn(f"arguments: {arguments}\n", said)
                self.assertEqual((self.results / f"{case}.status").read_text(), "3\n")
                self.assertEqual((self.results / f"{case}.stdout").read_text(), "written\n")

    def test_results_carry_the_batch_token(self):
        self.assertEqual((self.results / "token").read_text(), self.token)


# A case named hang never ends; mark writes its name into its prefix as a
# program and the server do, and once both runs of a test have, says what its
# prefix holds and which file its DLL is; wait says so and waits for a file
# go. A server asked to persist starts a daemon in a session of its own, as
# wineserver does, which --kill stops where a file kill-works says so; the
# server notes each call with its prefix in server-calls. Each notes its
# process id in pids; all sit in one folder.
STAND_IN_WINE = """\
#!/bin/bash
here=${0%/*}
echo $$ >>"$here/pids"
case ${1##*/} in
hang.exe) exec sleep 600 ;;
echo.exe) cat; echo "arguments: ${*:2}" >&2; exit 3 ;;
mark.exe)
    echo "$2" >>"$WINEPREFIX/system.reg"  # in place, as the server does
    touch "$WINEPREFIX/drive_c/$2"
    echo "$2" >>"$here/marked"
    until (($(wc -l <"$here/marked") == 2)); do sleep 0.1; done
    cat "$WINEPREFIX/system.reg"; ls "$WINEPREFIX/drive_c"
    stat -c %i "$WINEPREFIX/drive_c/windows/kernel32.dll" ;;
wait.exe) echo waiting; until [[ -e $here/go ]]; do sleep 0.1; done ;;
wineboot)
    mkdir -p "$WINEPREFIX/drive_c/windows"
    echo made | tee "$WINEPREFIX"/{system,user,userdef}.reg \\
        "$WINEPREFIX/drive_c/windows/kernel32.dll" >/dev/null ;;
esac
exit 0
"""
LINGERING_SERVER = """\
#!/bin/bash
here=${0%/*}
echo "$1 $WINEPREFIX" >>"$here/server-calls"
case $1 in
--persistent) setsid sleep 600 & echo $! | tee -a "$here/pids" >"$here/server.pid" ;;
--kill) [[ -e $here/kill-works && -e $here/server.pid ]] && kill -9 "$(cat "$here/server.pid")" ;;
esac
exit 0
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has yet to hear of it.
    return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"


class StandIns(unittest.TestCase):
    """Runs under a HostWine of the stand-in Wine and server."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        for name, text in (("wine", STAND_IN_WINE), ("wineserver", LINGERING_SERVER)):
            (self.folder / name).write_text(text)
            (self.folder / name).chmod(0o755)
        self.addCleanup(self.end_stand_ins)

    def start_under_stand_ins(self, statements, stdin=subprocess.DEVNULL):
        """Starts statements, which use wine, a HostWine of the stand-ins, in a
        process of its own with its output on a pipe, as under CTest."""
        program = textwrap.dedent(f"""\
            import sys
            from pathlib import Path
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            import wine_routes
            wine = wine_routes.HostWine("a stand-in Wine", Path({str(self.folder / "wine")!r}),
                                        "", "win64", Path({str(self.folder / "wineserver")!r}))
            """) + statements
        return subprocess.Popen([sys.executable, "-c", program], stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, XDG_CACHE_HOME=str(self.folder / "cache")))

    def run_under_stand_ins(self, statements, time_limit, stdin=""):
        """Runs statements as start_under_stand_ins does: their status and
        output, or a failure where that pipe is still held half a minute after
        the time limit."""
        with self.start_under_stand_ins(statements, subprocess.PIPE) as run:
            try:
                output, _ = run.communicate(stdin, timeout=time_limit + 30)
            except subprocess.TimeoutExpired:
                run.kill()
                self.fail(f"the run still held its caller {time_limit + 30} s on")
        return run.returncode, output

    def stand_in_pids(self):
        pids = self.folder / "pids"
        return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []

    def end_stand_ins(self):
        for pid in self.stand_in_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class HungBatch(StandIns):
    def setUp(self):
        super().setUp()
        self.batch = self.folder / "batch"
        self.batch.mkdir()
        (self.batch / "token").write_text("token")

    def run_batch(self, time_limit):
        return self.run_under_stand_ins(
            f"wine.run(Path({str(self.batch)!r}), time_limit={time_limit})", time_limit)

    def test_a_hung_batch_or_program_fails_at_the_time_limit_and_is_ended(self):
        (self.batch / "cases").write_text("quick quick.exe\nhung hang.exe\n")
        (self.folder / "kill-works").touch()
        # The quick case takes some milliseconds: the limit leaves it room on a
        # machine many times slower, and the hung one ends only when killed.
        # Both wait out their limits side by side.
        with concurrent.futures.ThreadPoolExecutor() as runs:
            batch = runs.submit(self.run_batch, time_limit=5)
            alone = runs.submit(self.run_under_stand_ins,
                                "wine.run_program(['hang.exe'], time_limit=5)", 5)
        for run, failure in ((batch, r"did not end within 5 s, at case hung\n"),
                             (alone, r"hang\.exe did not end within 5 s\n")):
            status, output = run.result()
            with self.subTest(failure):
                self.assertNotEqual(status, 0)
                self.assertRegex(output, r"RunFailed: .*" + failure)
        self.assertTrue(self.stand_in_pids())
        self.assertEqual([pid for pid in self.stand_in_pids() if alive(pid)], [])

    def test_a_server_left_running_holds_neither_the_output_nor_the_batch(self):
        (self.batch / "cases").write_text("quick quick.exe\n")
        status, output = self.run_batch(time_limit=60)
        self.assertEqual(status, 0, output)
        self.assertEqual((self.batch / "results" / "token").read_text(), "token")
        self.assertEqual((self.batch / "results" / "quick.status").read_text(), "0\n")


    def test_the_emulator_runs_a_64_bit_program_under_wine64_and_gives_its_status(self):
        program = self.folder / "echo.exe"
        pe_header = 0x40
        program.write_bytes(b"MZ" + bytes(0x3A) + pe_header.to_bytes(4, "little") +
                            b"PE\0\0" + (0x8664).to_bytes(2, "little") + bytes(16))
        statements = textwrap.dedent(f"""\
            import wine_emulator
            wine_emulator.WINES[0x8664] = wine
            sys.argv = ["wine_emulator.py", {str(program)!r}, "-a", "b"]
            wine_emulator.main()
            """)
        status, output = self.run_under_stand_ins(statements, 60, stdin="read from stdin\n")
        self.assertEqual(status, 3, output)
        self.assertEqual(output, "read from stdin\narguments: -a b\n")


def snapshot(folder):
    """Each path in folder, with the content and link count of each file."""
    return {path.relative_to(folder): (path.read_bytes(), path.stat().st_nlink)
            if path.is_file() else None for path in folder.rglob("*")}


class RunPrefixes(StandIns):
    def setUp(self):
        super().setUp()
        status, output = self.run_under_stand_ins("print(wine.prefix_template())", 60)
        self.assertEqual(status, 0, output)
        self.template = Path(output.strip())
        self.runs = self.template.with_name(self.template.name + ".runs")

    def test_runs_at_once_have_prefixes_of_their_own_and_leave_the_template_as_it_was(self):
        before = snapshot(self.template)
        # Each waits for the other to write into its prefix before it looks.
        with concurrent.futures.ThreadPoolExecutor() as runs:
            marks = {name: runs.submit(
                         self.run_under_stand_ins,
                         f"sys.exit(wine.run_program(['mark.exe', '{name}'], time_limit=60))", 60)
                     for name in ("a", "b")}
        dll = (self.template / "drive_c/windows/kernel32.dll").stat().st_ino  # linked, not copied
        for name, run in marks.items():
            with self.subTest(name):
                self.assertEqual(run.result(), (0, f"made\n{name}\n{name}\nwindows\n{dll}\n"))
        self.assertEqual(snapshot(self.template), before)
        self.assertEqual(list(self.runs.iterdir()), [])

    def test_a_run_removes_the_prefixes_of_killed_runs_and_ends_their_servers(self):
        killed = self.start_waiting_run()
        killed.kill()
        killed.wait()
        [stale] = self.runs.iterdir()
        live = self.start_waiting_run()
        [held] = set(self.runs.iterdir()) - {stale}
        status, output = self.run_under_stand_ins("sys.exit(wine.run_program(['quick.exe']))", 60)
        self.assertEqual(status, 0, output)
        self.assertEqual(list(self.runs.iterdir()), [held])
        calls = (self.folder / "server-calls").read_text()
        self.assertIn(f"--kill {stale}\n", calls)
        self.assertNotIn(f"--kill {held}\n", calls)
        (self.folder / "go").touch()
        self.assertEqual(live.wait(timeout=90), 0)
        self.assertEqual(list(self.runs.iterdir()), [])

    def start_waiting_run(self):
        """A run of a program that waits for a file go, once it has started;
        killed, if it still runs, after the test."""
        run = self.start_under_stand_ins("sys.exit(wine.run_program(['wait.exe'], time_limit=60))")
        self.addCleanup(run.__exit__, None, None, None)
        self.addCleanup(run.kill)
        # The run ends within its time limit, and the pipe with it.
        ready, _, _ = select.select([run.stdout], [], [], 90)
        self.assertTrue(ready, "the waiting run said nothing in 90 s")
        self.assertEqual(run.stdout.readline(), "waiting\n")
        return run


if __name__ == "__main__":
    unittest.main()
