#!/usr/bin/env bash
# shutdown_test.sh BOOT IMAGE COMMAND STATUS TEXT: the board's shutdown.
# COMMAND (reboot, poweroff or halt, with or without -f) is typed at the
# console of the shipped IMAGE booted by tools/boot (BOOT), after a line
# that the shell prints. Without -f init must run its shutdown (its
# message, the shutdown action, the signals to every process); the kernel
# must print TEXT, and the run must end with quarn-sim's STATUS. Nothing
# that a program wrote before is cut by the kernel's last words: the
# shell's line, init's messages and TEXT each stand whole on a line of
# their own. Prints "N passed, M failed".
set -uo pipefail
boot=$1
image=$2
command=$3
want_status=$4
text=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
line="the last line before the end: 0123456789 abcdefghijklmnopqrstuvwxyz"
printf 'echo "%s"; %s\n' "$line" "$command" >"$work/input"
"$boot" "$image" --input "$work/input" --budget 4G -- quiet >"$work/out" 2>"$work/err"
status=$?
tr -d '\r' <"$work/out" >"$work/text"

. "$(dirname "${BASH_SOURCE[0]}")/../../lib/check.sh"
# saw WHAT TEXT [GREP_FLAGS]: TEXT in the serial output (-xF: a whole line).
saw() {
	check "$1 (no ${3:+line }\"$2\" in the serial output)" grep -q "${3:--F}" -- "$2" "$work/text"
}
saw "the shell's line" "$line" -xF
if [[ $command != *" -f" ]]; then
	saw "init goes down" "The system is going down NOW!"
	saw "init signals every process" "Sent SIGTERM to all processes" -xF
	saw "init kills what is left" "Sent SIGKILL to all processes" -xF
fi
saw "the kernel's last words" "$text" -xF
check "quarn-sim exit status $status, expected $want_status" test "$status" -eq "$want_status"
if [[ $failed -ne 0 ]]; then
	echo "--- serial output:"; cat "$work/text"
	echo "--- emulator messages:"; tail -20 "$work/err"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
