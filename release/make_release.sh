#!/usr/bin/env bash
# Builds the release from scratch: the Linux .tar.gz and .deb, the 32-bit and
# 64-bit Windows .zip files, and SHA256SUMS over them, in OUTPUT_DIR
# (build/release unless given). Anyone who runs it on the same commit gets the
# same bytes, as root or not, under any umask, time zone or clone path.
#
#     release/make_release.sh [OUTPUT_DIR]
#
# It runs no tests: `cmake --workflow --preset dev` does, the test release
# among them.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
output=$(realpath -m "${1:-$source_dir/build/release}")
work=$output.work

# Every time stamp in the files is the commit's (or SOURCE_DATE_EPOCH's, when
# set); a tree without git history uses the date of its version, as its entry
# in the Debian changelog gives it, like dpkg-buildpackage.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    if [[ $(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]]; then
        SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
    else
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)
    fi
fi
export SOURCE_DATE_EPOCH
# Zip members store local time; modes of new folders follow the umask; the
# checksum list is sorted.
export TZ=UTC LC_ALL=C
umask 022

rm -rf "$output" "$work"
mkdir -p "$output" "$work"
cd "$source_dir"  # where cmake finds the presets
# The packages are made side by side: one alone leaves most of two cores idle,
# configuring above all. Each logs apart and says when it failed.
logged() {  # NAME COMMAND...
    "${@:2}" >"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; echo "making the $1 package failed" >&2; return 1; }
}
cpack_package() {  # PRESET GENERATOR
    cmake --preset "$1" -B "$work/$1" && cmake --build "$work/$1" --parallel "$(nproc)" &&
        (cd "$work/$1" && cpack -G "$2" -B "$work/$1/packages") &&
        mv "$work/$1/packages/"hanscan-* "$work/"
}
# dpkg-buildpackage builds in the tree it is given and leaves its files
# beside it: in a copy of the source, without the builds and the history, whose
# files are all of SOURCE_DATE_EPOCH (dpkg-deb only brings later times down to
# it, and a checkout may be older than its last commit). The debug symbols
# package that debhelper makes beside it is not released.
# The .tar.gz comes from the same build: CPack would add the folder's entries
# in the order the file system lists them, owned by the builder, so GNU tar
# makes the archive again from them.
linux_packages() {
    local source=$work/debian/source archive name
    mkdir -p "$source" "$work/tar" &&
        tar --create --anchored --exclude=./build --exclude=./.git \
            --mtime="@$SOURCE_DATE_EPOCH" -C "$source_dir" . |
        tar --extract -C "$source" &&
        (cd "$source" && dpkg-buildpackage --build=binary --no-sign --jobs-try=auto) &&
        mv "$work/debian/hanscan_"*.deb "$output/" &&
        cpack -G TGZ --config "$(echo "$source"/obj-*/CPackConfig.cmake)" -B "$work/cpack" &&
        archive=$(echo "$work"/cpack/*.tar.gz) && name=$(basename "$archive" .tar.gz) &&
        tar -xzf "$archive" -C "$work/tar" &&
        tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 \
            --mtime="@$SOURCE_DATE_EPOCH" -C "$work/tar" -- "$name" |
        gzip -9n >"$output/$name.tar.gz"
}
makers=()
logged Linux linux_packages & makers+=($!)
logged win32 cpack_package windows-i686 ZIP & makers+=($!)
logged win64 cpack_package windows-x86_64 ZIP & makers+=($!)
failed=0
for maker in "${makers[@]}"; do
    wait "$maker" || failed=1
done
((!failed))
# CPack's zip files list the files in the file system's order, with the
# builder's user and group: strip-nondeterminism, which debhelper runs on
# every package, sorts them and makes each root's, of SOURCE_DATE_EPOCH.
strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$work"/*.zip
mv "$work"/*.zip "$output/"
rm -rf "$work"

cd "$output"
sha256sum -- * >SHA256SUMS
cat SHA256SUMS
echo "Made in $output without running the tests: cmake --workflow --preset dev runs them."
