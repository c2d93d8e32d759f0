"""Makes the release with release/make_release.sh in a git checkout of this
tree with one commit and a change left uncommitted, then has reprotest make it
again from the committed tree without its git history (given the commit's time
as SOURCE_DATE_EPOCH), with every variation of the build that this machine
allows, and compare the two; diffoscope shows a difference where it is
installed.

The first build runs in the C locale, in a checkout whose files are older than
its commit, in a folder whose name holds a blank (for which dpkg-buildflags
gives no -ffile-prefix-map of its own; reprotest's build path holds none),
into a folder that an earlier run made and that holds an older
release, beside the work folder of a run that was killed, on a memory file system
where /dev/shm is writable, which lists folders in another order than a disk
(where reprotest builds, in the temporary folder), and, when the test runs as
root, as the user nobody, while reprotest builds as root. reprotest's
variations: the build path, the clock (faketime), the time zone, the umask,
the locale (et_EE.UTF-8, which configuring makes sure is generated: elsewhere
glibc would take C, and the variation be void), the number of processors (where there
are more than two), the environment, PATH, the home folder, the kernel's name
and version, address space randomisation and, where a user namespace can be
made, the host and domain names. Left out: the order in which folders list
their files (fileordering), which needs FUSE; and reprotest's own user_group,
which fails with Debian 12's sudo ("a remote host may only be specified when
listing privileges": reprotest passes sudo -h localhost). The record of the
build (.buildinfo) holds its date: it is checked against SHA256SUMS and the
versions installed here, and left out of the comparison, as is the mark of the
script's folder.

The release's listings are checked against what the programs of its .deb
print, and of its .tar.gz unpacked as the README says. Apart, without
building: the folders that the script refuses to empty, and that a stopped
run removes its work folder and stops its builds.

CTest passes the project's version in PROJECT_VERSION, and in
FIRST_RELEASE_FOLDER the folder where the first build's files are kept for the
test debian_package.
"""

import calendar
import hashlib
import io
import os
import pwd
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import documented
from sessions import alive, end_session, run_in_session

ROOT = Path(__file__).resolve().parent.parent
COMMIT_TIME = 1700000000  # even: zip files keep times to two seconds
# Limits for a hang: a build takes under a minute on two cores (reprotest's,
# with its copies, a little more), and 521 s under qemu-user on arm64. Both
# fit within CTest's time-out (tests/CMakeLists.txt) with the rest of the test.
BUILD_SECONDS = 900
REPROTEST_SECONDS = 900
OLDER_PACKAGE, OLDER_CONTENT = "hanscan-0.9.0-Linux.tar.gz", b"an older release\n"
MARK = ".made-by-make_release.sh"  # in every folder that the script makes
PROGRAMS = ("hanreduce", "hanexpand")
OTHER_PROGRAM = "bin/other"  # in the /usr/local that the archive is unpacked into
UNCOMMITTED_CHANGE = "man/program.1.in"  # a change that shows in every Linux package


def variations():
    left_out = ["fileordering", "user_group"]
    if subprocess.run(["unshare", "--user", "--map-root-user", "--uts", "true"],
                      stderr=subprocess.DEVNULL, check=False).returncode:
        left_out.append("domain_host")
        # Void where the kernel makes no user namespace, as in a chroot.
        print("not run here: reprotest's variation of the host and domain names, as no user "
              "namespace can be made here", flush=True)
    return ["--vary=" + ",".join("-" + variation for variation in left_out)]


