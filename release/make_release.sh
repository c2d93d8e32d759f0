#!/usr/bin/env bash
# Builds the release from scratch: the Linux .tar.gz and .deb, the 32-bit and
# 64-bit Windows .zip files, the listings that the Linux programs print, and
# SHA256SUMS over them, in OUTPUT_DIR (build/release unless given, emptied
# first). The listings, hanreduce-VERSION-Linux-ARCH-opencc.txt and
# hanexpand-..., the programs' bytes as they print them, are named for the
# program, the machine and OpenCC, whose data the Linux stand-in's table is
# made from: they are no listing of Windows' LCMapStringW, which nothing here
# runs. Anyone who runs it on the same commit with the same tools gets the
# same bytes, as root or not, under any umask, time zone, locale or clone
# path. Beside them, the record of the build, hanscan_VERSION_ARCH.buildinfo
# in Debian's format, names the version of every package that built them (the
# cross compilers of the .zip files among them) and their checksums; it holds
# the build's date, so it is not one of the files that are the same.
#
#     release/make_release.sh [OUTPUT_DIR]
#
# In a git checkout the release is of the last commit: `git archive HEAD`,
# whatever the work tree holds beside it (the changed and untracked files it
# leaves out are named). Where git refuses the checkout (a broken .git, or
# one owned by another user), it stops with git's reason. A tree without
# .git, such as an unpacked source archive, is released as it is, without its
# build/ folder, with the time stamps of debian/changelog's last entry unless
# SOURCE_DATE_EPOCH gives the commit's: other bytes than the commit's release
# (the script says which time it took). Every build runs from that copy, in
# OUTPUT_DIR.work, which is removed at the end, also when the script is
# stopped (a killed run's is removed by the next).
#
# It empties only folders that it made, which bear the file
# .made-by-make_release.sh, and, for OUTPUT_DIR, an empty folder or one that
# holds nothing but an earlier release's files. Any other folder (a checkout,
# one that holds a checkout, one with other files, or a link to one) stops it
# before it reads git or touches a file.
#
# It runs no tests: `cmake --workflow --preset full` does, the test release
# among them.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
# Links resolved: a link is judged, and emptied, as the folder it leads to.
output=$(realpath -m "${1:-$source_dir/build/release}")
work=$output.work
source=$work/source
mark=.made-by-make_release.sh

# Whether FOLDER may be emptied: it does not exist, is empty, or bears the
# mark; with --or-release, also where it holds an earlier release's files
# alone, as one made before the mark was does. Where not, it says why.
may_empty() (  # FOLDER [--or-release]
    shopt -s nullglob dotglob
    [[ -e $1 ]] || exit 0
    [[ -d $1 ]] || { echo "no release: $1 is no folder" >&2; exit 1; }
    [[ ! -e $1/$mark ]] || exit 0
    for entry in "$1"/*; do
        if [[ ${2:-} == --or-release && -f $entry ]]; then
            case ${entry##*/} in
                hanscan-*.tar.gz | hanscan_*.deb | hanscan-*-win32.zip | hanscan-*-win64.zip | \
                    hanreduce-*-opencc.txt | hanexpand-*-opencc.txt | SHA256SUMS | hanscan_*.buildinfo)
                    continue ;;
            esac
        fi
        echo "no release: $1 holds ${entry##*/} and bears no $mark:" \
            "this script did not make it, and does not empty it" >&2
        exit 1
    done
)
may_empty "$output" --or-release
may_empty "$work"

# Every time stamp in the files is the commit's (or SOURCE_DATE_EPOCH's, when
# set); a tree without git history uses the date of its version, as its entry
# in the Debian changelog gives it, like dpkg-buildpackage. The files' bytes
# depend on it, so the script says which it took.
time_stamps_from="as SOURCE_DATE_EPOCH gives"
if [[ -e $source_dir/.git ]]; then
    commit=$(git -C "$source_dir" rev-parse --verify HEAD) ||
        { echo "no release: git cannot read the commit of $source_dir (above)" >&2; exit 1; }
    left_out=$(git -C "$source_dir" --no-optional-locks status --porcelain)
    if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
        SOURCE_DATE_EPOCH=$(git -C "$source_dir" show --no-patch --format=%ct "$commit")
        time_stamps_from="the commit's"
    fi
elif [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)
    time_stamps_from="the date of debian/changelog's last entry, not a commit's:"
    time_stamps_from+=" set SOURCE_DATE_EPOCH to the commit's time to make the commit's release"
