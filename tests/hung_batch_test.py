"""A batch whose Wine hangs or leaves processes behind fails within its time
limit and releases the caller's output, with stand-ins for wine and
wineserver that do so.

    hung_batch_test.py
"""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

import wine_routes

# A case named hang never ends; a server asked to persist starts a daemon in a
# session of its own, as wineserver does, which --kill stops where a file
# kill-works says so. Each notes its process id in pids; all sit in one folder.
FAKE_WINE = """\
#!/bin/bash
echo $$ >>"${0%/*}/pids"
[[ $1 == hang.exe ]] && exec sleep 600
exit 0
"""
FAKE_SERVER = """\
#!/bin/bash
here=${0%/*}
case $1 in
--persistent) setsid sleep 600 & echo $! | tee -a "$here/pids" >"$here/server.pid" ;;
--kill) [[ -e $here/kill-works && -e $here/server.pid ]] && kill -9 "$(cat "$here/server.pid")" ;;
esac
exit 0
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has yet to hear of it.
    return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"


class HungBatch(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        for name, text in (("wine", FAKE_WINE), ("wineserver", FAKE_SERVER)):
            (self.folder / name).write_text(text)
            (self.folder / name).chmod(0o755)
        self.wine = wine_routes.HostWine("a stand-in Wine", self.folder / "wine", "", "win64",
                                         self.folder / "wineserver")
        self.batch = self.folder / "batch"
        self.batch.mkdir()
        (self.batch / "token").write_text("token")
        self.addCleanup(self.end_stand_ins)

    def stand_in_pids(self):
        pids = self.folder / "pids"
        return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []

    def end_stand_ins(self):
        for pid in self.stand_in_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_a_hung_case_fails_at_the_time_limit_and_is_ended(self):
        (self.batch / "cases").write_text("quick file quick.exe\nhung file hang.exe\n")
        (self.folder / "kill-works").touch()
        started = time.monotonic()
        with self.assertRaisesRegex(wine_routes.BatchFailed, r"did not end within 2 s"):
            self.wine.run(self.batch, time_limit=2)
        self.assertLess(time.monotonic() - started, 30)
        self.assertTrue(self.stand_in_pids())
        self.assertEqual([pid for pid in self.stand_in_pids() if alive(pid)], [])

    def test_a_server_left_running_holds_neither_the_output_nor_the_batch(self):
        (self.batch / "cases").write_text("quick file quick.exe\n")
        # The run in a process of its own, with its output on a pipe as under CTest.
        program = textwrap.dedent(f"""\
            import sys
            from pathlib import Path
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            import wine_routes
            wine_routes.HostWine("a stand-in Wine", Path({str(self.folder / "wine")!r}), "",
                                 "win64", Path({str(self.folder / "wineserver")!r})).run(
                Path({str(self.batch)!r}), time_limit=60)
            """)
        run = subprocess.run([sys.executable, "-c", program], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30,
                             check=False)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual((self.batch / "results" / "token").read_text(), "token")
        self.assertEqual((self.batch / "results" / "quick.status").read_text(), "0\n")


if __name__ == "__main__":
    unittest.main()
