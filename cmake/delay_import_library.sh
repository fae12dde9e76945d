#!/usr/bin/env bash
# Makes a delay-load import library for one DLL from its ordinary import library: every function it
# exports (data exports cannot be delay-loaded and stay with the ordinary library).
# Usage: delay_import_library.sh NM AS AR IMPORT_LIBRARY DLL_NAME OUTPUT
#
# The library is our own assembly rather than dlltool's --output-delaylib, whose first-call path
# keeps only the integer argument registers: a function taking a floating-point argument got
# garbage. Here the first call keeps every argument register of the x64 convention, and a call
# through an address taken before the function was resolved goes on to it without asking the
# helper again (the compiler keeps __imp_ values in registers across loops).
#
# Per DLL: a head (the descriptor that mingw-w64's __delayLoadHelper2 reads, the module handle, the
# tail merge), one member per function (its call thunk, its first-call stub, its address slot and
# its name) and a tail (the ends of both tables, the DLL's name). The linker orders the .idata$N
# pieces of each section by member name, so the names sort head, functions, tail.
set -euo pipefail
nm=$1 as=$2 ar=$3 import=$4 dll=$5 out=$(realpath -m "$6")
stem=$(basename "$out" .a | tr -c 'A-Za-z0-9\n' '_')
work=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A function has its call thunk (T NAME) beside its address slot (I __imp_NAME).
"$nm" -g "$import" | awk '
  $2 == "I" && $3 ~ /^__imp_/ { slot[substr($3, 7)] = 1 }
  $2 == "T" { thunk[$3] = 1 }
  END { for (n in slot) if (n in thunk) print n }' | LC_ALL=C sort >"$work/names"
[ -s "$work/names" ] || { echo "$import: no functions to delay-load" >&2; exit 1; }

cat >"$work/${stem}_h.s" <<EOF
	.data
	.p2align 3
.Lhandle:
	.quad 0

	.section .rdata,"dr"
	.p2align 2
	.globl __DELAY_IMPORT_DESCRIPTOR_$stem
__DELAY_IMPORT_DESCRIPTOR_$stem:
	.long 1                      # the fields below are RVAs
	.rva __${stem}_iname
	.rva .Lhandle
	.rva .Liat
	.rva .Lint
	.long 0, 0, 0                # no bound table, no unload table, no time stamp

	.section .idata\$5,"dw"
	.p2align 3
	.quad 0
.Liat:
	.section .idata\$4,"dw"
	.p2align 3
	.quad 0
.Lint:

# Entered by jump from a stub with RAX = the function's slot and the caller's arguments untouched.
# RCX, RDX, R8, R9 and XMM0-XMM3 carry the first four arguments; the helper may change them all.
# Entry RSP is 8 past a 16-byte boundary; 0x88 makes it aligned for the call and leaves the
# helper its 32-byte shadow space below the saved registers.
	.text
	.p2align 4
	.globl __tailMerge_$stem
	.def __tailMerge_$stem; .scl 2; .type 32; .endef
	.seh_proc __tailMerge_$stem
__tailMerge_$stem:
	subq \$0x88, %rsp
	.seh_stackalloc 0x88
	.seh_endprologue
	movdqa %xmm0, 0x20(%rsp)
	movdqa %xmm1, 0x30(%rsp)
	movdqa %xmm2, 0x40(%rsp)
	movdqa %xmm3, 0x50(%rsp)
	movq %rcx, 0x60(%rsp)
	movq %rdx, 0x68(%rsp)
	movq %r8, 0x70(%rsp)
	movq %r9, 0x78(%rsp)
	movq %rax, %rdx
	leaq __DELAY_IMPORT_DESCRIPTOR_$stem(%rip), %rcx
	call __delayLoadHelper2
	movdqa 0x20(%rsp), %xmm0
	movdqa 0x30(%rsp), %xmm1
	movdqa 0x40(%rsp), %xmm2
	movdqa 0x50(%rsp), %xmm3
	movq 0x60(%rsp), %rcx
	movq 0x68(%rsp), %rdx
	movq 0x70(%rsp), %r8
	movq 0x78(%rsp), %r9
	addq \$0x88, %rsp
	jmp *%rax
	.seh_endproc
EOF

cat >"$work/${stem}_t.s" <<EOF
	.section .idata\$4,"dw"
	.p2align 3
	.quad 0
	.section .idata\$5,"dw"
	.p2align 3
	.quad 0
	.section .idata\$7,"dw"
	.globl __${stem}_iname
__${stem}_iname:
	.asciz "$dll"
EOF

# The slot holds its stub until the helper writes the function's address there. A caller that read
# the slot earlier still holds the stub, which then finds the slot written and jumps on.
awk -v stem="$stem" -v dir="$work" '{
  file = sprintf("%s/%s_s%05d.s", dir, stem, NR - 1)
  q = "\"" $0 "\""; imp = "\"__imp_" $0 "\""
  printf "\t.text\n\t.p2align 2\n\t.globl %s\n\t.def %s; .scl 2; .type 32; .endef\n%s:\n", q, q, q > file
  printf "\tjmp *%s(%%rip)\n.Lload:\n", imp > file
  printf "\tmovq %s(%%rip), %%rax\n\tleaq .Lload(%%rip), %%r11\n\tcmpq %%r11, %%rax\n\tjne 1f\n", imp > file
  printf "\tleaq %s(%%rip), %%rax\n\tjmp __tailMerge_%s\n1:\tjmp *%%rax\n", imp, stem > file
  printf "\t.section .idata$5,\"dw\"\n\t.p2align 3\n\t.globl %s\n%s:\n\t.quad .Lload\n", imp, imp > file
  printf "\t.section .idata$4,\"dw\"\n\t.p2align 3\n\t.rva .Lname\n\t.long 0\n" > file
  printf "\t.section .idata$6,\"dw\"\n\t.p2align 1\n.Lname:\n\t.short 0\n\t.asciz \"%s\"\n", $0 > file
  close(file)
}' "$work/names"

for s in "$work"/*.s; do
  "$as" --64 -o "${s%.s}.o" "$s"
done
rm -f "$out"
(cd "$work" && "$ar" rcs "$out.partial" ./*.o) && mv "$out.partial" "$out"
