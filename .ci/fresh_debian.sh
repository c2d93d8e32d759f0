#!/usr/bin/env bash
# Runs the documented commands for Linux as a new user runs them, as root on a
# fresh machine: in a Debian root just made by mmdebstrap (its default
# variant), with CI set, so that configuring stops where a test would be left
# out for a missing tool. The commands are read from this clone's documents
# when the script runs, each by its heading and first words
# (tests/documented.py): the README's block under "On Linux" that installs
# what the build needs, clones the project, and builds and runs the
# programs, then, under "Tests" in CONTRIBUTING.md, the block that installs
# what the tests need, and the one that runs every test (the full workflow);
# then the README's blocks that build the Windows programs and the zip and
# run the 64-bit and the zip's 32-bit programs under Wine, where Debian's
# Wine runs both (on amd64, with a kernel that runs 32-bit x86 code); and
# then what was rightly not run there. The Windows blocks come after the
# tests, which thus find no 32-bit Wine and run the 32-bit suite in the
# emulated guest of the root's release. The root holds a clone of this one
# in /root/hanscan, where the blocks run; the README's block clones that
# one, in ~/new-user.
#
#     .ci/fresh_debian.sh SUITE [ARCHITECTURE]    (as root; e.g. trixie arm64)
#
# The root's archive is the one that this machine's apt sources name for its
# own release. Another architecture runs under qemu-user, with its binfmt_misc
# interpreter registered beforehand.
#
# The root runs in a mount and process namespace of its own, bind-mounted
# onto itself so that commands in it may make mount namespaces of their own
# (mmdebstrap, which builds the tests' emulated guest), with /proc, /sys and
# /dev; everything mounted there, and every process left, goes with the
# namespace. It is a chroot all the same, where the kernel refuses user
# namespaces: the release test's variation of the host and domain names is
# void there. The root is removed at the end.
set -euo pipefail
shopt -s inherit_errexit  # a failed reading of a block stops the script
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 SUITE [ARCHITECTURE]" >&2; exit 2; }
suite=$1 architecture=${2:-$(dpkg --print-architecture)}
clone=$(cd "$(dirname "$0")/.." && pwd -P)

sh_block() {  # FILE HEADING BEGINNING [TEXT=VALUE]...: as tests/documented.py says
    python3 "$clone/tests/documented.py" "$clone/$1" "${@:2}"
}
# The README's clone is made from the root's one.
build_and_run=$(sh_block README.md "### On Linux" "apt-get update" "<repository>=/root/hanscan")
install_for_tests=$(sh_block CONTRIBUTING.md "## Tests" "apt-get update")
every_test=$(sh_block CONTRIBUTING.md "## Tests" "cmake --workflow --preset full")
windows_programs_under_wine=$(
    sh_block README.md "### Windows programs built on Debian" "apt-get install"
    sh_block README.md "### Windows programs built on Debian" "cmake --build --preset windows-i686 --target package"
    sh_block README.md "## Comparing two platforms' listings" "apt-get install"
    sh_block README.md "### The 32-bit programs under Wine" "dpkg --add-architecture i386"
)

own_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$("$clone/tests/debian_archive.sh" "$own_release")

# The long commands run in the background, so that a TERM or INT ends this
# script at once; on the way out, the one running is ended and waited for
# before the root goes.
. "$clone/tests/in_background.sh"
# The namespace goes with its PID 1, unshare's child, which takes only SIGKILL
# from outside; unshare ends once all of it has.
end_namespace() { pkill -KILL --parent "$1" || true; }

root=$(mktemp -d -p /var/tmp hanscan-fresh-root.XXXXXX)
trap 'end_running; rm -rf --one-file-system "$root"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start=$SECONDS
in_background end_group_by_term setsid mmdebstrap --quiet --mode=root --architectures="$architecture" \
    "$suite" "$root" "deb $mirror $suite main"
cp /etc/resolv.conf "$root/etc/"  # this machine's name servers, for apt
git clone --quiet --no-local "$clone" "$root/root/hanscan"
echo "fresh_debian: Debian $suite $architecture made in $((SECONDS - start)) s"

# COMMANDS, run by sh -e as root's login would, in the clone in the root.
run_in_root() {
    in_background end_namespace unshare --mount --pid --fork --propagation private -- bash -euc '
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        exec chroot "$1" /usr/bin/env -i HOME=/root CI=true \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            sh -ec "cd /root/hanscan; $2"' run_in_root "$root" "$1"
}

# Runs a documented block in the root; with LOG, a file in the root, its
# output goes there, to be shown where the block fails.
phase() {  # WHAT BLOCK [LOG]
    local start=$SECONDS status=0
    echo "fresh_debian: $1, as documented:"
    sed 's/^/    /' <<<"$2"
    if [[ -n ${3:-} ]]; then
        run_in_root "$2" >"$root/$3" 2>&1 || { status=$?; tail -n 30 "$root/$3"; }
    else
        run_in_root "$2" || status=$?
    fi
    ((status == 0)) || { echo "fresh_debian: $1 failed ($status) in Debian $suite $architecture" >&2; return 1; }
    echo "fresh_debian: $1 took $((SECONDS - start)) s"
}
phase "build and run" "mkdir ~/new-user && cd ~/new-user
$build_and_run" root/build-and-run.log
echo "fresh_debian: hanreduce listed $(grep -c '^0x' "$root/root/build-and-run.log") units"
phase "install for the tests" "$install_for_tests" root/install.log
phase "every test" "$every_test"
# Whether this machine's kernel runs the 32-bit programs, as configuring the
# tests in the root found: the root runs on this machine's kernel.
if [[ $architecture != amd64 ]]; then
    wine_not_run="Debian's Wine runs x86 Windows programs on x86-64 machines alone"
else
    wine_not_run=$(sed -n 's/^HANSCAN_KERNEL_REFUSES_32_BIT:INTERNAL=//p' \
        "$root/root/hanscan/build/dev/CMakeCache.txt")
fi
if [[ -z $wine_not_run ]]; then
    # In the README's clone, where the Linux programs were built. Its last
    # command compares the 32-bit listing with the 64-bit one; two empty ones
    # would pass it.
    phase "the Windows programs under Wine" "cd ~/new-user/hanscan
$windows_programs_under_wine" root/windows.log
    units=$(grep -c '^0x' "$root/root/new-user/hanscan/build/wine32.txt" || true)
    ((units > 0)) || { echo "fresh_debian: the 32-bit hanreduce.exe listed nothing under Wine" >&2; exit 1; }
    echo "fresh_debian: the 32-bit hanreduce.exe listed $units units under Wine, as the 64-bit one did"
fi
(cd "$root/root/hanscan" && "$clone/.ci/not_run_here.py" build/dev)
[[ -z $wine_not_run ]] ||
    echo "fresh_debian: not run here: the README's Windows programs under Wine: $wine_not_run"
