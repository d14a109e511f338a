#!/usr/bin/env bash
# shell_check.sh EXPECTED BOOT_COMMAND...
#
# Runs BOOT_COMMAND (a boot whose serial input types commands at the
# shell), shows its serial output, then compares each section of it, from a
# line "@@ NAME" to the next, with the section of the same name in EXPECTED.
# An expected line "~ REGEX" matches a line by the extended regular
# expression; any other expected line must be equal. Job notices of the
# interactive shell ("[1] + Done ..." or "[1]+  Done ...") are not part of
# a section, nor is anything after "@@ end" (the restart's messages). Prints one
# line per failing section and "N passed, M failed" (one check per section);
# exits with BOOT_COMMAND's status.
set -uo pipefail
expected=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out"
status=$?
tr -d '\r' <"$out"
echo "--- sections"
awk -v expected_file="$expected" '
	function section_of(line) { return substr(line, 4) }
	BEGIN {
		while ((getline line < expected_file) > 0) {
			if (line ~ /^@@ /) { name = section_of(line); order[++n] = name; count[name] = 0; continue }
			if (name != "") want[name, ++count[name]] = line
		}
	}
	{ gsub(/\r/, "") }
	/^@@ / { current = section_of($0); seen[current] = 1; got_count[current] = 0; next }
	current == "end" { next }
	/^\[[0-9]+\] ?[+-]? / { next }
	current != "" { got[current, ++got_count[current]] = $0 }
	END {
		passed = failed = 0
		for (i = 1; i <= n; i++) {
			name = order[i]
			why = ""
			if (!(name in seen)) why = "section missing"
			else {
				lines = count[name] > got_count[name] ? count[name] : got_count[name]
				for (j = 1; j <= lines && why == ""; j++) {
					w = want[name, j]; g = got[name, j]
					if (j > count[name]) why = "unexpected line " j ": \"" g "\""
					else if (j > got_count[name]) why = "line " j " missing: expected \"" w "\""
					else if (w ~ /^~ /) { if (g !~ ("^(" substr(w, 3) ")$")) why = "line " j ": \"" g "\" does not match " substr(w, 3) }
					else if (w != g) why = "line " j ": expected \"" w "\", got \"" g "\""
				}
			}
			if (why == "") passed++
			else { failed++; print "FAIL " name ": " why }
		}
		print passed " passed, " failed " failed"
	}' "$out"
exit $status
