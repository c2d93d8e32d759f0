"""Checks the Debian package that the test release made with
dpkg-buildpackage in its first build: what it holds, that lintian finds
nothing but what the overrides explain (its hardening tags among them), and
what neither dpkg nor lintian checks.

CTest passes the folder of that build's files in FIRST_RELEASE_FOLDER, the
paths of the programs of this build tree in HANREDUCE and HANEXPAND, and in
TMPDIR a temporary folder of the test's own in the build tree, which must be
empty when it ends: lintian leaves files of its own in its temporary folder,
which is therefore one of its own, removed after it.
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from datetime import datetime, timezone
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ("hanreduce", "hanexpand")
DOCS = "usr/share/doc/hanscan"
FILES = {
    "usr/bin/hanreduce",
    "usr/bin/hanexpand",
    "usr/share/man/man1/hanreduce.1.gz",
    "usr/share/man/man1/hanexpand.1.gz",
    f"{DOCS}/copyright",
    f"{DOCS}/changelog.Debian.gz",
    f"{DOCS}/opencc/LICENSE.gz",
    f"{DOCS}/opencc/README.md",
    f"{DOCS}/opencc/VERSION",
    "usr/share/lintian/overrides/hanscan",
}
TEMPORARY = Path(os.environ["TMPDIR"])


def setUpModule():
    # Afresh: what a run that was killed left there is the test's own.
    shutil.rmtree(TEMPORARY, ignore_errors=True)
    TEMPORARY.mkdir()


def tearDownModule():
    left = sorted(path.name for path in TEMPORARY.iterdir())
    if left:  # kept for a look, until the next run
        raise AssertionError(f"left in {TEMPORARY}: {', '.join(left)}")
    TEMPORARY.rmdir()


def output_of(*command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True,
                          **options).stdout


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        [cls.package] = Path(os.environ["FIRST_RELEASE_FOLDER"]).glob("hanscan_*.deb")
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.root = Path(folder.name)
        subprocess.run(["dpkg-deb", "--extract", cls.package, cls.root], check=True)

    def test_holds_the_programs_pages_and_documents(self):
        files = {path.relative_to(self.root).as_posix() for path in self.root.rglob("*")
                 if path.is_file()}
        self.assertEqual(files, FILES)

    def test_programs_print_what_the_built_ones_do(self):
        for name in PROGRAMS:
            with self.subTest(name):
                packaged, built = (subprocess.run([path], stdout=subprocess.PIPE, check=True).stdout
                                   for path in (self.root / "usr/bin" / name,
                                                os.environ[name.upper()]))
                self.assertEqual(packaged, built)

    def test_manual_pages_are_dated_as_the_changelog(self):
        timestamp = int(output_of("dpkg-parsechangelog", "-S", "Timestamp", cwd=ROOT))
        date = datetime.fromtimestamp(timestamp, timezone.utc).date().isoformat()
        for name in PROGRAMS:
            with self.subTest(name):
                page = gzip.decompress((self.root / f"usr/share/man/man1/{name}.1.gz").read_bytes())
                self.assertRegex(page.decode(), rf'(?m)^\.TH {name.upper()} 1 "{date}" ')

    def test_copyright_stanzas_name_files_that_exist(self):
        copyright_file = (self.root / DOCS / "copyright").read_text()
        patterns = re.findall(r"^Files:((?:.*\n[ \t].*)*.*)", copyright_file, re.MULTILINE)
        self.assertTrue(patterns)
        for pattern in " ".join(patterns).split():
            with self.subTest(pattern):
                self.assertTrue(any(ROOT.glob(pattern)), "no such file in the source tree")

    def test_lintian_finds_nothing_but_what_the_overrides_explain(self):
        # Its hardening tags cover position-independent executables, fortified
        # functions, read-only relocations and immediate binding.
        with tempfile.TemporaryDirectory(prefix="lintian-") as lintian_temporary:
            result = subprocess.run(["lintian", "--pedantic", "--display-info",
                                     "--fail-on", "error,warning,info,pedantic", self.package],
                                    env=dict(os.environ, TMPDIR=lintian_temporary),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    check=False)
        self.assertEqual(result.returncode, 0, result.stdout)
        # Each override gives its reason in the comment above it.
        lines = (self.root / "usr/share/lintian/overrides/hanscan").read_text().splitlines()
        for previous, line in zip([""] + lines, lines):
            if line.strip() and not line.startswith("#"):
                with self.subTest(line):
                    self.assertTrue(previous.startswith("#"), "no reason above the override")



if __name__ == "__main__":
    unittest.main()
