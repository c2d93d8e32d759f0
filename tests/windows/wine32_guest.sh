#!/usr/bin/env bash
# Runs a 32-bit Windows program under 32-bit Wine inside an emulated Debian
# guest of this machine's release, for machines whose kernel cannot run
# 32-bit x86 code; CMake's cross-compiling emulator for the 32-bit tests there.
#
#     tests/windows/wine32_guest.sh PROGRAM.exe [ARGUMENT...]
#     tests/windows/wine32_guest.sh --build    (builds the guest, if need be)
#     tests/windows/wine32_guest.sh --where    (prints the guest's cache folder)
#
# The program runs with the .exe files of its folder beside it and standard
# input empty; what it writes on standard output and standard error comes back
# as this script's, once it has ended, and its exit status as this script's.
# Where the guest fails, this script says why and exits with 125, or with the
# status of what failed while the guest was built.
#
# The guest is built once, as root or not, by mmdebstrap in unshare mode from
# the Debian archive that this machine's apt sources name for its own release,
# so that it builds wherever the tests do: an ext2 file system of the
# essential packages and wine32, the one partition of a disk, booted by
# Debian's cloud kernel, which has the NVMe disk driver and ext4 built in and
# so needs neither modules nor an initramfs. The program travels as a tar
# archive on a second NVMe namespace, and what it did comes back the same
# way; the kernel finds the root by its partition's id, as it may name the
# two namespaces in either order (Debian 13's does).
# The first boot also makes the 32-bit Wine prefix, and the guest is kept only
# once that boot has ended cleanly; later boots run from a snapshot of the
# image. The guest is cached in ~/.cache/hanscan/wine32-guest (under
# XDG_CACHE_HOME where that is set), keyed by the release, this script,
# guest-init and wine.env.
# Guests of other keys are removed once no run is using them.
set -euo pipefail
shopt -s inherit_errexit

# The prefix and the run are bounded inside the guest (guest-init, 600 and
# 300 s); these bound the boots around them, leaving two minutes for starting
# and stopping the guest, which take a few seconds.
readonly FIRST_BOOT_TIMEOUT=1020 BOOT_TIMEOUT=420 IMAGE_SIZE=1536M
# The disk's signature in its partition table: the root is DISK_ID-01.
readonly DISK_ID=68616e73
SUITE=$(. /etc/os-release && echo "$VERSION_CODENAME")
readonly SUITE
here=$(dirname "$(readlink -f "$0")")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/hanscan/wine32-guest
guest=$cache/$({ echo "$SUITE"; cat "$here/wine32_guest.sh" "$here/guest-init" "$here/wine.env"; } |
    sha256sum | cut -c1-16)
PATH=$PATH:/usr/sbin:/sbin  # e2fsck and resize2fs, for ordinary users too

log() { echo "wine32_guest: $*" >&2; }
fail() { log "$*"; exit 125; }

# Folders removed at the end, however the script ends.
temporary=()
trap 'rm -rf "${temporary[@]}"' EXIT

# Runs a command and says how long it took.
phase() {
    local what=$1 start=$SECONDS; shift
    "$@"
    log "$what: $((SECONDS - start)) s"
}

# Builds the image of the guest in WORK, with mmdebstrap's temporary root in
# SCRATCH.
make_image() {
    local work=$1 scratch=$2 mirror=$3
    # Debian ships Wine's Windows DLLs with their debug information: without
    # it they take 200 MB instead of 550, and so does their copy in the prefix.
    local strip_wine_debug_info='strip --strip-debug "$1"/usr/lib/i386-linux-gnu/wine/i386-windows/*'
    # Without the locks (8, 9), which stay held here: mmdebstrap hands apt a
    # descriptor of its own to write to with "cat >&N" in sh, and dash takes N
    # only up to 9.
    TMPDIR=$scratch mmdebstrap --mode=unshare --variant=essential --architectures=amd64,i386 \
        --include=wine32:i386,mount \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --customize-hook="$strip_wine_debug_info" \
        --customize-hook="upload $here/guest-init /usr/local/sbin/guest-init" \
        --customize-hook='chmod 755 "$1/usr/local/sbin/guest-init"' \
        --customize-hook='mkdir -p "$1/usr/local/share/hanscan"' \
        --customize-hook="upload $here/wine.env /usr/local/share/hanscan/wine.env" \
        "$SUITE" "$scratch/rootfs.ext2" "deb $mirror $SUITE main" >"$work/mmdebstrap.log" 2>&1 8>&- 9>&- ||
        { tail -n 20 "$work/mmdebstrap.log" >&2; log "mmdebstrap failed"; return 1; }
    # genext2fs leaves little free, too little for the Wine prefix.
    truncate -s "$IMAGE_SIZE" "$scratch/rootfs.ext2"
    e2fsck -fp "$scratch/rootfs.ext2" >/dev/null || [[ $? -le 1 ]]  # 1: something was tidied
    resize2fs "$scratch/rootfs.ext2" >/dev/null 2>&1
    partition_table $(($(stat -c %s "$scratch/rootfs.ext2") / 512)) >"$work/root.img"
    dd if="$scratch/rootfs.ext2" of="$work/root.img" bs=1M seek=1 conv=sparse status=none
}

