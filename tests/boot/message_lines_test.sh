#!/usr/bin/env bash
# The emulator's own lines ("quarn-sim: ...") start at the beginning of a
# line where the serial output and stderr meet (a terminal, 2>&1): a line
# the guest left open is ended first, on stderr, and the serial output
# itself stays as the guest sent it.
#
#   message_lines_test.sh QUARN_SIM IMAGE [USERLAND_ARCHIVE]
#
#   panic    without an archive and with panic=1: "Rebooting in 1
#            seconds.." (no newline), then the board's reset ends the run
#   prompt   the user space's prompt "quarn:~# " (no newline) when the
#            budget ends, with --quiet: the end line alone (needs the
#            archive)
set -uo pipefail
export QUARN_SIM=$1
image=$2
archive=${3:-}
boot=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/boot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../lib/check.sh"
check_failed() {
	echo "--- the run's end, both streams:"
	tail -n 5 "$work/both" | cat -A
}
# case NAME LAST BOOT_ARGS...: the serial output ends with LAST, no newline.
case_() {
	local name=$1 last=$2
	shift 2
	"$boot" "$image" "$@" >"$work/both" 2>&1
	"$boot" "$image" "$@" 2>/dev/null >"$work/serial"
	tr -d '\r' <"$work/both" >"$work/lines"
	check "$name: the serial output alone still ends with \"$last\"" \
		test "$(tail -c ${#last} "$work/serial")" = "$last"
	check "$name: \"$last\" stands alone on its line, the emulator's lines after it" \
		bash -c 'grep -qxF -- "$1" "$2" && grep -A1 -xF -- "$1" "$2" | tail -n 1 | grep -q "^quarn-sim: "' \
		_ "$last" "$work/lines"
	check "$name: every \"quarn-sim:\" starts a line" \
		test "$(grep -c 'quarn-sim:' "$work/lines")" -eq "$(grep -c '^quarn-sim:' "$work/lines")"
}
case_ panic 'Rebooting in 1 seconds..' --initrd none --budget 4G -- panic=1
if [[ -n $archive ]]; then
	printf 'uname -a\n' >"$work/typed"
	case_ prompt 'quarn:~# ' --initrd "$archive" --input "$work/typed" --budget 3G --quiet
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
