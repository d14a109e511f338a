#!/usr/bin/env bash
# cmdline writes the embedded command-line text of the ELF and of the raw
# image in place, after the "CMDLINE:" tag, and refuses text that does not
# fit the 1040-byte buffer with its terminating zero.
#
#   cmdline_test.sh CMDLINE ELF BIN
set -uo pipefail

tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$2" "$work/k.elf"
cp "$3" "$work/k.bin"
. "$(dirname "${BASH_SOURCE[0]}")/../lib/check.sh"

for img in k.elf k.bin; do
	f=$work/$img
	size=$(stat -c %s "$f")
	check_eq "$img: empty at first" "" "$("$tool" "$f")"
	"$tool" "$f" "root=/dev/mtdblock1 quiet"
	check_eq "$img: text reads back" "root=/dev/mtdblock1 quiet" "$("$tool" "$f")"
	check_eq "$img: size unchanged" "$size" "$(stat -c %s "$f")"
	"$tool" "$f" "rw"
	check_eq "$img: shorter text clears the rest" "rw" "$("$tool" "$f")"
	"$tool" "$f" "$(printf 'x%.0s' $(seq 1040))" 2>/dev/null
	check_eq "$img: 1040 characters refused" 1 $?
	"$tool" "$f" "$(printf 'y%.0s' $(seq 1039))"
	check_eq "$img: 1039 characters fit" 1039 "$("$tool" "$f" | tr -d '\n' | wc -c)"
done
check_eq "raw image: tag still at 0x408" "CMDLINE:" \
	"$(dd if="$work/k.bin" bs=1 skip=$((0x408)) count=8 status=none)"
"$tool" "$work/k.bin" "console=ttyS0"
check_eq "raw image: text at 0x410" "console=ttyS0" \
	"$(dd if="$work/k.bin" bs=1 skip=$((0x410)) count=13 status=none)"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