def time_stamps(package):
    """Every time stamp in a .tar.gz, .zip or .deb, a .deb's own ar members' included."""
    if package.suffix == ".zip":
        with zipfile.ZipFile(package) as archive:  # strip-nondeterminism writes UTC
            return {calendar.timegm(member.date_time) for member in archive.infolist()}
    if package.suffix != ".deb":
        with tarfile.open(package) as archive:
            return {member.mtime for member in archive.getmembers()}
    stamps = set()
    for part in ("--ctrl-tarfile", "--fsys-tarfile"):
        tar = subprocess.run(["dpkg-deb", part, package], stdout=subprocess.PIPE,
                             check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            stamps |= {member.mtime for member in archive.getmembers()}
    data, offset = package.read_bytes(), len(b"!<arch>\n")
    while offset < len(data):  # 60-byte headers: name, time, owner, group, mode, size
        header = data[offset:offset + 60]
        stamps.add(int(header[16:28]))
        size = int(header[48:58])
        offset += 60 + size + size % 2
    return stamps


def as_the_readme_says(beginning, archive, usr_local):
    """Runs in the folder of ARCHIVE the README's command that begins so, of
    those for the Linux archive as root, with USR_LOCAL for /usr/local."""
    command = documented.sh_block(ROOT / "README.md", "### The archive, as root, into /usr/local",
                                  beginning)
    documented.run(documented.filled(command, {
        "<version>": os.environ["PROJECT_VERSION"],
        "<architecture>": output_of(["dpkg", "--print-architecture"]).strip(),
        "/usr/local": usr_local}), cwd=archive.parent)


def unpack_as_the_readme_says(archive, usr_local):
    """Unpacks ARCHIVE into USR_LOCAL, which stands for /usr/local and already
    holds a program of another package."""
    (usr_local / OTHER_PROGRAM).parent.mkdir(parents=True)
    (usr_local / OTHER_PROGRAM).write_text("another package's\n")
    as_the_readme_says("tar -xzf", archive, usr_local)


def git_checkout(tree, commit_time):
    """Makes tree a git checkout with one commit, of commit_time."""
    git = ["git", "-C", tree, "-c", "user.name=Release Test",
           "-c", "user.email=release-test@example.invalid"]
    environment = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
                       GIT_AUTHOR_DATE=f"@{commit_time} +0000",
                       GIT_COMMITTER_DATE=f"@{commit_time} +0000")
    for command in (["init", "--quiet"], ["add", "--all"],
                    ["commit", "--quiet", "--no-verify", "--message", "Release test"]):
        subprocess.run(git + command, env=environment, check=True)
    return output_of(git + ["rev-parse", "HEAD"]).strip()


def deb822_fields(text):
    """The fields of one deb822 paragraph, continuation lines kept."""
    return dict(re.findall(r"^([\w-]+):(.*(?:\n .*)*)", text, re.M))


