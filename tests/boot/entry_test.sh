#!/usr/bin/env bash
# What the kernel entry leaves behind, seen from outside: the image layout
# of the shipped kernel in its raw image and ELF header, and, after a boot of
# the entry test kernel (which halts as soon as the entry hands over), the
# registers and words the entry set.
#
#   entry_test.sh QUARN_SIM|none ELF BIN ENTRY_ELF NM READELF
set -uo pipefail

sim=$1 elf=$2 bin=$3 entry_elf=$4 nm=$5 readelf=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/../lib/check.sh"
check_true() {  # check_true NAME DESCRIPTION CONDITION...
	check "$1 (expected $2)" "${@:3}"
}

hex() { printf '0x%08x' "$(($1))"; }
# The symbol table of an ELF (nm OPTION... ELF), listed once per file and
# options: the kernel's is large, and the checks look up dozens of names.
nm_cached() {
	local key
	key=$work/nm.$(printf '%s ' "$@" | md5sum | cut -c1-16)
	[[ -f $key ]] || "$nm" "$@" >"$key"
	cat "$key"
}
sym() {  # sym NAME [ELF]
	local v f=${2:-$elf}
	v=$(nm_cached "$f" | awk -v s="$1" '$3 == s { print $1; exit }')
	[[ -n $v ]] || { echo "FAIL symbol $1 missing from $f"; exit 1; }
	hex "0x$v"
}
# The little-endian word at a byte offset of the raw image.
bin_word() {
	local b
	b=$(od -An -tx4 -j "$1" -N 4 --endian=little "$bin" | tr -d ' ')
	hex "0x$b"
}

# --- Layout -------------------------------------------------------------
boot_entry=$(sym boot_entry)
check_eq "raw image: first 0x400 bytes are zero" "0" \
	"$(head -c 1024 "$bin" | tr -d '\0' | wc -c)"
check_eq "raw image: jump to boot_entry at offset 0x400" \
	"$(hex "(2 << 26) | ((boot_entry >> 2) & 0x3ffffff)")" "$(bin_word 0x400)"
check_eq "raw image: delay-slot nop at offset 0x404" "0x00000000" "$(bin_word 0x404)"
check_eq "raw image: CMDLINE: tag at offset 0x408" "CMDLINE:" \
	"$(dd if="$bin" bs=1 skip=$((0x408)) count=8 status=none)"
check_eq "raw image: 1040-byte command-line buffer is zero" "0" \
	"$(dd if="$bin" bs=1 skip=$((0x410)) count=1040 status=none | tr -d '\0' | wc -c)"
check_eq "image_start at 0x80101400" "0x80101400" "$(sym image_start)"
check_eq "embedded command line follows at 0x80101408" "0x80101408" "$(sym embedded_cmdline_area)"
entry=$("$readelf" -h "$elf" | awk '/Entry point address/ { print $NF }')
check_eq "ELF entry is boot_entry" "$boot_entry" "$(hex "$entry")"
check_eq "text starts after the buffer, at 0x80101820" "0x80101820" "$(sym text_start)"
zs=$(sym zero_area_start) ze=$(sym zero_area_end)
check_eq "zero area start word-aligned" 0 $((zs % 4))
check_eq "zero area end word-aligned" 0 $((ze % 4))
check_true "zero area after the boot-only region" "zero_area_start >= boot_only_end" \
	test $((zs)) -ge $(($(sym boot_only_end)))
check_eq "boot-only region page-aligned" 0 $(($(sym boot_only_start) % 4096))
check_eq "init_stack_block 8 KiB aligned" 0 $(($(sym init_stack_block) % 8192))

