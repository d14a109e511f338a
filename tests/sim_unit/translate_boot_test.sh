#!/bin/sh
# Kernels booted twice, with translated code and with the interpreter alone
# (--interp): the serial output, the final CPU and TLB state and the end
# line (reason, instructions, time) must be the same.
#
#   translate_boot_test.sh QUARN_SIM [SIM_OPTION... --] KERNEL...
#
# The options before a lone "--" are given to both runs after the test's
# own (an archive, serial input, a larger budget).
#
# Prints "N passed, N failed"; exits 1 on a difference.
set -u
sim=${1:?usage: translate_boot_test.sh QUARN_SIM KERNEL...}
shift
opts=
case " $* " in
*" -- "*)
	while [ "$1" != -- ]; do
		opts="$opts $1"
		shift
	done
	shift
	;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for kernel in "$@"; do
	name=$(basename "$kernel" .elf)
	for mode in translated interp; do
		opt=
		[ "$mode" = interp ] && opt=--interp
		"$sim" $opt --quiet --state --budget 400M $opts "$kernel" \
			>"$work/$name.$mode.out" 2>"$work/$name.$mode.err" </dev/null
		echo "status $?" >>"$work/$name.$mode.err"
	done
	if cmp -s "$work/$name.translated.out" "$work/$name.interp.out" &&
		cmp -s "$work/$name.translated.err" "$work/$name.interp.err"; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL $name: translated and interpreted runs differ"
		diff "$work/$name.interp.out" "$work/$name.translated.out" | head -20
		diff "$work/$name.interp.err" "$work/$name.translated.err" | head -40
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
