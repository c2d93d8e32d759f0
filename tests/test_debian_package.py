"""Makes the Debian package of the build given as the argument as the release
script does (under umask 022, fixed by release/fix_packages.py), and checks
what it holds and what lintian says of it.

    test_debian_package.py BUILD_DIR
    test_debian_package.py --missing-tool
"""

import gzip
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
from email.utils import parsedate_to_datetime
from pathlib import Path

from required_tools import require

ROOT = Path(__file__).resolve().parent.parent
TOOLS = {"dpkg-deb": "dpkg", "dpkg-shlibdeps": "dpkg-dev", "file": "file", "lintian": "lintian",
         "hardening-check": "devscripts"}
PROGRAMS = ("hanreduce", "hanexpand")
DOCS = "usr/share/doc/hanscan"
FILES = {
    "usr/bin/hanreduce": 0o755,
    "usr/bin/hanexpand": 0o755,
    "usr/share/man/man1/hanreduce.1.gz": 0o644,
    "usr/share/man/man1/hanexpand.1.gz": 0o644,
    f"{DOCS}/copyright": 0o644,
    f"{DOCS}/changelog.Debian.gz": 0o644,
    f"{DOCS}/opencc/LICENSE": 0o644,
    f"{DOCS}/opencc/README.md": 0o644,
    "usr/share/lintian/overrides/hanscan": 0o644,
}
# hardening-check's verdicts on each program. It finds no stack protector
# where no function keeps an array or an addressed variable on the stack,
# which is so here once the lookups are inlined; and it looks for control-flow
# protection in a note that a program has only where every object linked into
# it has one, which Debian 12's C library start files do not.
HARDENING = {
    "Position Independent Executable": "yes",
    "Fortify Source functions": "yes",
    "Read-only relocations": "yes",
    "Immediate binding": "yes",
}


def release_umask():
    """Sets the umask that release/make_release.sh sets."""
    os.umask(0o022)


def paragraphs(text):
    """The stanzas of a deb822 file, each as {field: value}, continuation lines kept."""
    return [dict(re.findall(r"^(\S+?):[ \t]*(.*(?:\n[ \t].*)*)", stanza, re.MULTILINE))
            for stanza in re.split(r"\n\s*\n", text.strip())]


