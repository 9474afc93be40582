#!/usr/bin/env bash
# The API reference's Doxygen settings fail on an undocumented public member:
# the build's own Doxyfile, pointed at a header with one documented and one
# undocumented function, must fail and name the undocumented one; pointed at
# the documented one alone, it must pass.
#   tests/api_reference_test.sh DOXYGEN DOXYFILE
set -uo pipefail
doxygen=$1 doxyfile=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zef-doxygen-XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/documented.h" <<'EOF_H'
#pragma once
/// \file
/// A header whose every member is documented.

/// Adds one.
int AddOne(int value);
EOF_H
cp "$work/documented.h" "$work/undocumented.h"
echo 'int Forgotten(int value);' >>"$work/undocumented.h"

# run HEADER: Doxygen with the build's settings on HEADER alone.
run() {
    { cat "$doxyfile"; printf 'INPUT = %s\nOUTPUT_DIRECTORY = %s\nUSE_MDFILE_AS_MAINPAGE =\n' \
        "$1" "$work/out"; } >"$work/Doxyfile"
    "$doxygen" "$work/Doxyfile" >"$work/log" 2>&1
}

failed=0
if run "$work/documented.h"; then
    echo "ok: a fully documented header passes"
else
    echo "FAILED: a fully documented header was refused:"
    cat "$work/log"
    failed=1
fi
if run "$work/undocumented.h"; then
    echo "FAILED: an undocumented function passed"
    failed=1
elif grep -q "Forgotten.*is not documented" "$work/log"; then
    echo "ok: an undocumented function fails the reference, by name"
else
    echo "FAILED: refused, but without naming the undocumented function:"
    cat "$work/log"
    failed=1
fi
exit $failed
