"""Rewrites .tar.gz and .zip files that CPack made so that their bytes depend
on the packaged files alone: members sorted by name and owned by root (0/0).

CPack 3.25 adds a folder's files in the order the file system lists them,
which differs from one file system to another, and writes the builder's user
and group into tar and zip members. Names, contents, modes and time stamps are
kept as CPack wrote them.

    sort_archives.py ARCHIVE...
"""

import gzip
import io
import sys
import tarfile
import zipfile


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


for name in sys.argv[1:]:
    if name.endswith(".tar.gz"):
        sort_tar_gz(name)
    elif name.endswith(".zip"):
        sort_zip(name)
    else:
        sys.exit(f"not a .tar.gz or .zip file: {name}")
