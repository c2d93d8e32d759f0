#!/usr/bin/env bash
# Runs a 32-bit Windows program under 32-bit Wine inside an emulated Debian
# guest of this machine's release, for machines whose kernel cannot run
# 32-bit x86 code; CMake's cross-compiling emulator for the 32-bit tests there.
#
#     tests/windows/wine32_guest.sh GUEST PROGRAM.exe [ARGUMENT...]
#     tests/windows/wine32_guest.sh --build GUEST    (builds the guest, if need be)
#
# GUEST is the guest's folder, in the build tree whose tests use it; the
# fixture wine32_guest builds it there. The program runs with the .exe files
# of its folder beside it and standard input empty; what it writes on standard
# output and standard error comes back as this script's, once it has ended,
# and its exit status as this script's. Where the guest fails, this script
# says why and exits with 125, or with the status of what failed while the
# guest was built.
#
# The guest is built, as root or not, by mmdebstrap in unshare mode from the
# Debian archive that this machine's apt sources name for its own release, so
# that it builds wherever the tests do: an ext2 file system of the essential
# packages and wine32, the one partition of a disk, booted by Debian's cloud
# kernel, which has the NVMe disk driver and ext4 built in and so needs
# neither modules nor an initramfs. The program travels as a tar archive on a
# second NVMe namespace, and what it did comes back the same way; the kernel
# finds the root by its partition's id, as it may name the two namespaces in
# either order (Debian 13's does).
# The first boot makes the 32-bit Wine prefix, and the guest is kept only once
# that boot has ended cleanly; runs boot from a snapshot of the image. GUEST
# holds the guest's key (the release, this script, guest-init and wine.env): a
# build replaces a guest of another key. A build works in GUEST.building,
# mmdebstrap's temporary root in /var/tmp/hanscan-guest.*, whose files
# mmdebstrap's namespace owns; a build stopped by a signal removes both, and
# the next build removes what a killed one left (mmdebstrap, in a session of
# its own, outlives a kill of this script's, and removes its root itself once
# done).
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
KEY=$({ echo "$SUITE"; cat "$here/wine32_guest.sh" "$here/guest-init" "$here/wine.env"; } |
    sha256sum | cut -c1-16)
readonly KEY
PATH=$PATH:/usr/sbin:/sbin  # e2fsck and resize2fs, for ordinary users too

log() { echo "wine32_guest: $*" >&2; }
fail() { log "$*"; exit 125; }

# The command that runs meanwhile goes in the background, so that a signal
# ends this script at once.
. "$here/../in_background.sh"
# The folders that this run made, removed at the end however it ends: the
# build's folder only once mmdebstrap's scratch folder, which it records,
# has gone. Before them, the command that runs meanwhile is ended.
run= work= scratch=
trap 'end_running; remove_own_folders' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# timeout hands the TERM on to qemu.
end_by_term() { kill -TERM "$1" 2>/dev/null || true; }