# An MS-DOS partition table of signature DISK_ID with one Linux partition of
# SECTORS from 1 MiB on, as the first sector of a disk.
partition_table() {
    local sectors=$1
    head -c 440 /dev/zero
    little_endian "$((16#$DISK_ID))"
    printf '\0\0'                            # reserved
    printf '\0\xfe\xff\xff\x83\xfe\xff\xff'   # not bootable, no CHS address, type Linux
    little_endian 2048
    little_endian "$sectors"
    head -c 48 /dev/zero                     # the three other entries, empty
    printf '\x55\xaa'
}

little_endian() {  # a 32-bit number, as four bytes
    printf "$(printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)))"
}

# Takes the kernel out of Debian's cloud kernel package, from this machine's
# apt sources.
fetch_kernel() {
    local work=$1 scratch=$2 package
    package=$(apt-cache depends linux-image-cloud-amd64 |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    [[ -n $package ]] || { log "no linux-image-cloud-amd64 in the apt sources (run apt-get update)"; return 1; }
    (cd "$scratch" && apt-get download -q "$package" >/dev/null 2>&1) ||
        { log "could not download $package"; return 1; }
    dpkg-deb --fsys-tarfile "$scratch/${package}"_*.deb |
        tar -xO --wildcards './boot/vmlinuz-*' >"$work/vmlinuz"
}

# Boots the guest in DIR once, with the run's archive IO on its second disk,
# and leaves the console in CONSOLE. qemu64, the plainest x86-64 processor, is
# the quickest to emulate, and has no SMAP, with which the guest kernel would
# kill every 32-bit Wine process. One host thread runs both processors: with
# one each, Debian 13's kernel faults in code that it is patching.
boot() {
    local dir=$1 io=$2 console=$3 limit=$4 snapshot=$5
    # In the foreground: in a process group of its own, timeout and qemu would
    # outlive a kill of this script's group (a Ctrl-C, or a caller's limit).
    timeout --foreground --kill-after=10 "$limit" qemu-system-x86_64 \
        -machine q35 -accel tcg,thread=single -cpu qemu64 -smp 2 -m 2048 \
        -nodefaults -display none -no-reboot \
        -kernel "$dir/vmlinuz" \
        -append "console=ttyS0 panic=-1 quiet root=PARTUUID=$DISK_ID-01 rootwait rw init=/usr/local/sbin/guest-init" \
        -drive "file=$dir/root.img,format=raw,if=none,id=root,snapshot=$snapshot" \
        -drive "file=$io,format=raw,if=none,id=io" \
        -device nvme,serial=guest,id=nvme \
        -device nvme-ns,drive=root,bus=nvme,nsid=1 -device nvme-ns,drive=io,bus=nvme,nsid=2 \
        -serial "file:$console" </dev/null
}

# Removes guests of other keys that no run holds, and builds cut short.
remove_other_guests() {
    local other
    for other in "$cache"/*/; do
        other=${other%/}
        [[ $other != "$guest" ]] || continue
        exec 7>"$other.lock"
        if flock -n 7; then
            rm -rf "$other" "$other.lock" || log "could not remove $other"
        fi
        exec 7>&-
    done
}

# Removes what builds that were killed left: their folders in the cache, and
# the scratch folder each recorded there, whose files mmdebstrap's namespace
# may own. Only while holding build.lock, which a live build holds.
remove_killed_builds() {
    local work
    for work in "$cache"/building.*/; do
        [[ -d $work ]] || continue
        [[ ! -L $work/scratch ]] ||
            mmdebstrap --unshare-helper rm -rf "$(readlink "$work/scratch")" >/dev/null 2>&1 ||
            log "could not remove $(readlink "$work/scratch")"
        rm -rf "$work"
    done
}

# Builds the guest and runs the program, if any, in its first boot, which
# makes the Wine prefix; the guest is kept once that boot has ended cleanly,
# whatever the program did. No partial guest stays behind, however the build
# ends: what a killed one leaves, the next run removes. The temporary root
# goes to disk, not to a /tmp that may be in memory, where the namespace's
# root, which the hooks run as, reaches it.
build_guest_and_run() {
    local io=$1 console=$2 mirror work scratch
    mirror=$("$here/../debian_archive.sh" "$SUITE" 2>&1) || { log "$mirror"; return 1; }
    log "building the guest from $mirror (a few minutes, once)"
    work=$(mktemp -d "$cache/building.XXXXXX")
    temporary+=("$work")
    scratch=$(mktemp -u -p /var/tmp hanscan-guest.XXXXXX)
    ln -s "$scratch" "$work/scratch"  # before it is made: the build may be killed meanwhile
    mkdir -m 711 "$scratch"
    temporary+=("$scratch")
    phase "mmdebstrap" make_image "$work" "$scratch" "$mirror"
    phase "kernel" fetch_kernel "$work" "$scratch"
    phase "first boot (Wine prefix and run)" \
        boot "$work" "$io" "$console" "$FIRST_BOOT_TIMEOUT" off || true
    grep -q "guest: prefix ready" "$console" && grep -q "guest: disk clean" "$console" ||
        { tail -n 20 "$console" >&2; log "the first boot did not make the Wine prefix and end cleanly"; return 1; }
    rm "$work/scratch"
    mv "$work" "$guest"
    rm -rf "$scratch"
    log "guest ready: $(du -sh "$guest" | cut -f1) in $guest"
    remove_other_guests
}

main() {
    if [[ $* == --where ]]; then
        echo "$guest"
        return
    fi
    [[ $* == --build || ($# -ge 1 && -f $1) ]] ||
        { echo "usage: $0 PROGRAM.exe [ARGUMENT...] | --build | --where" >&2; exit 2; }
    local run io console status built=false
    run=$(mktemp -d)
    temporary+=("$run")
    io=$run/io.tar console=$run/console.log
    mkdir "$run/files"
    if [[ $1 != --build ]]; then
        cp "$(dirname "$1")"/*.exe "$run/files/"
        printf '%s\0' "$(basename "$1")" "${@:2}" >"$run/files/command"
    fi
    tar -cf "$io" -C "$run/files" .
    truncate -s 64M "$io"  # room for what the program writes, which comes back over it
    mkdir -p "$cache"
    exec 8>"$guest.lock"
    flock -s 8  # this guest is in use until the run ends
    exec 9>"$cache/build.lock"  # held by the build that runs, if one does
    if [[ ! -d $guest ]]; then
        flock 9  # another run may build this guest meanwhile
        remove_killed_builds
        if [[ ! -d $guest ]]; then
            build_guest_and_run "$io" "$console"
            built=true
        fi
    elif flock -n 9; then
        remove_killed_builds
    fi
    exec 9>&-
    [[ $1 != --build ]] || return 0
    $built || phase "boot" boot "$guest" "$io" "$console" "$BOOT_TIMEOUT" on || true
    grep -qs "guest: run done" "$console" && tar -xf "$io" -C "$run" ./results ||
        { tail -n 20 "$console" >&2 || true; fail "the guest did not bring back the run"; }
    cat "$run/results/stdout"
    cat "$run/results/stderr" >&2
    status=$(cat "$run/results/status")
    [[ $status != 124 && $status != 137 ]] || fail "$(basename "$1") did not end in the guest's time limit"
    exit "$status"
}

main "$@"