class DebianPackage(unittest.TestCase):
    build = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = Path(cls.folder.name)
        subprocess.run(["cpack", "-G", "DEB", "--config", cls.build / "CPackConfig.cmake",
                        "-B", folder], check=True, stdout=subprocess.DEVNULL,
                       preexec_fn=release_umask)
        packages = list(folder.glob("*.deb"))
        assert len(packages) == 1, packages
        cls.package = packages[0]
        subprocess.run([sys.executable, ROOT / "release" / "fix_packages.py", cls.package],
                       env=dict(os.environ, SOURCE_DATE_EPOCH="1797195146"), check=True,
                       preexec_fn=release_umask)
        cls.root = folder / "root"
        subprocess.run(["dpkg-deb", "--extract", cls.package, cls.root], check=True)
        changelog = gzip.decompress((cls.root / DOCS / "changelog.Debian.gz").read_bytes()).decode()
        cls.date = parsedate_to_datetime(
            re.search(r"^ -- .+?  (.+)$", changelog, re.MULTILINE).group(1)).date()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "--field", self.package, name], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.rstrip("\n")

    def test_name_and_fields(self):
        version = self.field("Version")
        self.assertRegex(version, r"\A\d+\.\d+\.\d+-1\Z")
        self.assertEqual(self.package.name, f"hanscan_{version}_amd64.deb")
        self.assertEqual([self.field(name) for name in ("Package", "Architecture", "Section")],
                         ["hanscan", "amd64", "utils"])
        self.assertRegex(self.field("Depends"), r"\blibc6 \(>= [\d.]+\)")
        synopsis, *long_description = self.field("Description").splitlines()
        self.assertLess(len(synopsis), 80)
        self.assertGreaterEqual(len(long_description), 2)

    def test_holds_the_programs_pages_and_documents_owned_by_root(self):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.package], check=True,
                              stdout=subprocess.PIPE).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            members = archive.getmembers()
        files = {member.name.removeprefix("./"): member.mode for member in members
                 if member.isfile()}
        self.assertEqual(files, FILES)
        for member in members:
            with self.subTest(member.name):
                self.assertEqual((member.uid, member.gid, member.uname, member.gname),
                                 (0, 0, "root", "root"))
                if member.isdir():
                    self.assertEqual(member.mode, 0o755)

    def test_programs_print_what_the_built_ones_do(self):
        for name in PROGRAMS:
            with self.subTest(name):
                packaged, built = (subprocess.run([path], stdout=subprocess.PIPE, check=True).stdout
                                   for path in (self.root / "usr/bin" / name, self.build / name))
                self.assertEqual(packaged, built)

    def test_programs_are_hardened(self):
        for name in PROGRAMS:
            with self.subTest(name):
                report = subprocess.run(["hardening-check", self.root / "usr/bin" / name],
                                        stdout=subprocess.PIPE, text=True, check=False).stdout
                verdicts = dict(re.findall(r"^ (.+?): (\w+)", report, re.MULTILINE))
                self.assertEqual({feature: verdicts.get(feature) for feature in HARDENING},
                                 HARDENING, report)
                # Control-flow protection: the program's own functions start
                # with an indirect branch target (seen in the built program,
                # which still has its symbols).
                main = subprocess.run(["objdump", "--disassemble=main", self.build / name],
                                      stdout=subprocess.PIPE, text=True, check=True).stdout
                self.assertRegex(main, r"<main>:\n\s+[0-9a-f]+:\s+f3 0f 1e fa\s+endbr64\n")

    def test_manual_pages_are_compressed_and_dated_as_the_changelog(self):
        for name in PROGRAMS:
            with self.subTest(name):
                compressed = (self.root / f"usr/share/man/man1/{name}.1.gz").read_bytes()
                flags, mtime = compressed[3], compressed[4:8]
                self.assertEqual((flags & 0x08, mtime), (0, bytes(4)))  # FNAME, MTIME
                self.assertRegex(gzip.decompress(compressed).decode(),
                                 rf'(?m)^\.TH {name.upper()} 1 "{self.date.isoformat()}" ')

    def test_copyright_names_both_licences_in_the_machine_readable_format(self):
        header, *stanzas = paragraphs((self.root / DOCS / "copyright").read_text())
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        licences = {stanza["Files"].split()[0]: stanza["License"]
                    for stanza in stanzas if "Files" in stanza}
        self.assertEqual(licences, {"*": "Apache-2.0", "third_party/opencc/*": "Apache-2.0"})
        texts = [stanza["License"] for stanza in stanzas if "Files" not in stanza]
        self.assertEqual(len(texts), 1)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", texts[0])

    def test_changelog_names_the_package_version(self):
        changelog = gzip.decompress((self.root / DOCS / "changelog.Debian.gz").read_bytes())
        self.assertRegex(changelog.decode(), rf"\Ahanscan \({re.escape(self.field('Version'))}\) ")

    def test_lintian_reports_only_overridden_tags_each_with_its_reason(self):
        result = subprocess.run(["lintian", "--pedantic", "-I", "--show-overrides", self.package],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                check=False)
        lines = result.stdout.splitlines()
        # An override's comment comes before it as "N:" lines.
        unexplained = [line for previous, line in zip([""] + lines, lines)
                       if not line.startswith("N: ")
                       and not (line.startswith("O: ") and previous.startswith("N: "))]
        self.assertEqual((result.returncode, unexplained), (0, []), result.stdout)


def main():
    require("the Debian package", TOOLS)
    DebianPackage.build = Path(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
