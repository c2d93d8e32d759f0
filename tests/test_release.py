"""Makes the release twice with release/make_release.sh, from two copies of
this source tree in different folders (one on a memory file system where
there is one, which lists folders in another order and gives them other
sizes), under different umasks and time zones, some seconds apart. Both must
make the same files, listed in a SHA256SUMS that sha256sum -c accepts.

    test_release.py VERSION
    test_release.py --missing-tool
"""

import os
import shutil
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
}
BUILDS = (  # umask, time zone, file system to copy to (default: the temporary folder's), path
    (0o022, "UTC", None, "hanscan"),
    (0o077, "Pacific/Kiritimati", "/dev/shm", "a/longer/path/to/hanscan"),
)


def make_release(folder, umask, time_zone):
    """Copies the source tree to folder, as files made under umask, and makes the release."""
    previous = os.umask(umask)
    try:
        shutil.copytree(ROOT, folder, copy_function=shutil.copyfile,
                        ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
    finally:
        os.umask(previous)
    subprocess.run(["bash", folder / "release/make_release.sh"], check=True,
                   env=dict(os.environ, TZ=time_zone), preexec_fn=lambda: os.umask(umask),
                   stdout=subprocess.DEVNULL)
    return folder / "build/release"


class Release(unittest.TestCase):
    version = None

    @classmethod
    def setUpClass(cls):
        cls.folders = []
        cls.releases = []
        for umask, time_zone, parent, path in BUILDS:
            if parent and not os.access(parent, os.W_OK):
                parent = None
            cls.folders.append(tempfile.TemporaryDirectory(prefix="hanscan-release-", dir=parent))
            copy = Path(cls.folders[-1].name) / path
            cls.releases.append(make_release(copy, umask, time_zone))

    @classmethod
    def tearDownClass(cls):
        for folder in cls.folders:
            folder.cleanup()

    def test_both_builds_make_the_same_files_with_their_checksums(self):
        version = self.version
        names = {f"hanscan-{version}-Linux.tar.gz", f"hanscan_{version}-1_amd64.deb",
                 f"hanscan-{version}-win32.zip", f"hanscan-{version}-win64.zip"}
        for release in self.releases:
            with self.subTest(str(release)):
                self.assertEqual({path.name for path in release.iterdir()}, names | {"SHA256SUMS"})
                subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"],
                               cwd=release, check=True)
        first, second = ((release / "SHA256SUMS").read_text() for release in self.releases)
        self.assertEqual(first, second)
        self.assertEqual({line.split("  ")[1] for line in first.splitlines()}, names)

    def test_archive_members_are_sorted_and_owned_by_root(self):
        release = self.releases[-1]
        with tarfile.open(next(release.glob("*.tar.gz"))) as archive:
            members = archive.getmembers()
        self.assertEqual([member.name for member in members],
                         sorted(member.name for member in members))
        self.assertEqual({(member.uid, member.gid, member.uname, member.gname)
                          for member in members}, {(0, 0, "root", "root")})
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
