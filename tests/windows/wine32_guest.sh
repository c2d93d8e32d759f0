#!/usr/bin/env bash
# Runs a batch of cases under 32-bit Wine inside an emulated Debian 12 guest.
#
#     tests/windows/wine32_guest.sh BATCH_DIR
#
# BATCH_DIR holds the programs and a file named cases (see run_batch.sh); the
# guest runs run_batch.sh on a copy of it and brings back BATCH_DIR/results,
# with the guest's console in BATCH_DIR/console.log. The host here cannot run
# 32-bit x86 code, so Wine runs in a guest whose kernel can, under qemu's TCG.
#
# The guest (kernel, a small initrd and an ext4 image with wine32 and a 32-bit
# prefix) is built once, as root, with debootstrap from the Debian archive that
# this machine's apt sources name, and cached in ~/.cache/hanscan/wine32-guest
# (under XDG_CACHE_HOME where that is set), keyed by this script's own hash.
# Every boot runs from a snapshot of that image and is bounded by a timeout.
set -euo pipefail
shopt -s inherit_errexit

readonly SUITE=bookworm
readonly BOOT_TIMEOUT=900
readonly GUEST_MODULES="virtio_pci virtio_blk ext4 crc32c_generic 9p 9pnet_virtio"

script_path=$(readlink -f "$0")
script_dir=$(dirname "$script_path")
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/hanscan/wine32-guest
guest=$cache_root/$(sha256sum "$script_path" | cut -c1-16)

log() { echo "wine32_guest: $*" >&2; }

archive_url() {
    apt-cache policy | awk -v suite="$SUITE/main" '$3 == suite && $4 == "amd64" { print $2; exit }'
}

