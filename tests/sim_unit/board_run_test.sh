#!/bin/sh
# quarn-sim's command line end to end with a small bare program: boot words,
# serial output and input, --peek, budget ends, exit statuses, the count of
# address errors.
#
#   board_run_test.sh QUARN_SIM
#
# Needs clang and ld.lld. Prints "N passed, N failed"; exits 1 on a failure.
set -u
sim=${1:?usage: board_run_test.sh QUARN_SIM}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# build NAME SOURCE: $work/NAME.elf, linked where the loader puts a kernel.
build() {
	clang --target=mipsel-unknown-linux-gnu -march=mips32 -mno-abicalls -fno-pic -G0 \
		-c "$2" -o "$work/$1.o" &&
		ld.lld -N -Ttext=0x80101000 -e _start "$work/$1.o" -o "$work/$1.elf"
}
# misaligned: a word load from an address 2 bytes off a word, in kernel
# mode, before any exception vector is set: the address error ends the run
# (status 5).
printf '\t.globl _start\n_start:\n\tlui $8, 0x8010\n\tlw $9, 2($8)\n' >"$work/misaligned.S"
build hello "$here/board_hello.S" && build misaligned "$work/misaligned.S" || {
	echo "cannot build the test programs"
	echo "0 passed, 1 failed"
	exit 1
}
img=$work/hello.elf

# run NAME STATUS ARGS...: run quarn-sim, expect the exit status; output in
# $work/NAME.out (serial) and $work/NAME.err (messages).
run() {
	name=$1 want=$2
	shift 2
	timeout 60 "$sim" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
	got=$?
	if [ "$got" -ne "$want" ]; then
		bad "$name" "exit status $got, expected $want"
		return 1
	fi
	return 0
}
bad() {
	echo "FAIL $1: $2"
	for f in "$work/$1.out" "$work/$1.err"; do
		[ -f "$f" ] && { echo "--- $f"; head -c 2000 "$f"; echo; }
	done
	failed=$((failed + 1))
}
# has NAME FILE TEXT...: every TEXT (a fixed string) is in NAME.FILE
has() {
	name=$1 file=$2
	shift 2
	for t in "$@"; do
		grep -qF -- "$t" "$work/$name.$file" || { bad "$name" "missing in $file: $t"; return 1; }
	done
	passed=$((passed + 1))
}
lacks() {
	grep -qF -- "$3" "$work/$1.$2" && { bad "$1" "unexpected in $2: $3"; return 1; }
	return 0
}

run default 0 "$img" &&
	has default out "hello from the board" "HZ=132000000" "console=ttyS0,115200" &&
	has default err "quarn-sim: end=reset instructions=" "quarn-sim: address errors kernel=0 user=0"
run misaligned 5 "$work/misaligned.elf" &&
	has misaligned err "quarn-sim: address errors kernel=1 user=0" "quarn-sim: end=boot-vector"
run rb532a 0 --board rb532a "$img" &&
	has rb532a out "HZ=200000000" "board=500r5" "console=ttyS0,115200"
run words 0 --append "alpha beta" --append gamma "$img" -- delta &&
	has words out "alpha" "beta" "gamma" "delta"
run bare 0 --bare "$img" -- only &&
	lacks bare out "HZ=" && has bare out "only"
run peek 0 --peek marker:4 --peek marker --quiet "$img" &&
	has peek err "peek marker[0] = 0x600dc0de" "peek marker[1] = 0x00000000" \
		"peek marker[2] = 0x00002000" "peek marker[3] = 0x00000000" \
		"peek marker = 0x600dc0de" &&
	lacks peek err "skipped"
run budget 3 --budget 1k "$img" &&
	has budget err "cpu.pc = " "pc is in " "quarn-sim: end=budget instructions=1000"
run state 0 --state "$img" && has state err "cpu.status = "
run none 0 --serial none "$img" && lacks none out "hello"
run file 0 --serial "file:$work/serial.txt" "$img" &&
	grep -qF "hello from the board" "$work/serial.txt" && passed=$((passed + 1))
printf 'echo this back.ignored' >"$work/input.txt"
run echo1 0 --bare --input "$work/input.txt" "$img" -- echo &&
	has echo1 out "echo this back" && lacks echo1 out "ignored"
run echo2 0 --bare --input "$work/input.txt" "$img" -- echo &&
	if [ "$(tail -n1 "$work/echo1.err")" = "$(tail -n1 "$work/echo2.err")" ]; then
		passed=$((passed + 1))
	else
		bad echo2 "input runs differ: $(tail -n1 "$work/echo1.err") / $(tail -n1 "$work/echo2.err")"
	fi
# Input from paths that are no regular file: read as it comes, to its end.
pipe_run() {
	name=$1
	shift
	printf 'echo this back.ignored' | timeout 60 "$sim" "$@" >"$work/$name.out" 2>"$work/$name.err"
	got=$?
	[ "$got" -eq 0 ] || { bad "$name" "exit status $got, expected 0"; return 1; }
}
pipe_run stdin_path --bare --input /dev/stdin "$img" -- echo &&
	has stdin_path out "echo this back" && lacks stdin_path out "ignored"
mkfifo "$work/fifo"
(printf 'echo this back.ignored' >"$work/fifo") &
run fifo 0 --bare --input "$work/fifo" "$img" -- echo &&
	has fifo out "echo this back" && lacks fifo out "ignored"
wait
run usage 1 --no-such-option "$img" && has usage err "quarn-sim: end=error instructions=0 time=0"
run missing 1 "$work/nothing.elf" && has missing err "end=error"
run expect 1 --expect "not printed" "$img" && has expect err "expected text not seen"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
