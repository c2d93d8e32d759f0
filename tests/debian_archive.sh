#!/usr/bin/env bash
# Prints the address of the Debian archive that this machine's apt sources
# name for the release CODE_NAME (its main component), for mmdebstrap: the
# guest of the 32-bit tests (windows/wine32_guest.sh) and the fresh roots of
# .ci/fresh_debian.sh come from it. The archive is found by the code name in
# its release file, as apt read it, so sources that name the suite by its code
# name, stable or testing, in either format, all do. Where there is none, says
# why in one line and exits with 1.
#
#     tests/debian_archive.sh CODE_NAME
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 CODE_NAME" >&2; exit 2; }
code_name=$1

say() { echo "$*" >&2; exit 1; }

# Only the index files that apt has fetched are listed with their release's data.
archive=$(apt-get indextargets --format '$(REPO_URI)' "Codename: $code_name" 'Origin: Debian' \
    'Component: main' 'Created-By: Packages' | head -n 1)
if [[ -n $archive ]]; then
    echo "$archive"
elif [[ -n $(apt-get indextargets --format '$(CODENAME)' 'Origin: Debian') ]]; then
    say "no Debian $code_name archive in this machine's apt sources, only of" \
        "$(apt-get indextargets --format '$(CODENAME)' 'Origin: Debian' | sort -u | paste -sd ' ')"
elif [[ -n $(apt-get indextargets --no-release-info --format '$(SITE)') &&
        -z $(apt-get indextargets --format '$(SITE)') ]]; then
    say "this machine's apt sources have not been fetched (run apt-get update)"
else
    say "no Debian archive in this machine's apt sources"
fi