# Prints the module files that load the given modules, dependencies first.
module_load_order() {
    local modules_dir=$1; shift
    declare -A path_of dependencies_of loaded
    local line key name
    while IFS= read -r line; do
        key=${line%%:*}
        name=$(basename "$key"); name=${name%%.ko*}; name=${name//-/_}
        path_of[$name]=$key
        dependencies_of[$name]=${line#*:}
    done <"$modules_dir/modules.dep"
    add() {
        local module=${1//-/_} dependency
        [[ -n ${loaded[$module]:-} ]] && return
        loaded[$module]=1
        if [[ -z ${path_of[$module]:-} ]]; then
            grep -q "/$1.ko" "$modules_dir/modules.builtin" || { log "no module $1"; return 1; }
            return 0
        fi
        for dependency in ${dependencies_of[$module]}; do
            dependency=$(basename "$dependency"); add "${dependency%%.ko*}"
        done
        echo "${path_of[$module]}"
    }
    for name in "$@"; do add "$name"; done
}

write_initrd_init() {
    cat >"$1" <<'INIT'
#!/bin/busybox sh
/bin/busybox mkdir -p /newroot
/bin/busybox mount -t devtmpfs dev /dev
for module in $(/bin/busybox cat /modules/order); do /bin/busybox insmod "/modules/$module"; done
tries=0
while [ ! -b /dev/vda ] && [ $tries -lt 100 ]; do /bin/busybox sleep 0.1; tries=$((tries + 1)); done
/bin/busybox mount -t ext4 /dev/vda /newroot
/bin/busybox umount /dev
exec /bin/busybox switch_root /newroot /usr/local/sbin/guest-init
INIT
    chmod +x "$1"
}

write_guest_init() {
    cat >"$1" <<'INIT'
#!/bin/bash
# PID 1 of the guest: prepares the 32-bit Wine prefix, or runs the batch from
# the 9p share, then powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
mount -t tmpfs tmp /tmp
exec </dev/null  # Wine reading the serial console is several times slower
case " $(cat /proc/cmdline) " in
*" guest.mode=prepare "*)
    wine wineboot --init && wineserver --wait && echo "guest: prefix ready"
    ;;
*)
    mkdir -p /batch
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 batch /batch
    cp -r /batch /tmp/batch
    WINE=wine WINESERVER=wineserver bash /tmp/batch/run_batch.sh /tmp/batch &&
        cp -r /tmp/batch/results /batch/ && echo "guest: batch done"
    umount /batch
    ;;
esac
sync
echo o >/proc/sysrq-trigger
sleep 60
INIT
    chmod +x "$1"
}

# Boots the guest in DIR once; extra arguments go to qemu. With SMAP on, the
# guest kernel kills every 32-bit Wine process.
boot() {
    local dir=$1 mode=$2 console=$3; shift 3
    timeout --kill-after=10 "$BOOT_TIMEOUT" qemu-system-x86_64 \
        -machine q35 -accel tcg,thread=multi -cpu max,smap=off -smp 2 -m 2048 \
        -nodefaults -display none -no-reboot \
        -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
        -append "console=ttyS0 panic=-1 quiet guest.mode=$mode" \
        -serial "file:$console" "$@"
}

build_guest() {
    local work=$1 mirror modules_dir
    mirror=$(archive_url)
    [[ -n $mirror ]] || { log "no amd64 $SUITE/main archive in the apt sources (run apt-get update)"; return 1; }
    log "building the guest from $mirror in $work (a few minutes, once)"
    rootfs=$work/rootfs
    debootstrap --variant=minbase --arch=amd64 "$SUITE" "$rootfs" "$mirror" >"$work/debootstrap.log"

    mount -t proc proc "$rootfs/proc"
    trap 'umount "$rootfs/proc"' EXIT
    # The 32-bit maintainer scripts fail to run here ("Exec format error"), yet
    # the packages install and console Wine works.
    chroot "$rootfs" sh -ec "
        export DEBIAN_FRONTEND=noninteractive
        dpkg --add-architecture i386
        apt-get update
        apt-get install -y --no-install-recommends wine wine32:i386 kmod
        kernel=\$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print \$2; exit }')
        mkdir /tmp/boot && cd /tmp/boot
        apt-get download \"\$kernel\" busybox-static
        for package in *.deb; do dpkg-deb -x \"\$package\" unpacked; done
        depmod -b unpacked \$(ls unpacked/lib/modules)
        apt-get clean
    " >"$work/packages.log" 2>&1
    umount "$rootfs/proc"
    trap - EXIT

    local unpacked=$work/unpacked
    mv "$rootfs/tmp/boot/unpacked" "$unpacked"
    rm -rf "$rootfs/tmp/boot"
    cp "$unpacked"/boot/vmlinuz-* "$work/vmlinuz"
    modules_dir=$(echo "$unpacked"/lib/modules/*)
    local load_order
    load_order=$(module_load_order "$modules_dir" $GUEST_MODULES)

    local initrd=$work/initrd
    mkdir -p "$initrd/bin" "$initrd/dev" "$initrd/modules"
    mknod "$initrd/dev/console" c 5 1  # init's standard streams
    cp "$unpacked/bin/busybox" "$initrd/bin/"
    local module
    for module in $load_order; do
        cp "$modules_dir/$module" "$initrd/modules/"
        basename "$module" >>"$initrd/modules/order"
    done
    write_initrd_init "$initrd/init"
    (cd "$initrd" && find . | cpio --quiet -o -H newc | gzip -1) >"$work/initrd.img"

    write_guest_init "$rootfs/usr/local/sbin/guest-init"
    local size_mib=$(( $(du -sm "$rootfs" | cut -f1) + 1024 ))
    mkfs.ext4 -q -F -L guest -d "$rootfs" "$work/rootfs.ext4" "${size_mib}M" >/dev/null
    rm -rf "$rootfs" "$unpacked" "$initrd"

    boot "$work" prepare "$work/prepare.log" -drive "file=$work/rootfs.ext4,format=raw,if=virtio"
    grep -q "guest: prefix ready" "$work/prepare.log" || { log "preparing the Wine prefix failed, see $work/prepare.log"; return 1; }
}

ensure_guest() {
    [[ -f $guest/ready ]] && return 0
    local tool
    for tool in debootstrap qemu-system-x86_64 mkfs.ext4 cpio; do
        command -v "$tool" >/dev/null || { log "$tool is not installed"; return 1; }
    done
    mkdir -p "$cache_root"
    exec 9>"$cache_root/lock"
    flock 9
    [[ -f $guest/ready ]] && return 0
    local work
    work=$(mktemp -d "$cache_root/building.XXXXXX")
    build_guest "$work"
    # Guests of earlier versions of this script, and builds cut short.
    find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -path "$work" -exec rm -rf --one-file-system {} +
    mv "$work" "$guest"
    touch "$guest/ready"
}

main() {
    [[ $# -eq 1 && -f $1/cases ]] || { echo "usage: $0 BATCH_DIR (holding a cases file)" >&2; exit 2; }
    local batch
    batch=$(readlink -f "$1")
    ensure_guest
    cp "$script_dir/run_batch.sh" "$batch/"
    rm -rf "$batch/results"
    boot "$guest" batch "$batch/console.log" -snapshot \
        -drive "file=$guest/rootfs.ext4,format=raw,if=virtio" \
        -virtfs "local,path=$batch,mount_tag=batch,security_model=none" || true
    grep -q "guest: batch done" "$batch/console.log" || {
        log "the guest did not finish the batch, see $batch/console.log"; exit 1; }
}

main "$@"
