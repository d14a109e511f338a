#!/usr/bin/env bash
# The idle task after a real boot, judged by the emulator's count of
# instructions against its time. With the wait instruction the idle loop
# sleeps from tick to tick and the emulator skips ahead: far fewer
# instructions than time units. With "nowait" it spins: one instruction per
# time unit, and the log says "Wait instruction disabled.".
#
#   idle_test.sh SIM KERNEL wait|nowait
set -uo pipefail
sim=$1 kernel=$2 mode=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=(--budget 300M --serial stdio)
[[ $mode == nowait ]] && args+=(--append nowait)
"$sim" "${args[@]}" "$kernel" >"$work/serial" 2>"$work/messages" </dev/null
status=$?

fail() {
	echo "idle test ($mode) failed: $1"
	echo "--- serial output:"
	cat "$work/serial"
	echo "--- emulator messages:"
	tail -n 40 "$work/messages"
	exit 1
}
summary=$(tr -d '\r' <"$work/serial" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
[[ $summary =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]] || fail "self-test summary \"$summary\""
[[ $status -eq 3 ]] || fail "the run should idle until the budget ends (status $status)"
end=$(grep -E 'end=budget instructions=[0-9]+ time=[0-9]+' "$work/messages" | tail -n 1)
[[ -n $end ]] || fail "no end line"
instructions=$(sed -E 's/.*instructions=([0-9]+).*/\1/' <<<"$end")
time=$(sed -E 's/.*time=([0-9]+).*/\1/' <<<"$end")
if [[ $mode == wait ]]; then
	((instructions * 4 < time)) || fail "idling executed $instructions instructions in $time time units"
else
	grep -q "Wait instruction disabled." "$work/serial" || fail "no \"Wait instruction disabled.\" in the log"
	((instructions == time)) || fail "spinning should execute every time unit ($instructions of $time)"
fi
echo "$summary; $instructions instructions in $time time units"
