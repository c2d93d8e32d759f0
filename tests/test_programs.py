"""Runs the built hanreduce and hanexpand as a user would, and the README's
view of a listing's characters on listings of its own.

CTest passes their paths in HANREDUCE and HANEXPAND.
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "lcmap"))
import generate_table  # noqa: E402  (the policy the stand-in's table is built with)
import documented  # noqa: E402
from listings import assert_same_listing, listing_of  # noqa: E402

PROGRAMS = {
    # name: (path, dictionary it lists, number of changed units)
    "hanreduce": (os.environ["HANREDUCE"], "TSCharacters.txt", 2966),
    "hanexpand": (os.environ["HANEXPAND"], "STCharacters.txt", 2712),
}


def expected_listing(dictionary):
    pairs = generate_table.single_unit_pairs(generate_table.DATA / dictionary)
    return listing_of(sorted(pairs.items()))


def run(path, args=(), before_exec=None, **options):
    options.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([path, *args], stderr=subprocess.PIPE, preexec_fn=before_exec,
                          timeout=60, check=False, **options)


def run_with_reader_gone(path, before_exec=None):
    """Runs the program into a pipe whose read end is already closed."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        return run(path, stdout=writer, before_exec=before_exec)
    finally:
        os.close(writer)


def close_stdout():
    os.close(1)


def close_stdin():
    os.close(0)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


class Listing(unittest.TestCase):
    def test_lists_exactly_the_dictionary_pairs(self):
        for name, (path, dictionary, changed_units) in PROGRAMS.items():
            with self.subTest(name):
                result = run(path)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(len(result.stdout), 16 * changed_units)
                assert_same_listing(self, result.stdout, expected_listing(dictionary))

    def test_arguments_environment_and_stdin_change_nothing(self):
        for name, (path, _, _) in PROGRAMS.items():
            plain = run(path).stdout
            variants = {
                "arguments": dict(args=["--help", "-x", "萬"]),
                "empty environment": dict(env={}),
                "stdin from /dev/null": dict(stdin=subprocess.DEVNULL),
                "closed stdin": dict(before_exec=close_stdin),
            }
            for variant, options in variants.items():
                with self.subTest(name, variant=variant):
                    result = run(path, **options)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    assert_same_listing(self, result.stdout, plain)


class WriteFailures(unittest.TestCase):
    def assert_write_error(self, result, name, reason):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"{name}: write error: {reason}\n".encode())

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full here")  # macOS
    def test_full_device(self):
        for name, (path, _, _) in PROGRAMS.items():
            with self.subTest(name), open("/dev/full", "wb") as full:
                self.assert_write_error(run(path, stdout=full), name, "No space left on device")

    def test_closed_stdout(self):
        for name, (path, _, _) in PROGRAMS.items():
            with self.subTest(name):
                result = run(path, stdout=None, before_exec=close_stdout)
                self.assert_write_error(result, name, "Bad file descriptor")

    def test_reader_gone_with_sigpipe_ignored(self):
        for name, (path, _, _) in PROGRAMS.items():
            with self.subTest(name):
                result = run_with_reader_gone(path, before_exec=ignore_sigpipe)
                self.assert_write_error(result, name, "Broken pipe")

    def test_reader_gone_ends_the_program_by_sigpipe(self):
        for name, (path, _, _) in PROGRAMS.items():
            with self.subTest(name):
                result = run_with_reader_gone(path)
                self.assertEqual((result.returncode, result.stderr), (-signal.SIGPIPE, b""))


class CharacterView(unittest.TestCase):
    def test_readme_shows_the_characters_of_diffs_lines(self):
        command = documented.sh_block(ROOT / "README.md", "## Comparing two platforms' listings",
                                      "diff build/linux.txt build/wine.txt | perl")
        with tempfile.TemporaryDirectory() as folder:
            build = Path(folder, "build")
            build.mkdir()
            (build / "linux.txt").write_bytes(listing_of([(0x346F, 0x3454), (0x842C, 0x4E07)]))
            (build / "wine.txt").write_bytes(listing_of([(0x842C, 0x4E07), (0xF900, 0x8C48)]))
            # In the C locale, as the characters are UTF-8 whatever the locale.
            result = subprocess.run(["sh", "-ec", command], cwd=folder, capture_output=True,
                                    env={"PATH": os.environ["PATH"], "LC_ALL": "C"},
                                    timeout=60, check=False)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))
        # U+F900 escaped, as an editor's normalisation would make it U+8C48.
        self.assertEqual(result.stdout.decode(),
                         "1d0\n< 0x346F, 0x3454 㑯 㑔\r\n2a2\n> 0xF900, 0x8C48 \uF900 豈\r\n")


if __name__ == "__main__":
    unittest.main()
