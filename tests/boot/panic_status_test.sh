#!/usr/bin/env bash
# A kernel panic ends the run: quarn-sim stops once the kernel spins in its
# panic loop, after the panic's text, with exit status 8 ("end=panic"), long
# before the budget. Without an archive and a root the panic says why.
#
#   panic_status_test.sh QUARN_SIM IMAGE [USERLAND_ARCHIVE]
set -uo pipefail

export QUARN_SIM=$1
image=$2
archive=${3:-}
boot=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/boot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# case NAME TEXT BOOT_ARGS...: the run ends as a panic that printed TEXT.
case_() {
	local name=$1 text=$2
	shift 2
	"$boot" "$image" --budget 20G "$@" >"$work/$name.out" 2>"$work/$name.err"
	local status=$? why=
	[[ $status -eq 8 ]] || why="exit status $status, expected 8"
	grep -qF "Kernel panic - not syncing: $text" "$work/$name.out" || why+=" no panic text: $text"
	grep -qF -- "---[ end Kernel panic - not syncing: $text" "$work/$name.out" || why+=" no end line"
	grep -q "^quarn-sim: end=panic instructions=" "$work/$name.err" || why+=" no end=panic line"
	if [[ -z $why ]]; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL $name:$why"
		tail -n 20 "$work/$name.out" "$work/$name.err"
	fi
}

case_ no_root "VFS: Unable to mount root fs on unknown-block(0,0)" --initrd none
grep -qF 'Please append a correct "root=" boot option' "$work/no_root.out" &&
	passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL no_root: no hint at root="; }
if [[ -n $archive ]]; then
	# The first program ends: a panic with the user space's timers and
	# devices running, and interrupts on in the panic loop.
	case_ init_ends "Attempted to kill init! exitcode=0x00000000" --initrd "$archive" -- rdinit=/bin/true
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
