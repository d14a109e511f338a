#!/usr/bin/env bash
# model_view.sh BOOT_COMMAND...
#
# Runs BOOT_COMMAND (a boot whose bus description has "trace", so that
# quarn-sim logs every configuration cycle as "pci: config read|write
# BB:DD.F 0xRR -> / <- 0xVALUE"), shows its serial output, and checks what
# the bridge model saw:
#   - no configuration cycle to devices 22-31 of bus 0 (they have no IDSEL);
#   - exactly one read of each empty slot of bus 0, and one per retry
#     answer of 00:0d.0;
#   - a byte write to 0x3D of 00:08.0 reaching the bridge as a dword write
#     that changes only bits 8-15 of the word at 0x3C;
#   - the header fix-up of the SoC's function 00:06.0: 0 to 0x26, 0x10 to
#     0x24, then 4 to 0x0C.
# Prints "N passed, M failed" adding these checks to the serial output's
# own summary; exits with BOOT_COMMAND's status.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$@" >"$work/serial" 2>"$work/messages"
status=$?
tr -d '\r' <"$work/serial"
grep -v '^quarn-sim: pci: config ' "$work/messages" >&2
grep '^quarn-sim: pci: config ' "$work/messages" | sed 's/^quarn-sim: pci: config //' >"$work/trace"

passed=0
failed=0
verdict() {
	if [[ $1 -eq 0 ]]; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL model view: $2"
	fi
}

[[ -s $work/trace ]]
verdict $? "no configuration cycles were logged"

! grep -qE '^(read|write) 00:1[6-9a-f]\.' "$work/trace"
verdict $? "devices 22-31 of bus 0 were addressed"

# Slots of bus 0 that never answered, each read once (slot 0 also takes the
# bridge's own header writes, which read nothing).
empty_ok=0
for slot in $(seq 0 21); do
	s=$(printf '%02x' "$slot")
	if grep -qE "^read 00:$s\.[0-7] 0x[0-9a-f]+ -> 0x[0-9a-f]+$" "$work/trace"; then
		continue  # a function answers here
	fi
	reads=$(grep -cE "^read 00:$s\." "$work/trace")
	if [[ $reads -ne 1 ]]; then
		echo "  empty slot 00:$s read $reads times"
		empty_ok=1
	fi
done
verdict $empty_ok "empty slots not read exactly once"

# 00:0d.0 answers its first three id reads with the retry id: the bridge
# sees each retry once (the sleeps between them are the core's).
retries=$(grep -cE '^read 00:0d\.0 0x00 ' "$work/trace")
[[ $retries -eq 4 ]]
verdict $? "00:0d.0's id was read $retries times, not 4"

# The dword written for the byte at 0x3D (value 0x5a) against the dword
# read just before it.
byte_ok=1
prev=""
while read -r op addr reg arrow value _; do
	[[ $addr == 00:08.0 && $reg == 0x3c ]] || continue
	if [[ $op == read ]]; then
		prev=$value
	elif (((value >> 8 & 0xff) == 0x5a)) && [[ -n $prev ]]; then
		(((value ^ prev) & ~0xff00)) || byte_ok=0
		break
	fi
done <"$work/trace"
verdict $byte_ok "the byte write to 0x3D changed more than bits 8-15 of 0x3C"

# The fix-up's three writes to 00:06.0, in order.
fix=$(grep -E '^write 00:06\.0 0x(24|0c) ' "$work/trace" | tail -3 | while read -r op addr reg arrow value _; do
	if [[ $reg == 0x24 ]] && ((value >> 16 == 0)); then echo -n L; fi
	if [[ $reg == 0x24 ]] && (((value & 0xffff) == 0x10)); then echo -n B; fi
	if [[ $reg == 0x0c ]] && (((value & 0xff) == 4)); then echo -n C; fi
done)
[[ $fix == LLBC || $fix == LBC ]]
verdict $? "the header fix-up of 00:06.0 is not 0 to 0x26, 0x10 to 0x24, 4 to 0x0C (saw '$fix')"

summary=$(tr -d '\r' <"$work/serial" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
if [[ -n $summary ]]; then
	read -r kp _ kf _ <<<"$summary"
	passed=$((passed + kp))
	failed=$((failed + kf))
else
	failed=$((failed + 1))
	echo "FAIL: the kernel printed no summary"
fi
echo "$passed passed, $failed failed"
exit $status
