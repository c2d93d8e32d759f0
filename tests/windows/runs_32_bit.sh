#!/usr/bin/env bash
# Exits 0 where this machine's kernel runs 32-bit x86 programs, which some
# x86-64 kernels do not ("Exec format error"): it assembles one that only
# exits, and runs it.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '.globl _start\n_start:\n\tmovl $1, %%eax\n\txorl %%ebx, %%ebx\n\tint $0x80\n' >"$dir/exit.s"
as --32 -o "$dir/exit.o" "$dir/exit.s"
ld -m elf_i386 -o "$dir/exit" "$dir/exit.o"
"$dir/exit" 2>/dev/null
