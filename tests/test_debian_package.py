"""Makes the Debian package of the build given as the argument as the release
script does (under umask 022, fixed by release/fix_packages.py), and checks
its control fields, what it holds, how its programs are hardened and what
lintian says of it.

    test_debian_package.py BUILD_DIR
"""

import gzip
import io
import math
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


def wrapped(text):
    """A pattern of text as a deb822 value wraps it: any line breaks, and
    paragraphs apart by " ." lines."""
    return r"\s+(?:\.\s+)?".join(map(re.escape, text.split()))


# The control paragraph. Version and Installed-Size are derived in the test;
# a pattern stands for a value that follows the build machine's libraries.
CONTROL = {
    "Package": "hanscan",
    "Architecture": "amd64",
    "Maintainer": "hanscan maintainers <maintainers@users.noreply.c-seed-23b395c4.example>",
    "Depends": re.compile(r"libc6 \(>= 2\.\d+\)"),
    "Section": "utils",
    "Priority": "optional",
    "Description": """\
One-unit Chinese script conversion listings of the platform's LCMapStringW
 hanreduce and hanexpand print the one-character conversion table between
 Traditional and Simplified Chinese: each converts every UTF-16 code unit from
 0x0020 to 0xFFFE on its own with the locale mapping function LCMapStringW, and
 lists each unit that comes back different, one line per unit.
 .
 On Linux the function is a stand-in, backed by a table generated from the
 character dictionaries of OpenCC 1.4.2.""",
}
APACHE_NOTICE = re.search(r"Licensed under the Apache License.*?under the License\.",
                          (ROOT / "LICENSE").read_text(), re.DOTALL).group()
# The copyright file, stanza by stanza.
COPYRIGHT = (
    {"Format": "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
     "Upstream-Name": "hanscan",
     "Comment": re.compile(r".*/usr/share/doc/hanscan/opencc .*", re.DOTALL)},
    {"Files": "*",
     "Copyright": "2026 the hanscan maintainers",
     "License": "Apache-2.0"},
    {"Files": "third_party/opencc/*\n lcmap/conversion_table.inc",
     "Copyright": "Carbo Kuo <byvoid@byvoid.com> and the OpenCC contributors",
     "License": "Apache-2.0",
     "Comment": re.compile(r".*TSCharacters\.txt and STCharacters\.txt of\s+OpenCC 1\.4\.2.*",
                           re.DOTALL)},
    {"License": re.compile("Apache-2\\.0\n " + wrapped(
        f"{APACHE_NOTICE} On Debian systems, the full text of the Apache License, Version 2.0"
        " can be found in the file /usr/share/common-licenses/Apache-2.0."))},
)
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


def installed_size_kib(members):
    """Installed-Size as dpkg-gencontrol counts the data tree: regular files
    and symbolic links by their size in KiB rounded up, 1 for every other
    entry (folders, the root folder among them)."""
    return sum(math.ceil(member.size / 1024) if member.isfile() else
               math.ceil(len(member.linkname.encode()) / 1024) if member.issym() else 1
               for member in members)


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
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", cls.package], check=True,
                              stdout=subprocess.PIPE).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            cls.members = archive.getmembers()
        changelog = gzip.decompress((cls.root / DOCS / "changelog.Debian.gz").read_bytes()).decode()
        cls.version = re.match(r"hanscan \((\S+)\) ", changelog).group(1)
        cls.date = parsedate_to_datetime(
            re.search(r"^ -- .+?  (.+)$", changelog, re.MULTILINE).group(1)).date()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def assert_fields(self, stanza, expected):
        """The stanza has the expected fields, each value equal or matched in full."""
        self.assertEqual(sorted(stanza), sorted(expected))
        for name, value in expected.items():
            with self.subTest(name):
                if isinstance(value, re.Pattern):
                    self.assertRegex(stanza[name], re.compile(rf"\A(?:{value.pattern})\Z",
                                                              value.flags))
                else:
                    self.assertEqual(stanza[name], value)

    def test_control_fields_name_the_changelogs_version_and_the_installed_size(self):
        control = subprocess.run(["dpkg-deb", "--info", self.package, "control"], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        [fields] = paragraphs(control)
        self.assert_fields(fields, CONTROL | {
            "Version": self.version,
            "Installed-Size": str(installed_size_kib(self.members)),
        })
        self.assertEqual(self.package.name, f"hanscan_{self.version}_amd64.deb")

    def test_holds_the_programs_pages_and_documents_owned_by_root(self):
        files = {member.name.removeprefix("./"): member.mode for member in self.members
                 if member.isfile()}
        self.assertEqual(files, FILES)
        for member in self.members:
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

    def test_copyright_stanzas_name_the_licences_of_files_that_exist(self):
        stanzas = paragraphs((self.root / DOCS / "copyright").read_text())
        self.assertEqual(len(stanzas), len(COPYRIGHT))
        for stanza, expected in zip(stanzas, COPYRIGHT):
            self.assert_fields(stanza, expected)
            for pattern in stanza.get("Files", "").split():
                with self.subTest(pattern):
                    self.assertTrue(any(ROOT.glob(pattern)), "no such file in the source tree")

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
