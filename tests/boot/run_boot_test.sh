#!/usr/bin/env bash
# Run one boot test and judge it by its serial output.
#
#   run_boot_test.sh [--sim QUARN_SIM] [--expect-status N] [--no-kernel-address-errors]
#                    -- BOOT_COMMAND...
#
# Passes when the last "N passed, M failed" line of the serial output has
# N > 0 and M = 0, no kernel panic and no illegal-switch report of the
# scheduler was printed, and the run ended with the expected status
# (default 0); with --no-kernel-address-errors also only when the
# emulator's end report counts no address-error exception taken in kernel
# mode (a misaligned access of the kernel's, emulated by its handler).
# Otherwise prints why, the serial output and the emulator's messages.
#
# QUARN_BOOT_EXTRA_WORDS (unset by default) adds kernel words to every boot
# through tools/boot, before the test's own: QUARN_BOOT_EXTRA_WORDS=pad=xxxx
# ctest -L boot re-runs the suite with every interrupt moved to another
# instruction, which shakes out faults that need one exact interleaving.
# The tests that check the exact command line or /init's environment
# (boot.board*, boot.start_init*) then fail that one check by design. A
# word of N bytes costs some 50,000-70,000 N instructions of console time, so
# beyond some 800 bytes the longer self-tests run out of budget.
set -uo pipefail

expect=0
aligned=
while [[ $# -gt 0 ]]; do
	case $1 in
	--sim) export QUARN_SIM=$2; shift 2 ;;
	--expect-status) expect=$2; shift 2 ;;
	--no-kernel-address-errors) aligned=1; shift ;;
	--) shift; break ;;
	*) echo "run_boot_test: unknown option $1" >&2; exit 2 ;;
	esac
done
[[ $# -gt 0 ]] || { echo "run_boot_test: no boot command" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$@" >"$work/serial" 2>"$work/messages" </dev/null
status=$?

reasons=()
summary=$(tr -d '\r' <"$work/serial" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
if [[ -z $summary ]]; then
	reasons+=("no \"N passed, M failed\" line in the serial output")
else
	read -r npassed _ nfailed _ <<<"$summary"
	[[ $npassed -gt 0 ]] || reasons+=("no check passed ($summary)")
	[[ $nfailed -eq 0 ]] || reasons+=("checks failed ($summary)")
fi
if grep -q "Kernel panic" "$work/serial"; then
	reasons+=("the kernel panicked")
fi
# The scheduler's reports of a switch where none may happen.
if grep -qE "BUG: scheduling while atomic: |bad: scheduling from the idle thread!" "$work/serial"; then
	reasons+=("the scheduler reported an illegal switch")
fi
if [[ -n $aligned ]]; then
	errors=$(grep -o '^quarn-sim: address errors kernel=[0-9]*' "$work/messages" | tail -n 1)
	[[ $errors == "quarn-sim: address errors kernel=0" ]] ||
		reasons+=("the kernel took address-error exceptions (${errors:-no address-error report})")
fi
if [[ $status -ne $expect ]]; then
	end=$(grep -o 'end=[a-z-]*' "$work/messages" | tail -n 1)
	reasons+=("quarn-sim exited with status $status (${end:-no end line}), expected $expect")
fi

if [[ ${#reasons[@]} -eq 0 ]]; then
	echo "$summary"
	exit 0
fi
for r in "${reasons[@]}"; do
	echo "boot test failed: $r"
done
echo "--- command: $*"
[[ -n ${QUARN_BOOT_EXTRA_WORDS:-} ]] && echo "--- extra kernel words: $QUARN_BOOT_EXTRA_WORDS"
echo "--- serial output:"
cat "$work/serial"
echo "--- emulator messages:"
tail -n 80 "$work/messages"
exit 1
