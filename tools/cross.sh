#!/usr/bin/env bash
# Builds, tests and packages the module for the appliance's other processors
# on this amd64 machine, with Debian's cross toolchains and qemu:
#   tools/cross.sh setup ARCH...   prepares the machine (idempotent): the
#                                  foreign architecture, its cross toolchain,
#                                  its -dev packages, qemu through binfmt_misc
#   tools/cross.sh test ARCH       setup, then the whole default suite built
#                                  with the cross-ARCH preset, run under qemu
#   tools/cross.sh package ARCH    setup, then the release-ARCH packages,
#                                  checked by tools/check_install.sh
#   tools/cross.sh route ARCH...   which way each is built, and why
# For an architecture of the chroot route, setup, test and package are
# tools/chroot.sh's.
# ARCH is a Debian architecture name: armhf, arm64, i386, armel or s390x.
# armel and s390x take the chroot route (tools/chroot.sh): this machine's apt
# has the security archive, which no longer carries them, so their libc6
# from the main archive cannot match the installed libc6:amd64 and dpkg
# refuses them beside it; in a chroot of the main archive alone every
# architecture's libc6 is of one version, and this script runs there
# unchanged. `tools/cross.sh route ARCH` says which route ARCH takes and why.
# Anything it cannot set up (no binfmt_misc in the kernel, a package that does
# not install) stops it with the reason and exit status 2.
# Sourced (by tests), it only defines its functions.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ZEF_TOOLCHAIN_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../cmake/toolchains" && pwd)
ZEF_CROSS_ARCHES=(armhf arm64 i386 armel s390x)

# toolchain_value ARCH NAME: a value the toolchain file of ARCH sets (the
# prefix of its cross tools, ZEF_GNU_TRIPLET; its qemu emulator, ZEF_QEMU,
# empty where this kernel runs its programs itself).
toolchain_value() {
    local file=$ZEF_TOOLCHAIN_DIR/$1.cmake
    [ -f "$file" ] || die_setup "unknown architecture '$1' (one of: ${ZEF_CROSS_ARCHES[*]})"
    sed -n "s/^set($2 \"\{0,1\}\([^\")]*\)\"\{0,1\})\$/\1/p" "$file"
}
cross_known() {
    toolchain_value "$1" ZEF_DEBIAN_ARCH >/dev/null
}
cross_qemu() {
    toolchain_value "$1" ZEF_QEMU
}
# cross_route ARCH: "chroot" when ARCH is built in tools/chroot.sh's chroot,
# "machine" when on this machine itself; inside the chroot, "machine".
cross_route() {
    if [ "$(toolchain_value "$1" ZEF_ROUTE)" = chroot ] && [ -z "${ZEF_CHROOTED:-}" ]; then
        echo chroot
    else
        echo machine
    fi
}
cross_route_reason() {
    case $(cross_route "$1") in
    chroot) echo "$1: in a chroot of the main archive (tools/chroot.sh): this machine's security" \
        "archive does not carry $1, so its libc6 cannot match the installed one" ;;
    *) echo "$1: on this machine, with dpkg's multiarch: $1's libraries install beside its own" ;;
    esac
}
cross_compiler() {
    echo "$(toolchain_value "$1" ZEF_GNU_TRIPLET)-g++"
}

# The packages a build for ARCH needs: the cross toolchain (native), and the
# libraries and headers the build links, for ARCH itself.
cross_packages() {
    local arch=$1 packages=(qemu-user-static)
    packages+=(crossbuild-essential-"$arch")
    local foreign
    for foreign in libc6-dev libstdc++-12-dev libjsoncpp-dev libgtest-dev libgmock-dev \
        libbenchmark-dev libboost-dev pkgconf; do
        packages+=("$foreign:$arch")
    done
    printf '%s\n' "${packages[@]}"
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        return 1
    fi
}

BINFMT_DIR=${ZEF_BINFMT_DIR:-/proc/sys/fs/binfmt_misc}

