#!/usr/bin/env bash
# The front door on a fresh tree: `make` sets up before it configures, a
# configure step without the sources the build needs stops at once with one
# line that says what mends it, and sources that appear after a configure
# are found by the next build, so that no order of make targets leaves a
# tree that only `make clean` mends; `make run` builds only what it boots.
#
#   make_test.sh SOURCE_DIR
#
# Works on a copy of SOURCE_DIR's tracked files without .deps and build/.
# To stay cheap it builds only the targets that depend on what the set-up
# provides (the kernel's xz decoder, the board's archive) and stands in for
# tools/setup with a script that links the parts of SOURCE_DIR/.deps that
# the real one would fetch and build (SETUP=...).
set -uo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() {
	failed=$((failed + 1))
	echo "FAIL $1"
	[[ -f $work/log ]] && tail -n 30 "$work/log"
}

xz=$(compgen -G "$source_dir/.deps/xz-utils-*/src/liblzma/api/lzma.h" | head -1)
if [[ -z $xz || ! -r $source_dir/.deps/userland/stamp ]] || ! git -C "$source_dir" rev-parse 2>/dev/null; then
	echo "skipped: needs a set-up git checkout (tools/setup)"
	exit 77
fi
xz=${xz%/src/liblzma/api/lzma.h}

tree=$work/tree
mkdir "$tree"
git -C "$source_dir" ls-files -z | (cd "$source_dir" && tar --null -T - -cf -) | tar -C "$tree" -xf -
# The stand-in set-up: what it provides is named in $work/provide.
cat >"$work/setup" <<SETUP
#!/bin/sh
echo "set-up ran"
mkdir -p "$tree/.deps"
for part in \$(cat "$work/provide"); do
	[ -e "$tree/.deps/\$part" ] || ln -s "$source_dir/.deps/\$part" "$tree/.deps/\$part"
done
SETUP
chmod +x "$work/setup"
mk() { make -C "$tree" --no-print-directory JOBS=4 SETUP="$work/setup" "$@" >"$work/log" 2>&1; }

# Building before any set-up: the configure step stops at once and says so.
if mk build TARGETS=lzma_kernel; then
	fail "make build without .deps succeeded"
elif [[ $(grep -c "xz-utils sources not found in .deps/: run tools/setup (make does)" "$work/log") -ne 1 ]]; then
	fail "make build without .deps: no one line saying what mends it"
elif [[ -e $tree/build/build.ninja ]]; then
	fail "make build without .deps left a build.ninja"
else
	pass
fi

# The default target sets up first: here the set-up provides the xz
# sources alone, as one whose user-space build failed would.
basename "$xz" >"$work/provide"
if ! mk TARGETS=lzma_kernel; then
	fail "make with the xz sources"
elif ! awk '/^set-up ran/ { s = NR } /^-- Configuring done/ { c = NR } END { exit !(s && c && s < c) }' "$work/log"; then
	fail "make configured before it set up"
elif ! ninja -C "$tree/build" -t commands quarn.elf >"$work/commands" ||
	! tail -n 1 "$work/commands" | grep -q 'liblzma_kernel\.a'; then
	fail "the kernel's link does not take the xz decoder"
else
	pass
fi

# The user space appears after the configure step: the next make finds it.
printf '%s\n' "$(basename "$xz")" userland >"$work/provide"
if ! mk TARGETS=userland_archive; then
	fail "make once the user space is there"
elif [[ ! -s $tree/build/userland.cpio.xz ]]; then
	fail "no build/userland.cpio.xz"
else
	pass
fi

# What make test builds then builds without any further configure step.
if ! mk build TARGETS="lzma_kernel userland_archive"; then
	fail "make build after make"
elif grep -q "Re-running CMake" "$work/log"; then
	fail "make build configured again with nothing changed"
else
	pass
fi

# make run builds what it boots, well under half of everything.
ninja -C "$tree/build" -t commands bootable >"$work/run_steps" 2>"$work/log"
ninja -C "$tree/build" -t commands >"$work/all_steps" 2>>"$work/log"
run_steps=$(wc -l <"$work/run_steps") all_steps=$(wc -l <"$work/all_steps")
if [[ $run_steps -eq 0 || $((2 * run_steps)) -ge $all_steps ]]; then
	fail "make run's build takes $run_steps of the $all_steps steps"
elif ! grep -q "userland.cpio.xz" "$work/run_steps" || ! grep -q "quarn-sim" "$work/run_steps"; then
	fail "make run's build lacks the archive or the emulator"
elif ! make -C "$tree" -n --no-print-directory JOBS=4 SETUP=true run >"$work/run_plan" 2>/dev/null ||
	! grep -q '^cmake --build build -j 4 --target bootable$' "$work/run_plan"; then
	fail "make run does not build the bootable target"
else
	pass
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
