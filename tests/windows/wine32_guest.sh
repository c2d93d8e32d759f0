#!/usr/bin/env bash
# Runs a batch of cases under 32-bit Wine inside an emulated Debian 12 guest,
# for machines whose kernel cannot run 32-bit x86 code.
#
#     tests/windows/wine32_guest.sh BATCH_DIR
#     tests/windows/wine32_guest.sh --where    (prints the guest's cache folder)
#
# BATCH_DIR holds the programs and a file named cases (see run_batch.sh); the
# guest runs run_batch.sh on a copy of it and brings back BATCH_DIR/results,
# with the guest's console in BATCH_DIR/console.log.
#
# The guest is built once, as root or not, by mmdebstrap in unshare mode from
# the Debian archive that this machine's apt sources name: an ext2 image with
# wine32, Debian's own kernel and initramfs, and a 32-bit Wine prefix that a
# first boot prepares. It is cached in ~/.cache/hanscan/wine32-guest (under
# XDG_CACHE_HOME where that is set), keyed by this script and guest-init.
# Guests of other keys are removed once no run is using them. Every boot runs
# from a snapshot of the image, under qemu's TCG, bounded by a timeout.
set -euo pipefail
shopt -s inherit_errexit

readonly SUITE=bookworm BOOT_TIMEOUT=900 IMAGE_SIZE=2560M
here=$(dirname "$(readlink -f "$0")")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/hanscan/wine32-guest
guest=$cache/$(cat "$here/wine32_guest.sh" "$here/guest-init" | sha256sum | cut -c1-16)
PATH=$PATH:/usr/sbin:/sbin  # e2fsck and resize2fs, for ordinary users too

log() { echo "wine32_guest: $*" >&2; }

archive_url() {
    apt-cache policy | awk -v suite="$SUITE/main" '$3 == suite && $4 == "amd64" { print $2; exit }'
}

# Boots the guest in DIR once; extra arguments go to qemu. With SMAP on, the
# guest kernel kills every 32-bit Wine process.
boot() {
    local dir=$1 mode=$2 console=$3; shift 3
    timeout --kill-after=10 "$BOOT_TIMEOUT" qemu-system-x86_64 \
        -machine q35 -accel tcg,thread=multi -cpu max,smap=off -smp 2 -m 2048 \
        -nodefaults -display none -no-reboot \
        -kernel "$(echo "$dir"/boot/vmlinuz-*)" -initrd "$(echo "$dir"/boot/initrd.img-*)" \
        -append "console=ttyS0 panic=-1 quiet root=/dev/vda rw init=/usr/local/sbin/guest-init guest.mode=$mode" \
        -drive "file=$dir/rootfs.ext2,format=raw,if=virtio" \
        -serial "file:$console" "$@" </dev/null
}

# Builds the guest in WORK, with mmdebstrap's temporary root in SCRATCH.
build_guest() {
    local work=$1 scratch=$2 mirror image=$1/rootfs.ext2
    mirror=$(archive_url)
    [[ -n $mirror ]] || { log "no amd64 $SUITE/main archive in the apt sources (run apt-get update)"; return 1; }
    log "building the guest from $mirror (a few minutes, once)"
    # The namespace's root, which the hooks run as, must reach the temporary
    # root; copy-out writes as the caller.
    chmod 711 "$scratch"
    TMPDIR=$scratch mmdebstrap --mode=unshare --variant=apt --architectures=amd64,i386 \
        --include=wine,wine32:i386,linux-image-amd64,initramfs-tools,kmod,mount \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
        --customize-hook="upload $here/guest-init /usr/local/sbin/guest-init" \
        --customize-hook='chmod 755 "$1/usr/local/sbin/guest-init"' \
        --customize-hook="copy-out /boot $work" \
        "$SUITE" "$image" "deb $mirror $SUITE main" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$work/mmdebstrap.log" >&2; log "mmdebstrap failed"; return 1; }
    # genext2fs leaves about a tenth free, too little for the Wine prefix.
    truncate -s "$IMAGE_SIZE" "$image"
    e2fsck -fp "$image" >/dev/null || [[ $? -le 1 ]]  # 1: something was tidied
    resize2fs "$image" >/dev/null 2>&1

    boot "$work" prepare "$work/prepare.log" || true
    grep -q "guest: prefix ready" "$work/prepare.log" ||
        { tail -n 20 "$work/prepare.log" >&2; log "preparing the Wine prefix failed"; return 1; }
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

ensure_guest() {
    [[ -d $guest ]] && return 0
    exec 9>"$cache/build.lock"
    flock 9
    if [[ ! -d $guest ]]; then
        # No partial guest stays behind, however the build ends. The temporary
        # root goes to disk, not to a /tmp that may be in memory.
        work=$(mktemp -d "$cache/building.XXXXXX")
        scratch=$(mktemp -d -p /var/tmp hanscan-guest.XXXXXX)
        trap 'rm -rf "$work" "$scratch"' EXIT
        build_guest "$work" "$scratch"
        mv "$work" "$guest"
        rm -rf "$scratch"
        trap - EXIT
        remove_other_guests
    fi
    exec 9>&-
}

main() {
    if [[ $* == --where ]]; then
        echo "$guest"
        return
    fi
    [[ $# -eq 1 && -f $1/cases ]] || { echo "usage: $0 BATCH_DIR (holding a cases file) | --where" >&2; exit 2; }
    local batch
    batch=$(readlink -f "$1")
    mkdir -p "$cache"
    exec 8>"$guest.lock"
    flock -s 8  # this guest is in use until the run ends
    ensure_guest
    cp "$here/run_batch.sh" "$batch/"
    rm -rf "$batch/results"
    boot "$guest" batch "$batch/console.log" -snapshot \
        -virtfs "local,path=$batch,mount_tag=batch,security_model=none" || true
    grep -q "guest: batch done" "$batch/console.log" ||
        { log "the guest did not finish the batch, see $batch/console.log"; exit 1; }
}

main "$@"