# The initcall table: pre-SMP routines, levels 0 to 7 and the console
# routine in one array; the level bounds and names the start routine reads.
size() {  # size NAME: the ELF symbol's size
	hex "0x$(nm_cached -S "$elf" | awk -v s="$1" '$4 == s { print $2; exit }')"
}
image_word() { bin_word $(($(sym "$1") - 0x80101000 + 4 * $2)); }
image_string() {  # image_string ADDRESS: the zero-terminated text there
	dd if="$bin" bs=1 skip=$(($1 - 0x80101000)) count=64 status=none | tr '\0' '\n' | head -n 1
}
check_eq "initcall_level_bounds holds 9 pointers" 0x00000024 "$(size initcall_level_bounds)"
check_eq "initcall_level_names holds 8 pointers" 0x00000020 "$(size initcall_level_names)"
for i in 0 1 2 3 4 5 6 7; do
	check_eq "initcall_level_bounds[$i] = initcall${i}_start" "$(sym initcall${i}_start)" \
		"$(image_word initcall_level_bounds $i)"
done
check_eq "initcall_level_bounds[8] = initcall_levels_end" "$(sym initcall_levels_end)" \
	"$(image_word initcall_level_bounds 8)"
i=0
for name in early core postcore arch subsys fs device late; do
	check_eq "initcall_level_names[$i]" "$name" \
		"$(image_string "$(image_word initcall_level_names $i)")"
	i=$((i + 1))
done
check_true "pre-SMP routines first" "initcall_start <= initcall0_start" \
	test $(($(sym initcall_start))) -le $(($(sym initcall0_start)))
check_eq "the console routine follows the last level" "$(sym initcall_levels_end)" \
	"$(sym console_initcall_start)"
check_true "the initcall table ends after the console routine" \
	"console_initcall_start <= initcall_end" \
	test $(($(sym console_initcall_start))) -le $(($(sym initcall_end)))
check_true "initcall table in the boot-only region" \
	"boot_only_start <= initcall_start, initcall_end <= boot_only_end" \
	test $(($(sym boot_only_start) <= $(sym initcall_start) &&
		$(sym initcall_end) <= $(sym boot_only_end))) -eq 1
v=$(($(sym boot_setup_end) - $(sym boot_setup_table)))
check_eq "boot_setup_table: whole 12-byte entries" 0 $((v % 12))
check_true "boot_setup_table in the boot-only region" \
	"boot_only_start <= boot_setup_table, boot_setup_end <= boot_only_end" \
	test $(($(sym boot_only_start) <= $(sym boot_setup_table) &&
		$(sym boot_setup_end) <= $(sym boot_only_end))) -eq 1

# --- Boot ---------------------------------------------------------------
if [[ $sim == none ]]; then
	echo "(no emulator built: boot checks skipped)"
	echo "$passed passed, $failed failed"
	[[ $failed -eq 0 ]]
	exit
fi
elf=$entry_elf
check_eq "entry kernel: ELF entry is boot_entry" "$(sym boot_entry)" \
	"$(hex "$("$readelf" -h "$elf" | awk '/Entry point address/ { print $NF }')")"
block=$(sym init_stack_block)
wrap=$(sym __wrap_boot_main_sequence)
zs=$(sym zero_area_start) ze=$(sym zero_area_end)
words=$(((ze - zs) / 4))
# Words of the zero area that the entry stores into after clearing it.
declare -A written
for s in fw_arg0 fw_arg1 fw_arg2 fw_arg3 current_kernel_sp; do
	written[$(($(sym $s)))]=$s
done
check_eq "entry kernel: entry_test_last_word is the zero area's last word" \
	"$(sym zero_area_last)" "$(sym entry_test_last_word)"
peek_words=$((words < 512 ? words : 512))
run() {  # run NAME WORD...: boot, keep the emulator's messages in $work/NAME
	local name=$1
	shift
	"$sim" --bare --fill 0xA5 --state --budget 50M \
		--peek "zero_area_start:$peek_words" --peek zero_area_last \
		--peek fw_arg0 --peek fw_arg1 --peek fw_arg2 --peek fw_arg3 \
		--peek current_kernel_sp --peek init_task:2 \
		"$elf" -- "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
	echo $? >"$work/$name.status"
}
value() {  # value RUN KEY: the hex value printed for "peek KEY" or "cpu.KEY"
	awk -v k="$2" '($1 == "peek" && $2 == k) || $1 == "cpu." k { print $NF; exit }' \
		"$work/$1.err"
}

