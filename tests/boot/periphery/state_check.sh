#!/usr/bin/env bash
# state_check.sh EXPECTED_STATE BOOT_COMMAND...
#
# Runs BOOT_COMMAND (a boot with quarn-sim's --state), shows its output,
# and checks that every line of EXPECTED_STATE (comments "#" aside) is a
# line of the state quarn-sim printed at the end. Prints "N passed, M
# failed" adding one check per expected line to the serial output's own
# summary; exits with BOOT_COMMAND's status.
set -uo pipefail
expected=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$@" >"$work/out" 2>"$work/messages"
status=$?
cat "$work/out"
cat "$work/messages" >&2
passed=0
failed=0
while IFS= read -r line; do
	[[ -z $line || $line == \#* ]] && continue
	if grep -qxF -- "$line" "$work/messages"; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL state: \"$line\" not printed"
	fi
done <"$expected"
summary=$(tr -d '\r' <"$work/out" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
if [[ -n $summary ]]; then
	read -r kp _ kf _ <<<"$summary"
	passed=$((passed + kp))
	failed=$((failed + kf))
else
	failed=$((failed + 1))
	echo "FAIL: the run printed no summary"
fi
echo "$passed passed, $failed failed"
exit $status