# Makes the kernel hand ARCH's programs to qemu-ARCH-static, so that they
# start like any other program: by hand from a build folder, or installed
# from a package. The build, the tests and check_install.sh name the
# emulator themselves and do not rely on it. Registers Debian's own qemu
# entry, with its F flag: the kernel opens the interpreter when it is
# registered, so it works in any mount namespace.
cross_binfmt() {
    local arch=$1 qemu
    qemu=$(cross_qemu "$arch")
    [ -n "$qemu" ] || return 0
    if [ ! -e "$BINFMT_DIR/register" ]; then
        local why
        if ! why=$(as_root mount -t binfmt_misc binfmt_misc "$BINFMT_DIR" 2>&1); then
            die_setup "cannot mount binfmt_misc on $BINFMT_DIR (${why:-not root?}): the kernel" \
                "cannot run $arch programs through qemu-$qemu-static; as root, run" \
                "'mount -t binfmt_misc binfmt_misc $BINFMT_DIR' or load the binfmt_misc module"
        fi
    fi
    local entry=$BINFMT_DIR/qemu-$qemu
    if [ -e "$entry" ]; then
        grep -qx enabled "$entry" || as_root sh -c "echo 1 >'$entry'" ||
            die_setup "binfmt_misc entry $entry is disabled and cannot be enabled"
        return 0
    fi
    local conf=/usr/lib/binfmt.d/qemu-$qemu.conf
    [ -f "$conf" ] || die_setup "$conf missing: qemu-user-static did not install its binfmt entry"
    as_root sh -c "cat '$conf' >'$BINFMT_DIR/register'" ||
        die_setup "the kernel refused the binfmt_misc entry of $conf"
    [ -e "$entry" ] || die_setup "binfmt_misc shows no $entry after registering $conf"
}

# cross_setup ARCH...: everything a cross build, its tests and its packages
# need; does nothing that is already done.
cross_setup() {
    local arch packages=()
    for arch in "$@"; do
        cross_known "$arch"
        if [ "$(dpkg --print-architecture)" != "$arch" ] &&
            ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            echo "Adding the $arch architecture to dpkg" >&2
            as_root dpkg --add-architecture "$arch" ||
                die_setup "dpkg --add-architecture $arch failed (not root?)"
            # The lists of the new architecture come with the next update.
            apt_get update -q || die_setup "apt-get update failed after adding $arch"
        fi
        mapfile -t -O "${#packages[@]}" packages < <(cross_packages "$arch")
    done
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
        "${packages[@]}"
    for arch in "$@"; do
        local compiler
        compiler=$(cross_compiler "$arch")
        command -v "$compiler" >/dev/null || die_setup "$compiler missing after installing the cross toolchain"
        # The chroot's stages start every program through the emulator, and
        # its package check runs with no binfmt_misc entry at all.
        [ "$(toolchain_value "$arch" ZEF_ROUTE)" = chroot ] || cross_binfmt "$arch"
    done
}

# How ARCH's programs run here, for the stage's messages.
cross_runner() {
    local qemu
    qemu=$(cross_qemu "$1")
    if [ -n "$qemu" ]; then echo "under qemu-$qemu-static"; else echo "natively"; fi
}

cross_test() {
    local arch=$1 dir=build-cross-$1 started=$SECONDS
    if [ "$(cross_route "$arch")" = chroot ]; then
        echo "=== $(cross_route_reason "$arch")" >&2
        tools/chroot.sh test "$arch"
        return
    fi
    cross_setup "$arch"
    echo "=== $dir: configure and build" >&2
    configure cross-"$arch"
    build "$dir" -- -j"$(jobs)"
    echo "=== $dir: tests, run $(cross_runner "$arch")" >&2
    ctest --test-dir "$dir" --output-on-failure -j"$(jobs)" || die "$dir: tests failed"
    echo "=== $dir: done in $((SECONDS - started)) s" >&2
}

cross_package() {
    local arch=$1 dir=build-release-$1 started=$SECONDS
    if [ "$(cross_route "$arch")" = chroot ]; then
        echo "=== $(cross_route_reason "$arch")" >&2
        tools/chroot.sh package "$arch"
        return
    fi
    cross_setup "$arch"
    echo "=== $dir: install and packages" >&2
    configure release-"$arch"
    build "$dir" -- -j"$(jobs)"
    tools/check_install.sh "$dir" || die "$dir: install and package check failed"
    echo "=== $dir: done in $((SECONDS - started)) s" >&2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    cd "$(dirname "$0")/.."
    usage="usage: tools/cross.sh setup|test|package|route ARCH..."
    [ $# -ge 2 ] || die_setup "$usage"
    command=$1
    shift
    case $command in
    setup)
        machine=() chrooted=()
        for arch in "$@"; do
            cross_known "$arch"
            if [ "$(cross_route "$arch")" = chroot ]; then chrooted+=("$arch"); else machine+=("$arch"); fi
        done
        [ ${#machine[@]} -eq 0 ] || cross_setup "${machine[@]}"
        [ ${#chrooted[@]} -eq 0 ] || tools/chroot.sh setup "${chrooted[@]}"
        ;;
    route)
        for arch in "$@"; do
            cross_known "$arch"
            cross_route_reason "$arch"
        done
        ;;
    test | package)
        for arch in "$@"; do "cross_$command" "$arch"; done
        ;;
    *) die_setup "$usage" ;;
    esac
fi
