"""Makes the release twice with release/make_release.sh, in one copy of this
tree, and checks that both runs make the same files, listed in a SHA256SUMS
that sha256sum -c accepts, with every time stamp in them the commit's:

- first in a git checkout of the copy, with one commit at a known time;
- then in the same tree, moved with what the first run left in it to another
  folder (on a memory file system where there is one, which lists folders in
  another order and gives them other sizes), without its git history but given
  that time as SOURCE_DATE_EPOCH, its files readable by their owner alone,
  under another umask and time zone, and, when the test runs as root, as the
  unprivileged user nobody, who then owns it.

    test_release.py VERSION
"""

import calendar
import io
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

from required_tools import require

ROOT = Path(__file__).resolve().parent.parent
TOOLS = {
    "i686-w64-mingw32-g++": "g++-mingw-w64-i686",
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64",
    "dpkg-deb": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "file": "file",
    "git": "git",
}
COMMIT_TIME = 1700000000  # even: zip files keep times to two seconds
RELEASE_SECONDS = 600  # a run takes about fifteen seconds on two cores


class Tree:
    """A copy of the source tree, in a temporary folder of its own, to make the release in."""

    def __init__(self, path, parent=None):
        self.folder = self.new_folder(parent)
        self.tree = Path(self.folder.name) / path
        shutil.copytree(ROOT, self.tree, copy_function=shutil.copyfile,
                        ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
        self.git, self.user = False, None

    @staticmethod
    def new_folder(parent):
        if parent and not os.access(parent, os.W_OK):
            parent = None
        return tempfile.TemporaryDirectory(prefix="hanscan-release-", dir=parent)

    def commit(self):
        """Makes the tree a git checkout with one commit at COMMIT_TIME."""
        git = ["git", "-C", self.tree, "-c", "user.name=Release Test",
               "-c", "user.email=release-test@example.invalid"]
        environment = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
                           GIT_AUTHOR_DATE=f"@{COMMIT_TIME} +0000",
                           GIT_COMMITTER_DATE=f"@{COMMIT_TIME} +0000")
        for command in (["init", "--quiet"], ["add", "--all"],
                        ["commit", "--quiet", "--no-verify", "--message", "Release test"]):
            subprocess.run(git + command, env=environment, check=True)
        self.git = True

    def move(self, path, parent=None, user=None):
        """Moves the tree, and what a release left in it, to another folder,
        without its git history, readable by its owner alone, and owned by
        user where one is given."""
        folder = self.new_folder(parent)
        tree = Path(folder.name) / path
        tree.parent.mkdir(parents=True)
        shutil.move(self.tree, tree)
        self.folder.cleanup()
        self.folder, self.tree, self.git, self.user = folder, tree, False, user
        shutil.rmtree(tree / ".git")
        home = Path(folder.name, "home")
        home.mkdir()
        for entry in [Path(folder.name), *Path(folder.name).rglob("*")]:
            if not entry.is_symlink():
                entry.chmod(entry.stat().st_mode & ~0o077)
            if user:
                os.chown(entry, user.pw_uid, user.pw_gid, follow_symlinks=False)

    def start_release(self, umask, time_zone):
        """Starts release/make_release.sh, which puts the files in the tree's build/release."""
        environment = dict(os.environ, TZ=time_zone)
        environment.pop("SOURCE_DATE_EPOCH", None)
        if not self.git:
            environment["SOURCE_DATE_EPOCH"] = str(COMMIT_TIME)
        command = ["bash", self.tree / "release/make_release.sh"]
        if self.user:
            environment.update(HOME=str(Path(self.folder.name, "home")), USER=self.user.pw_name,
                               LOGNAME=self.user.pw_name)
            command = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                       "--clear-groups", *command]
        return subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                                start_new_session=True, preexec_fn=lambda: os.umask(umask))

    @property
    def release(self):
        return self.tree / "build/release"


def finish(runs):
    """Waits for every run; stops them all where one takes too long, and raises
    where one failed."""
    try:
        for run in runs:
            run.wait(timeout=RELEASE_SECONDS)
    except subprocess.TimeoutExpired:
        for run in runs:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        raise
    for run in runs:
        if run.returncode:
            raise subprocess.CalledProcessError(run.returncode, run.args)