fi
export SOURCE_DATE_EPOCH
# The checksum list is sorted as the C locale sorts names (in Estonian, for
# one, "hanscan_" comes before "hanscan-").
export LC_ALL=C
# The release builds the .zip files beside the package: under this profile the
# package's build dependencies name their compilers too, so dpkg-buildpackage
# checks for them and the record lists them.
export DEB_BUILD_PROFILES=pkg.hanscan.release
umask 022

# The makers are stopped before the work folder goes, so that none writes in
# it afterwards; each is a process group of its own, so that its compilers
# stop with it.
makers=()
stop_makers() {
    for maker in "${makers[@]}"; do
        kill -TERM -- "-$maker" 2>/dev/null || true
    done
    wait
}
trap 'stop_makers; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
rm -rf "$output" "$work"
mkdir -p "$output" "$source"
for folder in "$output" "$work"; do
    echo "This folder was made by hanscan's release/make_release.sh, which empties it when it runs again." \
        >"$folder/$mark"
done
if [[ -v commit ]]; then
    echo "Releasing commit $commit"
    if [[ -n $left_out ]]; then
        echo "Left out, not committed:"
        echo "$left_out"
    fi
    git -C "$source_dir" archive "$commit" | tar --extract -C "$source"
else
    echo "Releasing $source_dir, which has no git history"
    tar --create --anchored --exclude=./build -C "$source_dir" . | tar --extract -C "$source"
fi
echo "Time stamps: $(date --utc --date="@$SOURCE_DATE_EPOCH" '+%F %T UTC')" \
    "(SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH), $time_stamps_from"
# Every file of SOURCE_DATE_EPOCH: dpkg-deb only brings later times down to
# it, and a checkout may be older than its last commit.
find "$source" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" -- {} +

cd "$source"  # where cmake finds the presets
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
# dpkg-buildpackage builds in the source and leaves its files beside it, in
# the work folder. The debug symbols package that debhelper makes beside the
# package is not released.
# The .tar.gz comes from the same build: CPack would add the folder's entries
# in the order the file system lists them, owned by the builder, so GNU tar
# makes the archive again from them (gzip stores no name or time for a pipe).
# The listings are printed by the programs of that archive.
linux_packages() {
    local archive name
    mkdir -p "$work/tar" &&
        dpkg-buildpackage --build=binary --no-sign --jobs-try=auto &&
        mv "$work/hanscan_"*.deb "$output/" &&
        cpack -G TGZ --config "$(echo "$source"/obj-*/CPackConfig.cmake)" -B "$work/cpack" &&
        archive=$(echo "$work"/cpack/*.tar.gz) && name=$(basename "$archive" .tar.gz) &&
        tar -xzf "$archive" -C "$work/tar" &&
        tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 \
            --mtime="@$SOURCE_DATE_EPOCH" -C "$work/tar" -- "$name" |
        gzip -9 >"$output/$name.tar.gz" &&
        "$work/tar/$name/bin/hanreduce" >"$output/${name/#hanscan/hanreduce}-opencc.txt" &&
        "$work/tar/$name/bin/hanexpand" >"$output/${name/#hanscan/hanexpand}-opencc.txt"
}
set -m  # each maker in a process group of its own
logged Linux linux_packages & makers+=($!)
logged win32 cpack_package windows-i686 ZIP & makers+=($!)
logged win64 cpack_package windows-x86_64 ZIP & makers+=($!)
set +m
failed=0
for maker in "${makers[@]}"; do
    wait "$maker" || failed=1
done
makers=()  # all ended: none to stop, whose ids may be reused
((!failed))
# CPack's zip files list the files in the file system's order, with the
# builder's user and group and local times: strip-nondeterminism, which
# debhelper runs on every package, sorts them and makes each root's, of
# SOURCE_DATE_EPOCH in UTC.
strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$work"/*.zip
mv "$work"/*.zip "$output/"
cd "$output"
# The mark, a dot-file, is none of the release's files: * leaves it out.
printf '%s - -\n' * >"$work/files"  # the files of the record, as debian/files lists them
sha256sum -- * >SHA256SUMS
(cd "$source" && dpkg-genbuildinfo --build=binary -f"$work/files" -u"$output")
cat SHA256SUMS
echo "Made in $output without running the tests: cmake --workflow --preset full runs them."