def output_of(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True,
                          **options).stdout


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kept = Path(os.environ["FIRST_RELEASE_FOLDER"])
        shutil.rmtree(kept, ignore_errors=True)
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        folder = tempfile.TemporaryDirectory(prefix="hanscan release ", dir=shm)
        cls.addClassCleanup(folder.cleanup)
        tree = Path(folder.name, "hanscan")
        shutil.copytree(ROOT, tree, copy_function=shutil.copyfile,
                        ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
        # A checkout older than its last commit: files that no later commit
        # changed keep their older times.
        for entry in tree.rglob("*"):
            os.utime(entry, (COMMIT_TIME - 86400,) * 2)
        cls.commit = git_checkout(tree, COMMIT_TIME)
        changed = tree / UNCOMMITTED_CHANGE
        committed = changed.read_bytes()
        changed.write_bytes(committed + b'.\\" not committed\n')

        # The first build, as reprotest keeps a build: its files under
        # source-root/ at their path in the tree, where an older release was
        # made before.
        control = Path(folder.name, "control")
        cls.release = control / "source-root/build/release"
        cls.release.mkdir(parents=True)
        (cls.release / MARK).touch()
        (cls.release / OLDER_PACKAGE).write_bytes(OLDER_CONTENT)
        killed_run = Path(f"{cls.release}.work")
        killed_run.mkdir()
        (killed_run / MARK).touch()
        (killed_run / "source").mkdir()
        (cls.release / "SHA256SUMS").write_text(
            f"{hashlib.sha256(OLDER_CONTENT).hexdigest()}  {OLDER_PACKAGE}\n")
        environment = {name: value for name, value in os.environ.items()
                       if name != "SOURCE_DATE_EPOCH"}
        reprotest_environment = dict(environment)
        # reprotest's build is in another locale: one that sorts "hanscan_"
        # before "hanscan-".
        environment["LC_ALL"] = "C"
        command = ["bash", tree / "release/make_release.sh", cls.release]
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            home = Path(folder.name, "home")
            home.mkdir()
            for entry in [Path(folder.name), *Path(folder.name).rglob("*")]:
                os.chown(entry, nobody.pw_uid, nobody.pw_gid, follow_symlinks=False)
            command = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                       "--clear-groups", *command]
            environment.update(HOME=str(home), USER="nobody", LOGNAME="nobody")
        status, cls.said = run_in_session(command, BUILD_SECONDS, env=environment)
        if status:
            raise AssertionError(f"release/make_release.sh failed ({status}):\n{cls.said}")
        shutil.copytree(cls.release, kept)
        # The record of the build holds its date, and the mark is no release
        # file: neither is part of the comparison (moving the mark fails where
        # the script made none).
        cls.left_out = Path(folder.name, "left-out")
        cls.left_out.mkdir()
        for path in [*cls.release.glob("*.buildinfo"), cls.release / MARK]:
            shutil.move(path, cls.left_out)

        # reprotest builds the commit's tree: the change goes with the history.
        changed.write_bytes(committed)
        shutil.rmtree(tree / ".git")
        diff = [] if shutil.which("diffoscope") else ["--no-diffoscope"]
        cls.reprotest = run_in_session(
            ["reprotest", *variations(), *diff, "--control-build", control, "--source-root", tree,
             f"SOURCE_DATE_EPOCH={COMMIT_TIME} bash release/make_release.sh",
             "build/release/*.tar.gz build/release/*.deb build/release/*.zip"
             " build/release/*.txt build/release/SHA256SUMS"],
            REPROTEST_SECONDS, env=reprotest_environment, stderr=subprocess.STDOUT)

    def test_makes_the_files_with_their_checksums_and_the_record_of_the_build(self):
        version = os.environ["PROJECT_VERSION"]
        architecture = output_of(["dpkg", "--print-architecture"]).strip()
        names = {f"hanscan-{version}-Linux-{architecture}.tar.gz",
                 f"hanscan_{version}-1_{architecture}.deb",
                 f"hanscan-{version}-win32.zip", f"hanscan-{version}-win64.zip",
                 *(f"{program}-{version}-Linux-{architecture}-opencc.txt" for program in PROGRAMS)}
        self.assertEqual({path.name for path in self.release.iterdir()}, names | {"SHA256SUMS"})
        self.assertFalse(Path(f"{self.release}.work").exists())
        listed = dict(reversed(line.split("  ")) for line in
                      (self.release / "SHA256SUMS").read_text().splitlines())
        self.assertEqual(set(listed), names)
        subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"],
                       cwd=self.release, check=True)

        record = self.left_out / f"hanscan_{version}-1_{architecture}.buildinfo"
        fields = deb822_fields(record.read_text())
        recorded = {name: checksum for checksum, _, name in
                    (line.split() for line in fields["Checksums-Sha256"].splitlines()[1:])}
        self.assertEqual(recorded, listed)
        # The compilers of every file, at the versions installed here.
        built_with = dict(re.findall(r"(\S+) \(= ([^)]+)\)", fields["Installed-Build-Depends"]))
        for package in ("g++", "g++-mingw-w64-i686", "g++-mingw-w64-x86-64", "cmake",
                        "debhelper", "strip-nondeterminism"):
            with self.subTest(package):
                self.assertEqual(built_with.get(package), output_of(
                    ["dpkg-query", "--show", "--showformat=${Version}", package]))

    def test_listings_are_what_the_released_programs_print(self):
        with tempfile.TemporaryDirectory() as unpacked:
            [archive] = self.release.glob("*.tar.gz")
            usr_local = Path(unpacked, "usr-local")
            unpack_as_the_readme_says(archive, usr_local)
            [deb] = self.release.glob("*.deb")
            subprocess.run(["dpkg-deb", "--extract", deb, Path(unpacked, "deb")], check=True)
            folders = {archive.name: usr_local / "bin", deb.name: Path(unpacked, "deb/usr/bin")}
            for program in PROGRAMS:
                [listing] = self.release.glob(f"{program}-*-opencc.txt")
                for package, folder in folders.items():
                    with self.subTest(program=program, package=package):
                        printed = subprocess.run([folder / program], stdout=subprocess.PIPE,
                                                 check=True).stdout
                        self.assertEqual(listing.read_bytes(), printed)

    def test_archive_comes_out_of_usr_local_as_the_readme_says(self):
        with tempfile.TemporaryDirectory() as unpacked:
            [archive] = self.release.glob("*.tar.gz")
            usr_local = Path(unpacked, "usr-local")
            unpack_as_the_readme_says(archive, usr_local)
            as_the_readme_says("tar -tzf", archive, usr_local)
            self.assertEqual([path.relative_to(usr_local).as_posix()
                              for path in usr_local.rglob("*") if not path.is_dir()],
                             [OTHER_PROGRAM])

    def test_names_the_commit_its_time_and_what_it_leaves_out(self):
        self.assertIn(f"Releasing commit {self.commit}\n", self.said)
        self.assertIn(f"(SOURCE_DATE_EPOCH={COMMIT_TIME}), the commit's\n", self.said)
        self.assertIn(f" M {UNCOMMITTED_CHANGE}\n", self.said)

    def test_every_time_stamp_is_the_commits(self):
        for package in sorted(self.release.glob("hanscan*")):
            with self.subTest(package.name):
                self.assertEqual(time_stamps(package), {COMMIT_TIME})

    def test_reprotest_makes_the_same_files(self):
        status, output = self.reprotest
        self.assertEqual(status, 0, output)


