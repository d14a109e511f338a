#!/bin/sh
# The gdb stub against a real gdb: break, continue, step, read registers and
# memory, then let the program reset the board.
#
#   gdb_stub_test.sh QUARN_SIM [PORT]
#
# Needs gdb-multiarch, clang and ld.lld. Prints "1 passed, 0 failed" or
# "0 passed, 1 failed" and exits 0 or 1.
set -u
sim=${1:?usage: gdb_stub_test.sh QUARN_SIM [PORT]}
port=${2:-$((20000 + $$ % 20000))}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "gdb_stub_test: $*"
	for f in gdb.out sim.out sim.err; do
		[ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }
	done
	echo "0 passed, 1 failed"
	exit 1
}

command -v gdb-multiarch >/dev/null || fail "gdb-multiarch is not installed"
clang --target=mipsel-unknown-linux-gnu -march=mips32 -mno-abicalls -fno-pic -G0 \
	-c "$here/board_hello.S" -o "$work/hello.o" || fail "assembling"
ld.lld -N -Ttext=0x80101000 -e _start "$work/hello.o" -o "$work/hello.elf" || fail "linking"

timeout 60 "$sim" --gdb "$port" --timeout 50 "$work/hello.elf" -- first \
	>"$work/sim.out" 2>"$work/sim.err" &
simpid=$!
# Wait for the stub to listen.
i=0
until grep -q "waiting for gdb" "$work/sim.err" 2>/dev/null; do
	i=$((i + 1))
	[ $i -gt 100 ] && fail "quarn-sim did not start listening"
	sleep 0.1
done

timeout 60 gdb-multiarch -batch -nx \
	-ex 'set architecture mips' -ex 'set endian little' \
	-ex "file $work/hello.elf" \
	-ex "target remote 127.0.0.1:$port" \
	-ex 'break *0x80101400' -ex 'continue' \
	-ex 'stepi' -ex 'stepi' -ex 'info registers' \
	-ex 'break do_reset' -ex 'continue' \
	-ex 'x/2wx &marker' -ex 'set var *(int *)((char *)&marker + 4) = 0x1234' -ex 'x/2wx &marker' \
	-ex 'delete' -ex 'continue' >"$work/gdb.out" 2>&1
wait $simpid
status=$?

check() {
	grep -q -- "$2" "$work/$1" || fail "missing in $1: $2"
}
check gdb.out "Breakpoint 1, 0x80101400 in hello_main"
check gdb.out "0x80101408 in hello_main"
check gdb.out "a0       a1"
check gdb.out "b8058000"                  # s0 after two steps: the UART's address
check gdb.out "pc"
check gdb.out "80101408"
check gdb.out "Breakpoint 2, 0x[0-9a-f]* in do_reset"
check gdb.out "0x600dc0de	0x00000000"
check gdb.out "0x600dc0de	0x00001234"     # M packets write guest memory
check gdb.out "exited normally"
check sim.out "hello from the board"
check sim.out "first"
check sim.err "end=reset"
[ "$status" -eq 0 ] || fail "quarn-sim exit status $status"
echo "1 passed, 0 failed"