check_run() {  # check_run NAME ARGC
	local r=$1 argc=$2 v bad
	check_eq "$r: run ends in the start routine's halt (status 2)" 2 "$(cat "$work/$r.status")"
	check_eq "$r: emulator reports a halt" 1 "$(grep -c 'quarn-sim: end=halt' "$work/$r.err")"
	bad=0
	for ((i = 0; i < peek_words; i++)); do
		[[ -n ${written[$((zs + 4 * i))]:-} ]] && continue
		v=$(value "$r" "zero_area_start[$i]")
		[[ $v == 0x00000000 ]] || bad=$((bad + 1))
	done
	check_eq "$r: first $peek_words words of the zero area cleared (words not zero)" 0 "$bad"
	check_eq "$r: last word of the zero area cleared" 0x00000000 "$(value "$r" zero_area_last)"
	check_eq "$r: fw_arg0 = argc" "$(hex "$argc")" "$(value "$r" fw_arg0)"
	v=$(value "$r" fw_arg1)
	check_true "$r: fw_arg1 = argv below the image (got $v)" \
		"a word-aligned kseg0 address in [0x80000400, 0x80101000)" \
		test $((v >= 0x80000400 && v < 0x80101000 && v % 4 == 0)) -eq 1
	check_eq "$r: fw_arg1 = a1 at entry" "$v" "$(value "$r" a1)"
	check_eq "$r: fw_arg2 = 0" 0x00000000 "$(value "$r" fw_arg2)"
	check_eq "$r: fw_arg3 = 0" 0x00000000 "$(value "$r" fw_arg3)"
	check_eq "$r: gp = init_task's stack block" "$block" "$(value "$r" gp)"
	check_eq "$r: init_task points at the stack block (its second word)" "$block" "$(value "$r" "init_task[1]")"
	check_eq "$r: current_kernel_sp = block + 7976" "$(hex "block + 7976")" \
		"$(value "$r" current_kernel_sp)"
	# The entry test kernel's stop takes no frame: sp is exactly where
	# the entry left it, below the 16-byte argument save area.
	check_eq "$r: sp = block + 7976 - 16" "$(hex "block + 7960")" "$(value "$r" sp)"
	v=$(value "$r" pc)
	check_true "$r: stopped in the start routine's place (pc $v)" \
		"pc in __wrap_boot_main_sequence" \
		test $((v >= wrap && v < wrap + 12)) -eq 1
	v=$(value "$r" status)
	check_eq "$r: Status CU0 set" 1 $(((v >> 28) & 1))
	check_eq "$r: Status IE, EXL, ERL and KSU clear" 0 $((v & 0x1f))
	check_eq "$r: CP0 Context = 0" 0x00000000 "$(value "$r" context)"
}

run three one two=2 three
check_run three 3
run one single
check_run one 1

# A loader that runs the raw image through the uncached alias: the entry
# moves on to the linked, cached addresses before it touches any data.
"$sim" --bare --state --budget 50M --raw 0xa0101000 "${entry_elf%.elf}.bin" -- one \
	>"$work/kseg1.out" 2>"$work/kseg1.err" </dev/null
check_eq "kseg1 load: run ends in the start routine's halt (status 2)" 2 "$?"
v=$(value kseg1 pc)
check_true "kseg1 load: stopped at the linked address (pc $v)" \
	"pc in __wrap_boot_main_sequence" \
	test $((v >= wrap && v < wrap + 12)) -eq 1
check_eq "kseg1 load: gp = init_task's stack block" "$block" "$(value kseg1 gp)"
check_eq "kseg1 load: sp = block + 7976 - 16" "$(hex "block + 7960")" "$(value kseg1 sp)"

echo "$passed passed, $failed failed"
if [[ $failed -ne 0 ]]; then
	echo "--- emulator messages of the first run:"
	cat "$work/three.err"
	exit 1
fi
