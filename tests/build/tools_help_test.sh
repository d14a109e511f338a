#!/usr/bin/env bash
# Each tool answers --help (and -h) with its usage: on standard output,
# nothing on standard error, exit status 0, and without doing its work
# (tools/setup installs nothing, tools/check-debug-code builds nothing).
#
#   tools_help_test.sh NAME=COMMAND...
#
# COMMAND is a program or script run with the one argument; NAME is what
# the usage names it by ("usage: NAME" or, for the scripts that print
# their header, NAME as the usage line shows it).
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../lib/check.sh"
for entry in "$@"; do
	name=${entry%%=*} command=${entry#*=}
	for flag in --help -h; do
		timeout 20 "$command" "$flag" >"$work/out" 2>"$work/err" </dev/null
		status=$?
		why=
		[[ $status -eq 0 ]] || why+=" status $status;"
		[[ -s $work/err ]] && why+=" stderr: $(head -c 200 "$work/err");"
		grep -qE "(^|usage: |  )$name( |$)" "$work/out" || why+=" no usage naming $name: $(head -c 200 "$work/out");"
		check "$name $flag:$why" test -z "$why"
	done
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
