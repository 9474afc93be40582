#!/usr/bin/env bash
# The scripts' shared steps (tools/common.sh), fuzz.sh's argument check and
# cross.sh's machine setup, run against stand-ins: an apt-get that reports a
# held lock, a project that does not compile, a mount that fails, a
# binfmt_misc folder, a dpkg that knows some architectures; the check that
# module/ includes nothing outside it, on a folder of one file.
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

# tools/cross.sh: an unknown architecture, and the binfmt_misc step against a
# stand-in of its folder and of mount.
"$source_dir/tools/cross.sh" setup sparc >"$work/cross.out" 2>&1
expect "cross.sh refuses an unknown architecture with status 2" 2 $?
expect_in "cross.sh names the architectures it knows" "one of: armhf arm64 i386" "$work/cross.out"

cat >"$work/bin/mount" <<'STUB'
#!/bin/sh
echo "mount: permission denied" >&2
exit 32
STUB
chmod +x "$work/bin/mount"
# binfmt_case SETUP: runs cross_binfmt armhf on a fresh stand-in folder that
# SETUP (shell code, in that folder) prepares; prints its status.
binfmt_case() {
    rm -rf "$work/binfmt"
    mkdir -p "$work/binfmt"
    (cd "$work/binfmt" && sh -c "$1")
    PATH="$work/bin:$PATH" ZEF_BINFMT_DIR=$work/binfmt bash -c '
        . "$1/tools/cross.sh"
        cross_binfmt armhf' sh "$source_dir" >"$work/binfmt.out" 2>&1
    echo $?
}
expect "cross.sh stops with status 2 when binfmt_misc cannot be mounted" 2 "$(binfmt_case :)"
expect_in "cross.sh says that binfmt_misc could not be mounted" "cannot mount binfmt_misc" "$work/binfmt.out"
expect_in "cross.sh passes on mount's reason" "permission denied" "$work/binfmt.out"
expect "cross.sh leaves an enabled entry as it is" "0 enabled" \
    "$(binfmt_case 'touch register; echo enabled >qemu-arm') $(head -n1 "$work/binfmt/qemu-arm")"
expect "cross.sh registers nothing when the entry is there" "" "$(cat "$work/binfmt/register")"
# The stand-in's entry is a plain file: enabling it writes 1 into it.
expect "cross.sh enables a disabled entry" "0 1" \
    "$(binfmt_case 'touch register; echo disabled >qemu-arm') $(cat "$work/binfmt/qemu-arm")"
if [ -f /usr/lib/binfmt.d/qemu-arm.conf ]; then
    # The kernel would make the entry appear; the stand-in does not.
    expect "cross.sh stops with status 2 when the registered entry does not appear" 2 \
        "$(binfmt_case 'touch register')"
    expect "cross.sh writes qemu's own entry to register" "$(cat /usr/lib/binfmt.d/qemu-arm.conf)" \
        "$(cat "$work/binfmt/register")"
    expect_in "cross.sh says which entry did not appear" "shows no $work/binfmt/qemu-arm" "$work/binfmt.out"
fi

# cross_setup on a machine that has everything: no dpkg change, no apt-get.
# setup_case FOREIGN: dpkg's stand-in knows the foreign architectures
# FOREIGN; prints cross_setup's status and the package tools' calls.
mkdir -p "$work/setup-bin"
cat >"$work/setup-bin/dpkg" <<'STUB'
#!/bin/sh
case $1 in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) printf '%s\n' $FOREIGN ;;
*) echo "dpkg $*" >>"$STUB_DIR/setup-calls" ;;
esac
STUB
cat >"$work/setup-bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
cat >"$work/setup-bin/apt-get" <<'STUB'
#!/bin/sh
for word; do
    case $word in
    -* | *::*) ;;
    *) echo "apt-get $word" >>"$STUB_DIR/setup-calls"; exit 0 ;;
    esac
