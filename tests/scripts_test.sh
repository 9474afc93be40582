#!/usr/bin/env bash
# The scripts' shared steps (tools/common.sh) and fuzz.sh's argument check,
# run against stand-ins: an apt-get that reports a held lock, a project
# that does not compile; the check that module/ includes nothing outside it,
# on a folder of one file.
#   tests/scripts_test.sh SOURCE-DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zef-scripts-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
expect() {  # expect WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1: expected '$2', got '$3'"
        failed=1
    fi
}
expect_in() {  # expect_in WHAT NEEDLE FILE
    if grep -Fq -- "$2" "$3"; then
        echo "ok: $1"
    else
        echo "FAILED: $1: no '$2' in:"
        sed 's/^/    /' "$3"
        failed=1
    fi
}

# An apt-get that finds the lock held for its first LOCKED calls.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
calls=$(($(cat "$STUB_DIR/calls" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$STUB_DIR/calls"
if [ "$calls" -le "$LOCKED" ]; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (apt)" >&2
    exit 100
fi
echo "installed $*"
STUB
chmod +x "$work/bin/apt-get"

# apt_get LOCKED WAIT: status and calls made, with the lock held LOCKED times.
apt_case() {
    rm -f "$work/calls"
    STUB_DIR=$work LOCKED=$1 PATH="$work/bin:$PATH" bash -c '
        set -euo pipefail
        . "$1/tools/common.sh"
        APT_LOCK_RETRY_SECONDS=0
        APT_LOCK_WAIT_SECONDS=$2
        apt_get install -y pkg' sh "$source_dir" "$2" >"$work/apt.out" 2>&1
    echo "$? $(cat "$work/calls")"
}
expect "apt_get runs once when nothing holds the lock" "0 1" "$(apt_case 0 600)"
expect "apt_get waits while the lock is held, then installs" "0 3" "$(apt_case 2 600)"
expect_in "apt_get says that it waits" "waiting for another package manager run" "$work/apt.out"
# With no time to wait it gives up at once, with apt-get's status.
expect "apt_get gives up when the wait is over" "100 1" "$(apt_case 5 0)"
expect_in "apt_get says why it gave up" "stayed locked" "$work/apt.out"

# A build that fails shows the compiler's message and exits 2.
mkdir -p "$work/broken"
printf '%s\n' "cmake_minimum_required(VERSION 3.25)" "project(broken CXX)" \
    "add_executable(broken broken.cpp)" >"$work/broken/CMakeLists.txt"
echo "int main() { return missing_name; }" >"$work/broken/broken.cpp"
cmake -S "$work/broken" -B "$work/broken/build" -G Ninja >/dev/null 2>&1
bash -c 'set -euo pipefail; . "$1/tools/common.sh"; build "$2"' sh "$source_dir" \
    "$work/broken/build" >"$work/build.out" 2>&1
expect "a failed build exits 2" 2 $?
expect_in "a failed build shows the compiler's error" "missing_name" "$work/build.out"
expect_in "a failed build names its log" "$work/broken/build/build.log" "$work/build.out"

# fuzz.sh refuses a time libFuzzer would read as no limit, before building.
for seconds in abc 0 -5 1.5 10s ""; do
    "$source_dir/tools/fuzz.sh" "$seconds" >"$work/fuzz.out" 2>&1
    expect "fuzz.sh refuses '$seconds' seconds with status 2" 2 $?
    expect_in "fuzz.sh says what it needs for '$seconds'" "whole number of seconds" "$work/fuzz.out"
done

# The module folder's include check: one file with one include, its status.
mkdir -p "$work/module"
include_case() {
    rm -f "$work/module/"*
    printf '%s\n' "#pragma once" "$1" "int f();" >"$work/module/$2"
    "$source_dir/tools/check_module_includes.sh" "$work/module" >"$work/includes.out" 2>&1
    echo $?
}
while IFS='|' read -r status file line; do
    expect "module include check on '$line' in $file" "$status" "$(include_case "$line" "$file")"
done <<'CASES'
0|a.h|#include "module/orva_api.h"
0|a.cpp|#include <json/json.h>
0|a.h|#include <cstring>
1|a.cpp|#include "util/error.h"
1|a.h|  #  include "server/frame.h"
1|a.h|#include <util/error.h>
1|a.cpp|#include <host/host.h>
1|a.h|#include "../util/error.h"
1|a.hpp|#include "error.h"
CASES
include_case '#include "platform/sim_internal.h"' a.cpp >/dev/null
expect_in "the include check names the file and the include" "a.cpp:2:#include \"platform/sim_internal.h\"" "$work/includes.out"
"$source_dir/tools/check_module_includes.sh" "$work/no-such-folder" >/dev/null 2>&1
expect "the include check refuses a folder that is not there" 2 $?

exit $failed
