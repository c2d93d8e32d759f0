"""The harness of the Windows tests, checked without Wine, a guest or a
32-bit kernel: the choice of the 32-bit route (windows/wine32_route.cmake);
what keeps the guest from being built (wine_routes.py); the 32-bit check
(windows/runs_32_bit.sh) where its programs may not run or its tools are
missing; and, under a stand-in Wine, that a program run as wine_emulator.py
runs one has the caller's standard handles and gives its exit status, fails
in its time limit when it hangs, and leaves nothing running; and that runs at
once each have a prefix of their own, linked to the cached one, which they
leave as it was, and that a run removes the prefixes left by killed runs and
ends their servers.

    test_wine_harness.py [-v]
"""

import concurrent.futures
import contextlib
import os
import platform
import re
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path
from unittest import mock

import sessions
import wine_routes

WINDOWS = Path(__file__).resolve().parent / "windows"


def choose_route(forced, kernel_runs_32_bit, host_ready, guest_ready):
    """What windows/wine32_route.cmake chooses for these facts: the route and
    why, in words."""
    facts = " ".join("ON" if fact else "OFF" for fact in (kernel_runs_32_bit, host_ready,
                                                          guest_ready))
    with tempfile.NamedTemporaryFile("w", suffix=".cmake") as script:
        script.write(f'include("{WINDOWS}/wine32_route.cmake")\n'
                     f'choose_wine32_route("{forced}" {facts} route why)\n'
                     'message("${route}|${why}")\n')
        script.flush()
        said = subprocess.run(["cmake", "-P", script.name], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, check=True).stdout
    return tuple(said.strip().split("|"))


class Routes(unittest.TestCase):
    def test_each_machine_gets_its_route_for_the_32_bit_programs(self):
        cases = (  # forced, kernel runs 32-bit, host ready, guest ready: route, why
            ("", True, True, False, "host", "this machine runs 32-bit x86 code"),
            ("", True, True, True, "host", "this machine runs 32-bit x86 code"),
            ("", True, False, False, "host", "this machine runs 32-bit x86 code"),
            ("", True, False, True, "guest", "32-bit Wine is not installed here"),
            ("", False, False, True, "guest", "this machine's kernel cannot run 32-bit x86 code"),
            ("", False, False, False, "guest", "this machine's kernel cannot"),
            ("guest", True, True, True, "guest", "HANSCAN_WINE32=guest"),
            ("host", False, False, True, "host", "HANSCAN_WINE32=host"),
            ("hots", True, True, True, "", 'HANSCAN_WINE32 is "hots", not host or guest'),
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
                lacks = wine_routes.GuestWine.namespace_lacks()
                self.assertEqual(len(lacks), len(reasons), lacks)
                for lack, reason in zip(lacks, reasons):
                    self.assertRegex(lack, reason)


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


@unittest.skipUnless(platform.machine() == "x86_64", "a check that only x86-64 machines need")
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


# hang.exe never ends; linger.exe leaves a process behind in its session;
# mark.exe writes its name into its prefix as a program and the server do,
# and once both runs of a test have, says what its prefix holds and which file
# its DLL is; wait.exe says so and waits for a file go. A server asked to persist starts a daemon in a session of its own, as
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
linger.exe) sleep 600 </dev/null >/dev/null 2>&1 & echo $! | tee -a "$here/pids" >"$here/lingering" ;;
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
        # A zombie has ended; only its parent has yet to hear of it.
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except (ProcessLookupError, FileNotFoundError):  # gone, even between the two
        return False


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
            wine = wine_routes.HostWine(Path({str(self.folder / "wine")!r}), "win64",
                                        Path({str(self.folder / "wineserver")!r}))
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


class Runs(StandIns):
    def test_a_hung_program_fails_at_the_time_limit_and_is_ended(self):
        (self.folder / "kill-works").touch()
        status, output = self.run_under_stand_ins("wine.run_program(['hang.exe'], time_limit=5)",
                                                  5)
        self.assertNotEqual(status, 0)
        self.assertRegex(output, r"TimedOut: .*hang\.exe did not end within 5 s\n")
        self.assertTrue(self.stand_in_pids())
        self.assertEqual([pid for pid in self.stand_in_pids() if alive(pid)], [])

    def test_a_program_that_returns_leaves_nothing_running_in_its_session(self):
        status, output = self.run_under_stand_ins("sys.exit(wine.run_program(['linger.exe']))",
                                                  60)
        self.assertEqual(status, 0, output)
        self.assertFalse(alive(int((self.folder / "lingering").read_text())))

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




class OtherWineVersions(StandIns):
    def test_a_run_removes_the_prefixes_of_wines_no_longer_installed_but_those_in_use(self):
        prefixes = self.folder / "cache/hanscan/wine-prefixes"
        for folder in ("win64-wine-7.0", "win64-wine-7.0.runs/killed", "win64-wine-6.0",
                       "win64-wine-6.0.runs/live", "win32-wine-7.0"):
            (prefixes / folder).mkdir(parents=True)
            (prefixes / folder / "system.reg").touch()
        with wine_routes.open_locked(prefixes / "win64-wine-6.0.runs/live"):
            status, output = self.run_under_stand_ins("print(wine.prefix_template())", 60)
            self.assertEqual(status, 0, output)
            template = Path(output.strip())
            self.assertEqual(sorted(path.name for path in prefixes.iterdir()),
                             sorted([template.name, "making", "win64-wine-6.0",
                                     "win64-wine-6.0.runs", "win32-wine-7.0"]))
        status, output = self.run_under_stand_ins("print(wine.prefix_template())", 60)
        self.assertEqual(sorted(path.name for path in prefixes.iterdir()),
                         sorted([template.name, "making", "win32-wine-7.0"]))