done
STUB
for tool in arm-linux-gnueabihf-g++ aarch64-linux-gnu-g++; do
    printf '#!/bin/sh\n' >"$work/setup-bin/$tool"
done
chmod +x "$work/setup-bin"/*
setup_case() {
    rm -f "$work/setup-calls"
    rm -rf "$work/binfmt"
    mkdir -p "$work/binfmt"
    touch "$work/binfmt/register"
    echo enabled >"$work/binfmt/qemu-arm"
    echo enabled >"$work/binfmt/qemu-aarch64"
    STUB_DIR=$work FOREIGN=$1 PATH="$work/setup-bin:$PATH" ZEF_BINFMT_DIR=$work/binfmt bash -c '
        . "$1/tools/cross.sh"
        cross_setup armhf arm64' sh "$source_dir" >"$work/setup.out" 2>&1
    echo "$? $(cat "$work/setup-calls" 2>/dev/null | cut -d" " -f1-2 | tr '\n' ' ')"
}
expect "cross.sh setup does nothing on a machine that has everything" "0 " \
    "$(setup_case "armhf arm64")"
expect "cross.sh setup adds a missing architecture and updates the lists" \
    "0 dpkg --add-architecture apt-get update " "$(setup_case "armhf")"
expect_in "cross.sh setup says which architecture it adds" "Adding the arm64 architecture" \
    "$work/setup.out"

# tools/chroot.sh: the archive it makes the chroot from, read from apt's
# sources as this machine has them: the suite itself, not -security or
# -updates, whichever stanza or line comes first.
mkdir -p "$work/apt/sources.list.d"
cat >"$work/apt/sources.list.d/a.sources" <<'SOURCES'
Types: deb
URIs: http://security.example/debian-security
Suites: rel-security
Components: main

Types: deb
URIs: http://updates.example/debian
Suites: rel-updates
Components: main

Types: deb
# a comment
URIs: http://main.example/debian http://second.example/debian
Suites: rel rel-updates
Components: main
SOURCES
printf '%s\n' "deb http://other.example/x other main" \
    "deb [signed-by=/k.gpg arch=amd64] http://list.example/debian listed main" \
    >"$work/apt/sources.list"
# archive_case SUITE: main_archive_uri's answer and status.
archive_case() {
    ZEF_APT_SOURCES_DIR=$work/apt bash -c '. "$1/tools/chroot.sh"; main_archive_uri "$2"' \
        sh "$source_dir" "$1" 2>&1
    echo "status $?"
}
while IFS='|' read -r suite expected; do
    expect "chroot.sh takes suite '$suite' from its own source" "$expected" \
        "$(archive_case "$suite" | tr '\n' ' ')"
done <<'CASES'
rel|http://main.example/debian status 0 
listed|http://list.example/debian status 0 
rel-security|http://security.example/debian-security status 0 
missing|status 1 
CASES

# cross.sh says which route each architecture takes; inside the chroot the
# chroot's architectures are built as on a machine of their own.
route_case() {
    ZEF_CHROOTED=$2 bash -c '. "$1/tools/cross.sh"; cross_route "$2"' sh "$source_dir" "$1"
}
expect "armhf, arm64, i386 on this machine; armel, s390x in the chroot; inside it, there" \
    "machine machine machine chroot chroot machine machine" \
    "$(for arch in armhf arm64 i386 armel s390x; do route_case $arch ""; done | tr '\n' ' ')$(
        route_case armel 1) $(route_case s390x 1)"
# The suite runs inside the chroot too, where ZEF_CHROOTED is set; this call
# is the one made from outside it.
env -u ZEF_CHROOTED "$source_dir/tools/cross.sh" route armel >"$work/route.out" 2>&1
expect_in "cross.sh route says why armel takes the chroot" "does not carry armel" "$work/route.out"

# chroot_setup against a stand-in mmdebstrap that records its call: a chroot
# made from the same lists is kept, one that lacks an architecture or was
# made from other lists is made again, with every architecture it had.
mkdir -p "$work/chroot-bin"
cat >"$work/chroot-bin/mmdebstrap" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_DIR/mmdebstrap-calls"
for word; do case $word in /*) mkdir -p "$word" ;; esac; done
STUB
printf '#!/bin/sh\necho 0\n' >"$work/chroot-bin/id"
chmod +x "$work/chroot-bin"/*
# chroot_case ARCH...: chroot_setup's status and the architectures
# mmdebstrap was asked for ("-" when it was not called).
chroot_case() {
    rm -f "$work/mmdebstrap-calls"
    STUB_DIR=$work PATH="$work/chroot-bin:$PATH" ZEF_CHROOT_DIR=$work/chroot \
        ZEF_APT_SOURCES_DIR=$work/apt bash -c '
            . "$1/tools/chroot.sh"
            host_suite() { echo rel; }
            shift
            chroot_setup "$@"' sh "$source_dir" "$@" >"$work/chroot.out" 2>&1
    echo "$? $(sed -n 's/.*--architectures=\([^ ]*\).*/\1/p' "$work/mmdebstrap-calls" 2>/dev/null | grep . || echo -)"
}
expect "chroot.sh setup makes the chroot on first use, armel and s390x both" \
    "0 amd64,armel,s390x" "$(chroot_case armel)"