def tar_members(package):
    """The members of a .tar.gz, or of a .deb's control and data archives."""
    if package.suffix != ".deb":
        with tarfile.open(package) as archive:
            return archive.getmembers()
    members = []
    for part in ("--ctrl-tarfile", "--fsys-tarfile"):
        tar = subprocess.run(["dpkg-deb", part, package], stdout=subprocess.PIPE,
                             check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            members += archive.getmembers()
    return members


def time_stamps(package):
    """Every time stamp in a .tar.gz, .zip or .deb, a .deb's own ar members' included."""
    if package.suffix == ".zip":
        with zipfile.ZipFile(package) as archive:  # in UTC: the release script sets TZ
            return {calendar.timegm(member.date_time) for member in archive.infolist()}
    stamps = {member.mtime for member in tar_members(package)}
    if package.suffix == ".deb":
        data, offset = package.read_bytes(), len(b"!<arch>\n")
        while offset < len(data):  # 60-byte headers: name, time, owner, group, mode, size
            header = data[offset:offset + 60]
            stamps.add(int(header[16:28]))
            size = int(header[48:58])
            offset += 60 + size + size % 2
    return stamps


class Release(unittest.TestCase):
    version = None

    @classmethod
    def setUpClass(cls):
        tree = Tree("hanscan")
        cls.addClassCleanup(lambda: tree.folder.cleanup())
        tree.commit()
        finish([tree.start_release(0o022, "UTC")])
        kept = tempfile.TemporaryDirectory(prefix="hanscan-release-")
        cls.addClassCleanup(kept.cleanup)
        first_release = Path(kept.name, "release")
        shutil.copytree(tree.release, first_release)
        tree.move("a/longer/path/to/hanscan", parent="/dev/shm",
                  user=pwd.getpwnam("nobody") if os.geteuid() == 0 else None)
        finish([tree.start_release(0o077, "Pacific/Kiritimati")])
        cls.releases = {"git checkout": first_release, "moved": tree.release}

    def test_every_run_makes_the_same_files_with_their_checksums(self):
        version = self.version
        names = {f"hanscan-{version}-Linux.tar.gz", f"hanscan_{version}-1_amd64.deb",
                 f"hanscan-{version}-win32.zip", f"hanscan-{version}-win64.zip"}
        for run, release in self.releases.items():
            with self.subTest(run):
                self.assertEqual({path.name for path in release.iterdir()}, names | {"SHA256SUMS"})
                subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"],
                               cwd=release, check=True)
        checksums = {run: (release / "SHA256SUMS").read_text()
                     for run, release in self.releases.items()}
        first = checksums["git checkout"]
        self.assertEqual(checksums, dict.fromkeys(checksums, first))
        self.assertEqual({line.split("  ")[1] for line in first.splitlines()}, names)

    def test_every_time_stamp_is_the_commits(self):
        for package in sorted(self.releases["git checkout"].glob("hanscan*")):
            with self.subTest(package.name):
                self.assertEqual(time_stamps(package), {COMMIT_TIME})

    def test_archive_members_are_sorted_and_owned_by_root(self):
        release = self.releases["moved"]  # nobody's, where the test runs as root
        for path in [*release.glob("*.tar.gz"), *release.glob("*.deb")]:
            with self.subTest(path.name):
                members = tar_members(path)
                self.assertEqual({(member.uid, member.gid, member.uname, member.gname)
                                  for member in members}, {(0, 0, "root", "root")})
        with tarfile.open(next(release.glob("*.tar.gz"))) as archive:
            names = archive.getnames()
        self.assertEqual(names, sorted(names))
        for path in release.glob("*.zip"):
            with self.subTest(path.name), zipfile.ZipFile(path) as archive:
                names = archive.namelist()
                self.assertEqual(names, sorted(names))
                # Info-ZIP's field 0x7875 would hold the owner's ids.
                self.assertEqual([member.extra for member in archive.infolist()],
                                 [b""] * len(names))


def main():
    require("the release", TOOLS)
    Release.version = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
