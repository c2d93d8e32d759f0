"""Rewrites the packages that CPack made so that their bytes depend on the
packaged files alone, whoever builds them on whatever file system.

CPack 3.25 adds a folder's files to a .tar.gz or .zip in the order the file
system lists them, and writes the builder's user and group into the members:
they are sorted by name and owned by root (0/0), keeping names, contents, modes
and time stamps. In a .deb it counts the folders' own sizes, which differ from
one file system to another, into Installed-Size: dpkg-deb rebuilds it with the
size that dpkg-gencontrol would compute.

    fix_packages.py PACKAGE...
"""

import gzip
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path


def sort_tar_gz(path):
    with tarfile.open(path) as source:
        members = sorted(source.getmembers(), key=lambda member: member.name)
        contents = [source.extractfile(member).read() if member.isfile() else None
                    for member in members]
    # No name or time in the gzip header, as with gzip -n.
    with open(path, "wb") as file, \
            gzip.GzipFile(filename="", mode="wb", fileobj=file, mtime=0) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for member, content in zip(members, contents):
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            archive.addfile(member, None if content is None else io.BytesIO(content))


def sort_zip(path):
    with zipfile.ZipFile(path) as source:
        members = sorted(source.infolist(), key=lambda member: member.filename)
        contents = [source.read(member) for member in members]
    with zipfile.ZipFile(path, "w") as archive:
        for member, content in zip(members, contents):
            member.extra = b""  # the owner's ids, and the time again in UTC
            archive.writestr(member, content)


def fix_deb(path):
    with tempfile.TemporaryDirectory() as folder:
        tree = Path(folder)
        subprocess.run(["dpkg-deb", "--raw-extract", path, tree], check=True)
        # The data tree as dpkg-gencontrol walks it, its root folder included.
        installed = [tree, *(entry for entry in tree.rglob("*")
                             if entry.relative_to(tree).parts[0] != "DEBIAN")]
        # Regular files and links by their size in KiB rounded up, anything else 1 KiB.
        kib = sum(-(-entry.lstat().st_size // 1024)
                  if entry.is_file() or entry.is_symlink() else 1 for entry in installed)
        control = tree / "DEBIAN" / "control"
        control.write_text(re.sub(r"^Installed-Size: \d+$", f"Installed-Size: {kib}",
                                  control.read_text(), flags=re.MULTILINE))
        # dpkg-deb only clamps later times to SOURCE_DATE_EPOCH; the folders
        # and the file made here are new.
        epoch = int(os.environ["SOURCE_DATE_EPOCH"])
        for entry in (tree, tree / "DEBIAN", control):
            os.utime(entry, (epoch, epoch))
        tree.chmod(0o755)  # the package's root folder
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, path],
                       check=True, stdout=subprocess.DEVNULL)


FIXES = {".tar.gz": sort_tar_gz, ".zip": sort_zip, ".deb": fix_deb}

for name in sys.argv[1:]:
    fix = next((fix for suffix, fix in FIXES.items() if name.endswith(suffix)), None)
    if not fix:
        sys.exit(f"not a .tar.gz, .zip or .deb file: {name}")
    fix(name)
