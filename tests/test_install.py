"""Installs this build tree into a staging folder and makes its package, as a
user would, and checks what each holds, and how the programs are built.

CTest passes the build tree in BUILD_DIR, its configuration in CONFIG, and the
programs' paths in HANREDUCE and HANEXPAND.
"""

import os
import platform
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

import documented

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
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

    def test_package_holds_what_install_does(self):
        with tempfile.TemporaryDirectory() as packages:
            subprocess.run(["cpack", "--config", Path(os.environ["BUILD_DIR"], "CPackConfig.cmake"),
                            "-C", os.environ["CONFIG"], "-B", packages],
                           check=True, stdout=subprocess.DEVNULL)
            [package] = Path(packages).glob("*.tar.gz")
            # Unpacked as the README says, into a folder that stands for /usr/local.
            prefix = Path(packages, "usr-local")
            prefix.mkdir()
            subprocess.run(["tar", "-xzf", package, "--strip-components=1", "--no-overwrite-dir",
                            "-C", prefix], check=True)
            self.assertEqual(files_under(prefix), set(INSTALLED))
            for name in ("hanreduce", "hanexpand"):
                with self.subTest(name):
                    program = prefix / "bin" / name
                    sections = subprocess.run(["readelf", "-S", "-W", program],
                                              stdout=subprocess.PIPE, text=True, check=True).stdout
                    self.assertNotIn(".symtab", sections)  # stripped
                    self.assertNotIn(".comment", sections)  # the compilers' versions


class Removal(unittest.TestCase):
    def test_removes_what_the_install_listed_and_nothing_else_as_the_readme_says(self):
        removal = documented.sh_block(README, "### On Linux", "xargs")
        # Prefixes that xargs without -d would split or take for quotes, each
        # beside a file named like the prefix's first word, and holding a
        # file of another package.
        for prefix_name, neighbour_name in (("my apps", "my"), ("it's \"-our\" apps", "it's")):
            with self.subTest(prefix_name), tempfile.TemporaryDirectory() as folder:
                prefix, neighbour = Path(folder, prefix_name), Path(folder, neighbour_name)
                neighbour.write_text("a user's own\n")
                (prefix / "bin").mkdir(parents=True)
                (prefix / "bin/other").write_text("another package's\n")
                subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--config",
                                os.environ["CONFIG"], "--prefix", prefix],
                               check=True, stdout=subprocess.DEVNULL)
                self.assertEqual(files_under(prefix), {*INSTALLED, "bin/other"})
                documented.run(documented.filled(removal, {"build/default": os.environ["BUILD_DIR"]}))
                self.assertEqual(files_under(prefix), {"bin/other"})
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
