"""Installs this build tree into a staging folder and makes its package, as a
user would, and checks what each holds, and how the programs are built; and
runs the README's commands that unpack the package and remove it again, and
that remove an install, as the README writes them.

CTest passes the build tree in BUILD_DIR, its configuration in CONFIG, the
version and machine in the package's name in PROJECT_VERSION and
ARCHITECTURE, and the programs' paths in HANREDUCE and HANEXPAND.
"""

import os
import platform
import re
import stat
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

import documented

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
# The README's headings of the two ways to install the archive.
AS_ROOT = "### The archive, as root, into /usr/local"
AS_YOURSELF = "### The archive, as yourself, into ~/.local"
OTHER_PROGRAM = "bin/other"  # of another package, in the folder installed into
INSTALLED = {
    "bin/hanreduce": None,
    "bin/hanexpand": None,
    "share/man/man1/hanreduce.1": None,
    "share/man/man1/hanexpand.1": None,
    "share/doc/hanscan/LICENSE": ROOT / "LICENSE",
    "share/doc/hanscan/opencc/LICENSE": ROOT / "third_party/opencc/LICENSE",
    "share/doc/hanscan/opencc/README.md": ROOT / "third_party/opencc/README.md",
    "share/doc/hanscan/opencc/VERSION": ROOT / "third_party/opencc/VERSION",
}


def manual_page(prefix, name):
    return (prefix / f"share/man/man1/{name}.1").read_text()


def files_under(folder):
    return {path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file()}


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.staging = tempfile.TemporaryDirectory()
        cls.prefix = Path(cls.staging.name)
        subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--config",
                        os.environ["CONFIG"], "--prefix", cls.prefix],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.staging.cleanup()

    def test_holds_the_programs_their_pages_and_both_licences(self):
        self.assertEqual(files_under(self.prefix), set(INSTALLED))
        for path, source in INSTALLED.items():
            if source:
                with self.subTest(path):
                    self.assertEqual((self.prefix / path).read_bytes(), source.read_bytes())

    def test_manual_pages_render_without_warnings(self):
        for name in ("hanreduce", "hanexpand"):
            with self.subTest(name):
                result = subprocess.run(["groff", "-man", "-ww", "-z"],
                                        input=manual_page(self.prefix, name),
                                        stderr=subprocess.PIPE, text=True, check=False)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_manual_page_examples_are_the_programs_own_lines(self):
        for name in ("hanreduce", "hanexpand"):
            with self.subTest(name):
                page = manual_page(self.prefix, name)
                examples = re.findall(r"^0x[0-9A-F]{4}, 0x[0-9A-F]{4}$", page, re.MULTILINE)
                listing = subprocess.run([self.prefix / "bin" / name], stdout=subprocess.PIPE,
                                         check=True, text=True).stdout.splitlines()
                self.assertEqual(examples[:2], listing[:2])  # the page shows "head -n 2"
                self.assertLessEqual(set(examples), set(listing))