expect_in "chroot.sh setup passes the machine's main archive to mmdebstrap" \
    "rel $work/chroot/root.next deb http://main.example/debian rel main" "$work/mmdebstrap-calls"
expect_in "chroot.sh setup includes each architecture's cross toolchain" \
    "crossbuild-essential-s390x" "$work/mmdebstrap-calls"
expect "chroot.sh setup keeps a chroot made from the same lists" "0 -" "$(chroot_case s390x)"
sed -i 's/^lintian$/lintian-old/' "$work/chroot/stamp"
expect "chroot.sh setup makes the chroot again when the lists changed" \
    "0 amd64,armel,s390x" "$(chroot_case)"
expect "chroot.sh setup refuses an architecture built on this machine" "2 -" "$(chroot_case armhf)"
expect_in "chroot.sh setup says where armhf is built" "built on this machine itself" "$work/chroot.out"

# tools/check_install.sh starts every installed program through $ZEF_RUN
# (a cross build's emulator), so that it needs no binfmt_misc entry: no
# installed zefhost or orva-sim in the position of a command without it.
# Checked on its text, as the check itself takes minutes; the chroot's
# package stages run it where the kernel has no entry at all.
# direct_starts FILE: the lines of FILE that start one directly.
direct_starts() {
    grep -nE "(^|[;&|('(]|\\\$\\()[[:space:]]*\"?\\\$[A-Za-z0-9_{}]+(/usr)?/bin/(zefhost|orva-sim)\"?" "$1"
}
expect "check_install.sh starts no installed program but through \$ZEF_RUN" "" \
    "$(direct_starts "$source_dir/tools/check_install.sh")"
# The scan itself finds the forms the script uses.
cat >"$work/starts.sh" <<'CASES'
sh -c '"$1/bin/zefhost" --root "$2/none" 2>&1 >/dev/null |
    sh -c 'test "$("$1/bin/zefhost" --list-methods)" = x'
        "$1/usr/bin/orva-sim" init "$1/appliance" >/dev/null &&
    test "$("$prefix/bin/zefhost" --version)" = x; "${tools}/usr/bin/zefhost" --root a
sh -c '$ZEF_RUN "$1/bin/zefhost" --root "$2/none"
readelf -lW "$prefix/bin/zefhost"
CASES
expect "the scan finds each direct start, and none through \$ZEF_RUN or as an argument" "1 2 3 4" \
    "$(direct_starts "$work/starts.sh" | cut -d: -f1 | tr '\n' ' ' | sed 's/ $//')"

exit $failed