def script_alone(folder):
    """A tree, FOLDER/hanscan, that holds the release script alone."""
    tree = Path(folder, "hanscan")
    (tree / "release").mkdir(parents=True)
    shutil.copy(ROOT / "release/make_release.sh", tree / "release")
    return tree


def break_git(tree):
    (tree / ".git").write_text(f"gitdir: {tree}/no-such-folder\n")


def give_checkout_to_nobody(tree):
    git_checkout(tree, COMMIT_TIME)
    nobody = pwd.getpwnam("nobody")
    for entry in [tree, *tree.rglob("*")]:
        os.chown(entry, nobody.pw_uid, nobody.pw_gid, follow_symlinks=False)


class GitRefusal(unittest.TestCase):
    def test_a_checkout_that_git_refuses_is_not_released(self):
        cases = {"a broken .git": (break_git, "not a git repository")}
        if os.geteuid() == 0:
            cases["a checkout of another user"] = (give_checkout_to_nobody,
                                                   "detected dubious ownership")
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("SOURCE_DATE_EPOCH", "SUDO_UID")}
        environment.update(GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        for case, (make_checkout, reason) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                tree = script_alone(folder)
                make_checkout(tree)
                result = subprocess.run(["bash", tree / "release/make_release.sh",
                                         Path(folder, "release")],
                                        env=environment, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=60,
                                        check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(reason, result.stderr)
                self.assertEqual(list(Path(folder).iterdir()), [tree])  # nothing made


# The last entry of a tree's debian/changelog, of 2023-11-13 22:13:20 UTC.
CHANGELOG = """hanscan (1.0.0-1) unstable; urgency=medium

  * Release test.

 -- Release Test <release-test@example.invalid>  Mon, 13 Nov 2023 22:13:20 +0000
"""
FAILING_MAKER = "#!/bin/sh\nexit 1\n"


class TreeWithoutGit(unittest.TestCase):
    def test_says_which_time_its_files_take(self):
        cases = {  # SOURCE_DATE_EPOCH: what the script says before it builds
            None: "Time stamps: 2023-11-13 22:13:20 UTC (SOURCE_DATE_EPOCH=1699913600),"
                  " the date of debian/changelog's last entry, not a commit's",
            str(COMMIT_TIME): "Time stamps: 2023-11-14 22:13:20 UTC"
                              f" (SOURCE_DATE_EPOCH={COMMIT_TIME}), as SOURCE_DATE_EPOCH gives",
        }
        for given, said in cases.items():
            with self.subTest(SOURCE_DATE_EPOCH=given), tempfile.TemporaryDirectory() as folder:
                tree = script_alone(folder)
                (tree / "debian").mkdir()
                (tree / "debian/changelog").write_text(CHANGELOG)
                makers = Path(folder, "makers")  # which stop the builds at once
                makers.mkdir()
                for name in MAKERS:
                    (makers / name).write_text(FAILING_MAKER)
                    (makers / name).chmod(0o755)
                environment = {name: value for name, value in os.environ.items()
                               if name != "SOURCE_DATE_EPOCH"}
                environment["PATH"] = f"{makers}:{os.environ['PATH']}"
                if given:
                    environment["SOURCE_DATE_EPOCH"] = given
                result = subprocess.run(["bash", tree / "release/make_release.sh",
                                         Path(folder, "release")],
                                        env=environment, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, timeout=60,
                                        check=False)
                self.assertIn(said, result.stdout)


def with_notes(folder, *names, notes="notes.txt"):
    """FOLDER with a file of the user's, NOTES, among names like a release's."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in (*names, notes):
        (folder / name).write_text("the user's\n")
    return folder


def link_to(tree, link):
    link.symlink_to(tree)
    return link


def tree_of(folder):
    return {path: path.read_bytes() if path.is_file() else None
            for path in Path(folder).rglob("*")}


class FolderRefusal(unittest.TestCase):
    def test_stops_before_emptying_a_folder_it_did_not_make(self):
        cases = {  # the folder to give, made in the case's folder
            "the checkout": lambda folder, tree: tree,
            "the folder that holds the checkout": lambda folder, tree: folder,
            "a folder with other files": lambda folder, tree: with_notes(folder / "release"),
            "a folder whose only entry is a dot-file":
                lambda folder, tree: with_notes(folder / "release", notes=".notes"),
            "an earlier release with another file":
                lambda folder, tree: with_notes(folder / "release", "SHA256SUMS", OLDER_PACKAGE),
            "a folder named like a release's file":
                lambda folder, tree: with_notes(folder / "release" / OLDER_PACKAGE).parent,
            "a link to the checkout": lambda folder, tree: link_to(tree, folder / "link"),
            "a file": lambda folder, tree: with_notes(folder) / "notes.txt",
            "a work folder that it did not make":
                lambda folder, tree: with_notes(folder / "release.work").with_suffix(""),
        }
        environment = {name: value for name, value in os.environ.items()
                       if name != "SOURCE_DATE_EPOCH"}
        environment.update(GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        for case, given in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                tree = script_alone(folder)
                git_checkout(tree, COMMIT_TIME)
                output = given(Path(folder), tree)
                before = tree_of(folder)
                result = subprocess.run(["bash", tree / "release/make_release.sh", output],
                                        env=environment, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=60,
                                        check=False)
                self.assertEqual(result.returncode, 1)
                # One line, its own: it stopped before git or a build said anything.
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(str(output.resolve()), result.stderr)
                self.assertEqual(tree_of(folder), before)  # nothing made, changed or removed


# Each maker of the release that a stopped run must stop: it notes that it
# started and waits.
MAKERS = ("cmake", "dpkg-buildpackage")
WAITING_MAKER = """#!/bin/sh
echo $$ >"$STARTED/$(basename "$0").$$"
exec sleep 600
"""


class StoppedRun(unittest.TestCase):
    def test_removes_its_work_folder_and_stops_its_builds(self):
        for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(stop.name), tempfile.TemporaryDirectory() as folder:
                tree = script_alone(folder)
                makers, started = Path(folder, "makers"), Path(folder, "started")
                makers.mkdir()
                started.mkdir()
                for name in MAKERS:
                    (makers / name).write_text(WAITING_MAKER)
                    (makers / name).chmod(0o755)
                environment = dict(os.environ, SOURCE_DATE_EPOCH=str(COMMIT_TIME),
                                   STARTED=str(started), PATH=f"{makers}:{os.environ['PATH']}")
                output = Path(folder, "release")
                with subprocess.Popen(["bash", tree / "release/make_release.sh", output],
                                      env=environment, stdout=subprocess.DEVNULL,
                                      start_new_session=True) as script:
                    try:
                        deadline = time.monotonic() + 60
                        while len(list(started.iterdir())) < 3:  # Linux, win32, win64
                            self.assertIsNone(script.poll(), "ended before its makers started")
                            self.assertLess(time.monotonic(), deadline, "the makers never started")
                            time.sleep(0.1)
                        self.assertTrue(Path(f"{output}.work", MARK).exists())
                        script.send_signal(stop)  # to the script alone, not its makers
                        self.assertEqual(script.wait(timeout=60), 128 + stop)
                        self.assertFalse(Path(f"{output}.work").exists())
                        pids = [int(path.read_text()) for path in started.iterdir()]
                        deadline = time.monotonic() + 10  # a signal takes its time
                        while any(map(alive, pids)) and time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertEqual([pid for pid in pids if alive(pid)], [])
                    finally:
                        end_session(script.pid)


if __name__ == "__main__":
    unittest.main()
