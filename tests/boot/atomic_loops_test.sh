#!/usr/bin/env bash
# The shipped image's load-linked/store-conditional loops retry cleanly:
# the branch that goes back after a failed sc has an empty delay slot.
# Whatever sits there runs once more on every retry, and a retry happens
# whenever an interrupt falls between the ll and the sc, so an instruction
# there that is not idempotent (an address stepped on, a count) corrupts
# state only now and then.
#
#   atomic_loops_test.sh OBJDUMP ELF
set -uo pipefail

objdump=$1 elf=$2
"$objdump" -d --no-show-raw-insn "$elf" | awk '
	# After "sc $rt, ...", the next instruction is the retry branch on $rt
	# and the one after it its delay slot.
	step == 2 { step = 0; if ($2 != "nop") { bad++; if (bad <= 10) print "FAIL retry delay slot:", sc_line, "/", $0 } }
	step == 1 { step = ($2 == "beqz" && $3 == rt ",") ? 2 : 0; if (step == 2) loops++ }
	$2 == "sc" { rt = $3; sub(/,$/, "", rt); step = 1; sc_line = $1 }
	END {
		# An image without atomic loops would mean the pattern no longer
		# matches what the compiler emits.
		if (loops < 100) { print "FAIL only " loops " ll/sc retry branches found"; bad++ }
		printf "%d passed, %d failed\n", (loops >= 100), bad
		exit bad ? 1 : 0
	}'
