#!/usr/bin/env bash
# shutdown_test.sh BOOT IMAGE COMMAND STATUS TEXT: the board's orderly
# shutdown. COMMAND (reboot, poweroff or halt, without -f) is typed at the
# console of the shipped IMAGE booted by tools/boot (BOOT); init must run
# its shutdown (its message, the shutdown action, the signals to every
# process), the kernel must print TEXT, and the run must end with quarn-sim's
# STATUS. Prints "N passed, M failed".
set -uo pipefail
boot=$1
image=$2
command=$3
want_status=$4
text=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' "$command" >"$work/input"
"$boot" "$image" --input "$work/input" --budget 4G -- quiet >"$work/out" 2>"$work/err"
status=$?
tr -d '\r' <"$work/out" >"$work/text"

passed=0
failed=0
check() {  # check WHAT PATTERN
	if grep -qF -- "$2" "$work/text"; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL: $1 (no \"$2\" in the serial output)"
	fi
}
check "init goes down" "The system is going down NOW!"
check "init signals every process" "Sent SIGTERM to all processes"
check "the kernel's last words" "$text"
if [[ $status -eq $want_status ]]; then
	passed=$((passed + 1))
else
	failed=$((failed + 1))
	echo "FAIL: quarn-sim exit status $status, expected $want_status"
fi
if [[ $failed -ne 0 ]]; then
	echo "--- serial output:"; cat "$work/text"
	echo "--- emulator messages:"; tail -20 "$work/err"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