def release_file(suite, code_name, origin="Debian"):
    return (f"Origin: {origin}\nLabel: {origin}\nSuite: {suite}\nCodename: {code_name}\n"
            "Components: main\nArchitectures: amd64 i386\n")


def fetched(site, suite, code_name, origin="Debian"):
    """The files of lists that apt update leaves for one suite's main."""
    stem = f"{site.replace('/', '_')}_dists_{suite}"
    return {f"lists/{stem}_Release": release_file(suite, code_name, origin),
            f"lists/{stem}_main_binary-amd64_Packages": ""}


class DebianArchive(unittest.TestCase):
    """debian_archive.sh under apt configurations of their own."""

    def find(self, code_name, files):
        with tempfile.TemporaryDirectory() as apt:
            for name, text in files.items():
                Path(apt, name).parent.mkdir(parents=True, exist_ok=True)
                Path(apt, name).write_text(text)
            Path(apt, "parts").mkdir(exist_ok=True)
            Path(apt, "lists").mkdir(exist_ok=True)
            Path(apt, "apt.conf").write_text(
                f'Dir::Etc::sourcelist "{apt}/sources.list";\n'
                f'Dir::Etc::sourceparts "{apt}/parts";\n'
                f'Dir::State::lists "{apt}/lists";\nDir::Cache "{apt}/cache";\n')
            found = subprocess.run([Path(__file__).parent / "debian_archive.sh", code_name],
                                   env=dict(os.environ, APT_CONFIG=f"{apt}/apt.conf"),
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



# Stand-ins for the guest's tools, each noting its process id and its
# parent's in pids: qemu hangs; mmdebstrap notes its scratch folder and hangs
# there, but for its helper, which runs the command.
GUEST_STAND_INS = {
    "qemu-system-x86_64": """\
#!/bin/bash
echo $$ $PPID >>"${0%/*}/pids"
exec sleep 600
""",
    "mmdebstrap": """\
#!/bin/bash
[[ $1 != --unshare-helper ]] || exec "${@:2}"
echo $$ $PPID >>"${0%/*}/pids"
echo "$TMPDIR" >"${0%/*}/scratch"
mkdir "$TMPDIR/mmdebstrap.root"
exec sleep 600
""",
}


class GuestRuns(unittest.TestCase):
    """windows/wine32_guest.sh with stand-ins for qemu and mmdebstrap, ended
    as a caller's time limit ends it (sessions.run_in_session)."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        tools = self.folder / "tools"
        tools.mkdir()
        for name, text in GUEST_STAND_INS.items():
            (tools / name).write_text(text)
            (tools / name).chmod(0o755)
        self.addCleanup(self.end_stand_ins)
        # A Debian archive of this machine's release, for the build.
        code_name = re.search(r"^VERSION_CODENAME=(\S+)", Path("/etc/os-release").read_text(),
                              re.M).group(1)
        apt = self.folder / "apt"
        for name, text in {"sources.list": "deb http://mirror.example/debian stable main\n",
                           **fetched("mirror.example/debian", "stable", code_name)}.items():
            Path(apt, name).parent.mkdir(parents=True, exist_ok=True)
            Path(apt, name).write_text(text)
        (apt / "apt.conf").write_text(
            f'Dir::Etc::sourcelist "{apt}/sources.list";\nDir::Etc::sourceparts "{apt}/parts";\n'
            f'Dir::State::lists "{apt}/lists";\nDir::Cache "{apt}/cache";\n')
        self.environment = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}",
                                APT_CONFIG=str(apt / "apt.conf"),
                                XDG_CACHE_HOME=str(self.folder / "cache"))
        self.program = self.folder / "program.exe"
        self.program.touch()
        self.guest = Path(self.run_guest(["--where"], 60)[1].strip())

    def run_guest(self, arguments, seconds):
        return sessions.run_in_session([WINDOWS / "wine32_guest.sh", *arguments], seconds,
                                       env=self.environment, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def stand_in_pids(self):
        pids = self.folder / "tools/pids"
        return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []

    def end_stand_ins(self):
        for pid in self.stand_in_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def test_a_boot_ended_at_the_limit_leaves_neither_qemu_nor_timeout(self):
        self.guest.mkdir(parents=True)
        with self.assertRaises(sessions.TimedOut):
            self.run_guest([self.program], 5)
        self.assertEqual(len(self.stand_in_pids()), 2)  # qemu, and timeout over it
        self.assertEqual([pid for pid in self.stand_in_pids() if alive(pid)], [])

    def test_the_next_run_removes_what_a_killed_build_left(self):
        with self.assertRaises(sessions.TimedOut):
            self.run_guest(["--build"], 5)
        scratch = Path((self.folder / "tools/scratch").read_text().strip())
        self.assertTrue((scratch / "mmdebstrap.root").is_dir())
        self.guest.mkdir(parents=True)  # built meanwhile by another run
        self.end_stand_ins()
        (self.folder / "tools/pids").unlink()
        with self.assertRaises(sessions.TimedOut):
            self.run_guest([self.program], 5)
        self.assertFalse(scratch.exists())
        self.assertEqual(sorted(path.name for path in self.guest.parent.iterdir()),
                         sorted([self.guest.name, self.guest.name + ".lock", "build.lock"]))


if __name__ == "__main__":
    unittest.main()
