#!/usr/bin/env bash
# Tells whether this machine's kernel runs 32-bit x86 programs, which some
# x86-64 kernels refuse ("Exec format error"): it assembles one that only
# exits, and runs it.
#
# Exits 0 where the kernel runs it, 1 where the kernel refuses it, and 2 where
# the check could not be made (no as or ld, no folder that lets programs run),
# each but the first with the reason on standard error.
set -u
export LC_ALL=C  # the reason a program could not start, as strerror words it

cannot_tell() {
    echo "runs_32_bit: cannot tell whether this machine runs 32-bit x86 code: $1" >&2
    exit 2
}

for tool in as ld; do
    command -v "$tool" >/dev/null || cannot_tell "$tool is not installed (Debian package binutils)"
done

# Hardened machines mount the temporary folder noexec: the program goes to the
# first of these folders where a script runs.
cache=${XDG_CACHE_HOME:-$HOME/.cache}
folders=("${TMPDIR:-/tmp}" ${XDG_RUNTIME_DIR:+"$XDG_RUNTIME_DIR"} "$cache")
dir=
trap '[[ -z $dir ]] || rm -rf "$dir"' EXIT
for folder in "${folders[@]}"; do
    [[ $folder != "$cache" ]] || mkdir -p "$cache" 2>/dev/null
    dir=$(mktemp -d -p "$folder" runs-32-bit.XXXXXX 2>/dev/null) || { dir=; continue; }
    printf '#!/bin/sh\n' >"$dir/runs" && chmod +x "$dir/runs" && "$dir/runs" 2>/dev/null && break
    rm -rf "$dir"
    dir=
done
[[ -n $dir ]] || cannot_tell "no program runs in any of ${folders[*]} (mounted noexec?)"

printf '.globl _start\n_start:\n\tmovl $1, %%eax\n\txorl %%ebx, %%ebx\n\tint $0x80\n' >"$dir/exit.s"
as --32 -o "$dir/exit.o" "$dir/exit.s" || cannot_tell "as --32 failed"
ld -m elf_i386 -o "$dir/exit" "$dir/exit.o" || cannot_tell "ld -m elf_i386 failed"
error=$("$dir/exit" 2>&1)
status=$?
case $status:$error in
0:) exit 0 ;;
126:*"Exec format error"*)
    echo "runs_32_bit: this machine's kernel refuses 32-bit x86 programs (Exec format error)" >&2
    exit 1
    ;;
esac
cannot_tell "the 32-bit test program ended with status $status${error:+: $error}"
