#!/usr/bin/env bash
# Builds the release from scratch: the Linux .tar.gz and .deb, the 32-bit and
# 64-bit Windows .zip files, and SHA256SUMS over them, in OUTPUT_DIR
# (build/release unless given). Anyone who runs it on the same commit gets the
# same bytes, as root or not, under any umask, time zone or clone path.
#
#     release/make_release.sh [OUTPUT_DIR]
#
# It runs no tests: `cmake --workflow --preset dev` does, the test
# release_is_reproducible among them.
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
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source_dir/release/changelog.Debian" \
                            -S Timestamp)
    fi
fi
export SOURCE_DATE_EPOCH
# Zip members store local time; modes of new folders follow the umask; the
# checksum list is sorted.
export TZ=UTC LC_ALL=C
umask 022

rm -rf "$output" "$work"
mkdir -p "$work"
cd "$source_dir"  # where cmake finds the presets
# The three packages are made side by side: one alone leaves most of two cores
# idle, configuring above all. CPack keeps each generator's files apart.
package() {  # PRESET GENERATORS
    { cmake --preset "$1" -B "$work/$1" && cmake --build "$work/$1" --parallel "$(nproc)" &&
        (cd "$work/$1" && cpack -G "$2" -B "$output"); } >"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; echo "making the packages of $1 failed" >&2; return 1; }
}
makers=()
package default "TGZ;DEB" & makers+=($!)
package windows-i686 ZIP & makers+=($!)
package windows-x86_64 ZIP & makers+=($!)
failed=0
for maker in "${makers[@]}"; do
    wait "$maker" || failed=1
done
((!failed))
rm -rf "$work" "$output/_CPack_Packages"

cd "$output"
python3 "$source_dir/release/fix_packages.py" *.tar.gz *.zip *.deb
sha256sum -- * >SHA256SUMS
cat SHA256SUMS
echo "Made in $output without running the tests: cmake --workflow --preset dev runs them."