class Package(unittest.TestCase):
    """The .tar.gz, unpacked and removed again with the README's commands: as
    root into a folder that stands for /usr/local, and as a user into
    ~/.local in a home of the test's own."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.folder = Path(folder.name)
        subprocess.run(["cpack", "--config", Path(os.environ["BUILD_DIR"], "CPackConfig.cmake"),
                        "-C", os.environ["CONFIG"], "-B", cls.folder],
                       check=True, stdout=subprocess.DEVNULL)
        cls.name = {"<version>": os.environ["PROJECT_VERSION"],
                    "<architecture>": os.environ["ARCHITECTURE"]}

    def readme(self, heading, beginning, stand_in=None):
        """The README's block, with the archive's name filled in and the
        folder that stands for another."""
        return documented.filled(documented.sh_block(README, heading, beginning),
                                 {**self.name, **(stand_in or {})})

    def test_every_entry_lies_under_the_folder_of_the_archive_s_name(self):
        # Where one does not, --strip-components=1 takes off its first folder.
        folder = f"hanscan-{os.environ['PROJECT_VERSION']}-Linux-{os.environ['ARCHITECTURE']}"
        with tarfile.open(self.folder / f"{folder}.tar.gz") as archive:
            self.assertEqual([name for name in archive.getnames()
                              if name != folder and not name.startswith(folder + "/")], [])

    def test_comes_into_usr_local_and_out_again_as_the_readme_says(self):
        usr_local = self.folder / "usr-local"
        (usr_local / "bin").mkdir(parents=True)
        (usr_local / "bin").chmod(0o2775)  # not the archive's mode, which must not take its place
        (usr_local / OTHER_PROGRAM).write_text("another package's\n")
        stand_in = {"/usr/local": usr_local}
        documented.run(self.readme(AS_ROOT, "tar -xzf", stand_in), cwd=self.folder)
        self.assertEqual(files_under(usr_local), {*INSTALLED, OTHER_PROGRAM})
        self.assertEqual(stat.S_IMODE((usr_local / "bin").stat().st_mode), 0o2775)
        for name in ("hanreduce", "hanexpand"):
            with self.subTest(name):
                sections = subprocess.run(["readelf", "-S", "-W", usr_local / "bin" / name],
                                          stdout=subprocess.PIPE, text=True, check=True).stdout
                self.assertNotIn(".symtab", sections)  # stripped
                self.assertNotIn(".comment", sections)  # the compilers' versions
        documented.run(self.readme(AS_ROOT, "tar -tzf", stand_in), cwd=self.folder)
        self.assertEqual(files_under(usr_local), {OTHER_PROGRAM})

    def test_comes_into_a_home_s_local_and_out_again_as_the_readme_says(self):
        home = self.folder / "a user's home"  # which the commands must quote
        home.mkdir()
        user = dict(os.environ, HOME=str(home))
        local = home / ".local"  # not there yet, as in a new user's home
        documented.run(self.readme(AS_YOURSELF, "mkdir"), cwd=self.folder, env=user)
        self.assertEqual(files_under(local), set(INSTALLED))
        found = documented.run(documented.sh_block(README, AS_YOURSELF, "PATH=") +
                               "command -v hanreduce hanexpand\n",
                               env=user, stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(found.splitlines(), [str(local / "bin/hanreduce"),
                                              str(local / "bin/hanexpand")])
        documented.run(self.readme(AS_YOURSELF, "tar -tzf"), cwd=self.folder, env=user)
        self.assertEqual(files_under(local), set())


class Removal(unittest.TestCase):
    def test_removes_what_the_install_listed_and_nothing_else_as_the_readme_says(self):
        removal = documented.sh_block(README, "### On Linux", "xargs")
        # Prefixes that xargs without -d would split or take for quotes, each
        # beside a file named like the prefix's first word, and holding a
        # file of another package. The manifest's last path has no newline
        # after it, as CMake writes it.
        for prefix_name, neighbour_name in (("my apps", "my"), ("it's \"-our\" apps", "it's")):
            with self.subTest(prefix_name), tempfile.TemporaryDirectory() as folder:
                prefix, neighbour = Path(folder, prefix_name), Path(folder, neighbour_name)
                neighbour.write_text("a user's own\n")
                (prefix / OTHER_PROGRAM).parent.mkdir(parents=True)
                (prefix / OTHER_PROGRAM).write_text("another package's\n")
                subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--config",
                                os.environ["CONFIG"], "--prefix", prefix],
                               check=True, stdout=subprocess.DEVNULL)
                self.assertEqual(files_under(prefix), {*INSTALLED, OTHER_PROGRAM})
                documented.run(documented.filled(removal,
                                                 {"build/default": os.environ["BUILD_DIR"]}))
                self.assertEqual(files_under(prefix), {OTHER_PROGRAM})
                self.assertEqual(neighbour.read_text(), "a user's own\n")


# How a function starts under each processor's control-flow protection, as
# objdump shows it: x86's endbr64 (-fcf-protection), or Arm's bti c or
# paciasp, which is a branch target too (-mbranch-protection=standard).
BRANCH_TARGETS = {
    "x86_64": r"f3 0f 1e fa\s+endbr64",
    "aarch64": r"(d503245f\s+bti\s+c|d503233f\s+paciasp)",
}


class Build(unittest.TestCase):
    @unittest.skipUnless(platform.machine() in BRANCH_TARGETS,
                         f"no control-flow protection known for {platform.machine()}")
    def test_functions_start_with_an_indirect_branch_target(self):
        # The protection that every build takes from build_settings, the
        # Debian package's too; the programs here still have their symbols.
        for name in ("hanreduce", "hanexpand"):
            with self.subTest(name):
                main = subprocess.run(["objdump", "--disassemble=main", os.environ[name.upper()]],
                                      stdout=subprocess.PIPE, text=True, check=True).stdout
                self.assertRegex(main, r"<main>:\n\s+[0-9a-f]+:\s+" +
                                 BRANCH_TARGETS[platform.machine()] + r"\n")


if __name__ == "__main__":
    unittest.main()