# Removes a folder that this script made. Where mmdebstrap's namespace owns
# files in it (mmdebstrap's temporary root, after a kill), only the
# namespace's root may remove them, but not the folders of this user's that
# hold them, which this user then may.
remove() {
    if ! rm -rf "$1" 2>/dev/null; then
        mmdebstrap --unshare-helper rm -rf "$1"/* >/dev/null 2>&1 || true
        rm -rf "$1" 2>/dev/null || { log "could not remove $1"; false; }
    fi
}
remove_own_folders() {
    [[ -z $run ]] || remove "$run" || true
    if [[ -z $scratch ]] || remove "$scratch"; then
        [[ -z $work ]] || remove "$work"
    fi
}

# Runs a command and says how long it took.
phase() {
    local what=$1 start=$SECONDS; shift
    "$@"
    log "$what: $((SECONDS - start)) s"
}

# Builds the image of the guest in WORK, with mmdebstrap's temporary root in
# SCRATCH, whose files its namespace owns, and which it removes itself.
make_image() {
    local work=$1 scratch=$2 mirror=$3
    # Debian ships Wine's Windows DLLs with their debug information: without
    # it they take 200 MB instead of 550, and so does their copy in the prefix.
    local strip_wine_debug_info='strip --strip-debug "$1"/usr/lib/i386-linux-gnu/wine/i386-windows/*'
    in_background end_group_by_term env TMPDIR="$scratch" setsid mmdebstrap --mode=unshare \
        --variant=essential --architectures=amd64,i386 --include=wine32:i386,mount \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --customize-hook="$strip_wine_debug_info" \
        --customize-hook="upload $here/guest-init /usr/local/sbin/guest-init" \
        --customize-hook='chmod 755 "$1/usr/local/sbin/guest-init"' \
        --customize-hook='mkdir -p "$1/usr/local/share/hanscan"' \
        --customize-hook="upload $here/wine.env /usr/local/share/hanscan/wine.env" \
        "$SUITE" "$work/rootfs.ext2" "deb $mirror $SUITE main" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$work/mmdebstrap.log" >&2; log "mmdebstrap failed"; return 1; }
    # genext2fs leaves little free, too little for the Wine prefix.
    truncate -s "$IMAGE_SIZE" "$work/rootfs.ext2"
    e2fsck -fp "$work/rootfs.ext2" >/dev/null || [[ $? -le 1 ]]  # 1: something was tidied
    resize2fs "$work/rootfs.ext2" >/dev/null 2>&1
    partition_table $(($(stat -c %s "$work/rootfs.ext2") / 512)) >"$work/root.img"
    dd if="$work/rootfs.ext2" of="$work/root.img" bs=1M seek=1 conv=sparse status=none
    rm "$work/rootfs.ext2"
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
    local work=$1 package
    package=$(apt-cache depends linux-image-cloud-amd64 |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    [[ -n $package ]] || { log "no linux-image-cloud-amd64 in the apt sources (run apt-get update)"; return 1; }
    (cd "$work" && apt-get download -q "$package" >/dev/null 2>&1) ||
        { log "could not download $package"; return 1; }
    dpkg-deb --fsys-tarfile "$work/${package}"_*.deb |
        tar -xO --wildcards './boot/vmlinuz-*' >"$work/vmlinuz"
    rm "$work/${package}"_*.deb
}

# Boots the guest in DIR once, with the run's archive IO on its second disk,
# and leaves the console in CONSOLE. qemu64, the plainest x86-64 processor, is
# the quickest to emulate, and has no SMAP, with which the guest kernel would
# kill every 32-bit Wine process. A host thread for each processor makes a run
# about a third quicker (Debian 12's kernel: 90 boots without a fault); Debian
# 13's kernel faults with it, in code that it is patching (2 boots of 58), so
# there one host thread runs both.
boot() {
    local dir=$1 io=$2 console=$3 limit=$4 snapshot=$5 threads=single
    [[ $SUITE != bookworm ]] || threads=multi
    # In this script's process group: in one of its own, timeout and qemu
    # would outlive a kill of that group (a Ctrl-C, or a caller's limit).
    in_background end_by_term timeout --foreground --kill-after=10 "$limit" qemu-system-x86_64 \
        -machine q35 -accel "tcg,thread=$threads" -cpu qemu64 -smp 2 -m 2048 \
        -nodefaults -display none -no-reboot \
        -kernel "$dir/vmlinuz" \
        -append "console=ttyS0 panic=-1 quiet root=PARTUUID=$DISK_ID-01 rootwait rw init=/usr/local/sbin/guest-init" \
        -drive "file=$dir/root.img,format=raw,if=none,id=root,snapshot=$snapshot" \
        -drive "file=$io,format=raw,if=none,id=io" \
        -device nvme,serial=guest,id=nvme \
        -device nvme-ns,drive=root,bus=nvme,nsid=1 -device nvme-ns,drive=io,bus=nvme,nsid=2 \
        -serial "file:$console" </dev/null
}

# Builds the guest in GUEST, where none of this key is, with IO as the first
# boot's archive and CONSOLE its console; that boot makes the Wine prefix.
# What a killed build left is removed first, and a guest of another key. The
# temporary root goes to disk, not to a /tmp that may be in memory, where the
# namespace's root, which the hooks run as, reaches it.
build_guest() {
    local guest=$1 io=$2 console=$3 mirror building=$1.building name
    [[ $(cat "$guest/key" 2>/dev/null) != "$KEY" ]] || return 0
    if [[ -d $building ]]; then  # what a killed build left
        [[ ! -L $building/scratch ]] || remove "$(readlink "$building/scratch")" || return 1
        remove "$building"
    fi
    if [[ -e $guest ]]; then
        [[ -f $guest/key ]] || fail "$guest is not a guest that this script built: remove it"
        rm -rf "$guest"
    fi
    mirror=$("$here/../debian_archive.sh" "$SUITE" 2>&1) || { log "$mirror"; return 1; }
    log "building the guest in $guest from $mirror (about a minute, 780 MB)"
    mkdir "$building"
    work=$building
    name=$(mktemp -u -p /var/tmp hanscan-guest.XXXXXX)
    ln -s "$name" "$work/scratch"  # before it is made: the build may be killed meanwhile
    mkdir -m 711 "$name"
    scratch=$name
    phase "mmdebstrap" make_image "$work" "$scratch" "$mirror"
    phase "kernel" fetch_kernel "$work"
    phase "first boot (Wine prefix)" boot "$work" "$io" "$console" "$FIRST_BOOT_TIMEOUT" off || true
    grep -q "guest: prefix ready" "$console" && grep -q "guest: disk clean" "$console" ||
        { tail -n 20 "$console" >&2; log "the first boot did not make the Wine prefix and end cleanly"; return 1; }
    remove "$scratch" && scratch=
    rm "$work/scratch" "$work/mmdebstrap.log"
    echo "$KEY" >"$work/key"
    mv "$work" "$guest"
    work=
    log "guest ready: $(du -sh "$guest" | cut -f1) in $guest"
}

main() {
    local guest io console status
    if [[ $# -eq 2 && $1 == --build ]]; then
        guest=$2
    elif [[ $# -ge 2 && $1 != --build && -f $2 ]]; then
        guest=$1
    else
        echo "usage: $0 GUEST PROGRAM.exe [ARGUMENT...] | --build GUEST" >&2
        exit 2
    fi
    run=$(mktemp -d)
    io=$run/io.tar console=$run/console.log
    mkdir "$run/files"
    if [[ $1 != --build ]]; then
        cp "$(dirname "$2")"/*.exe "$run/files/"
        printf '%s\0' "$(basename "$2")" "${@:3}" >"$run/files/command"
    fi
    tar -cf "$io" -C "$run/files" .
    truncate -s 64M "$io"  # room for what the program writes, which comes back over it
    if [[ $1 == --build ]]; then
        build_guest "$guest" "$io" "$console"
        return
    fi
    [[ -f $guest/key ]] || fail "no guest in $guest: the fixture wine32_guest builds it ($0 --build $guest)"
    phase "boot" boot "$guest" "$io" "$console" "$BOOT_TIMEOUT" on || true
    grep -qs "guest: run done" "$console" && tar -xf "$io" -C "$run" ./results ||
        { tail -n 20 "$console" >&2 || true; fail "the guest did not bring back the run"; }
    cat "$run/results/stdout"
    cat "$run/results/stderr" >&2
    status=$(cat "$run/results/status")
    [[ $status != 124 && $status != 137 ]] || fail "$(basename "$2") did not end in the guest's time limit"
    exit "$status"
}

main "$@"
