#!/bin/sh
# Checks the shipped Windows program without running it: a stripped 32-bit (PE32, i386)
# program for the GUI subsystem with a subsystem version that Windows XP SP3 accepts (at
# most 5.1), its manifest and version information, and exactly the imports listed in
# imports.txt (each with the oldest Windows that documents it).
#   check-exe.sh <extern-set.exe> <objdump> <imports.txt>
set -eu
exe=$1
objdump=$2
expected=$3
fail() { echo "check-exe: $*"; exit 1; }
dump=$("$objdump" -p "$exe") || fail "$objdump cannot read $exe"
field() { printf '%s\n' "$dump" | awk -v name="$1" '$1 == name {print $2; exit}'; }

printf '%s\n' "$dump" | grep -q 'file format pei-i386' || fail "not an i386 program"
[ "$(field Magic)" = 010b ] || fail "not PE32: magic $(field Magic)"
[ "$(field Subsystem)" = 00000002 ] || fail "not the GUI subsystem: $(field Subsystem)"
major=$(field MajorSubsystemVersion)
minor=$(field MinorSubsystemVersion)
[ "$major" -lt 5 ] || { [ "$major" -eq 5 ] && [ "$minor" -le 1 ]; } ||
    fail "subsystem version $major.$minor: Windows XP SP3 takes 5.1 at most"
printf '%s\n' "$dump" | grep -q 'symbols stripped' || fail "not stripped"
grep -q asInvoker "$exe" || fail "no manifest asking for the invoker's rights"
# The manifest's supportedOS entries, Vista to Windows 10/11 (XP needs none).
for os in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
          4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
          8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    grep -q "supportedOS Id=\"{$os}\"" "$exe" || fail "the manifest lacks supportedOS {$os}"
done
printf '%s\n' "$dump" | grep -q TERMINAL_SERVICE_AWARE || fail "not terminal-server aware (--tsaware)"
for key in C.o.m.p.a.n.y.N.a.m.e L.e.g.a.l.C.o.p.y.r.i.g.h.t; do
    LC_ALL=C grep -aq "$key" "$exe" || fail "the version information lacks $(echo "$key" | tr -d .)"
done
LC_ALL=C grep -aq 'O.r.i.g.i.n.a.l.F.i.l.e.n.a.m.e' "$exe" || fail "no version information"

# The imports, one "DLL function" a line, against the expected list.
actual=$(printf '%s\n' "$dump" | awk '
    /DLL Name:/ {dll = $3; next}
    dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print dll, $3}
    /^$/ {dll = ""}' | sort)
wanted=$(grep -v '^#' "$expected" | awk 'NF {print $1, $2}' | sort)
if [ "$actual" != "$wanted" ]; then
    echo "check-exe: the imports differ from $expected (< expected, > actual):"
    printf '%s\n' "$wanted" >"${TMPDIR:-/tmp}/wanted.$$"
    printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/wanted.$$" - || true
    rm -f "${TMPDIR:-/tmp}/wanted.$$"
    exit 1
fi
echo "program ok: PE32 i386, GUI subsystem $major.$minor, stripped, $(printf '%s\n' "$actual" | wc -l) imports as listed, $(stat -c %s "$exe") bytes"
