#!/usr/bin/env bash
# Builds, tests and packages the module for the processors whose libraries
# this machine's apt cannot install beside its own (tools/cross.sh says which
# and why), in an amd64 chroot made from the distribution's main archive
# alone, where every architecture's C library comes from the same release:
#   tools/chroot.sh setup [ARCH...]  makes the chroot, or makes it again when
#                                    it lacks an architecture named or the
#                                    package lists changed (armel s390x when
#                                    none is named)
#   tools/chroot.sh test ARCH        setup, then tools/cross.sh test ARCH in it
#   tools/chroot.sh package ARCH     setup, then tools/cross.sh package ARCH
#                                    in it, where the kernel has no binfmt_misc
#                                    entry at all: every program the check
#                                    starts goes through the emulator
#   tools/chroot.sh run COMMAND...   setup, then COMMAND in it, from the
#                                    source tree (e.g. tools/abi.sh update
#                                    build-cross-s390x/libZEFServer.so)
# Needs root. The chroot lives in $ZEF_CHROOT_DIR (/var/cache/zefserver-chroot),
# outside the source tree, and is kept for the next run. Everything is mounted
# in a private mount and PID namespace that ends with the run: nothing stays
# mounted or running.
# Sourced (by tests), it only defines its functions.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/cross.sh"

ZEF_CHROOT_DIR=${ZEF_CHROOT_DIR:-/var/cache/zefserver-chroot}
ZEF_CHROOT_DEFAULT_ARCHES=(armel s390x)
APT_SOURCES_DIR=${ZEF_APT_SOURCES_DIR:-/etc/apt}

# The release this machine runs (its codename), which the chroot is made of.
host_suite() {
    . /etc/os-release
    echo "${VERSION_CODENAME:?/etc/os-release names no release}"
}

# main_archive_uri SUITE: the address of the archive this machine's apt takes
# SUITE itself from (not its -security or -updates suites), read from its
# sources (deb822 .sources files, then one-line .list files).
main_archive_uri() {
    local suite=$1 file
    for file in "$APT_SOURCES_DIR"/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # Stanzas are separated by blank lines; print the first URI of the
        # first stanza whose Suites has SUITE as a word of its own.
        awk -v suite="$suite" '
            function done_stanza() {
                if (uri != "" && has_suite && !found) { print uri; found = 1; exit }
                uri = ""; has_suite = 0
            }
            /^[ \t]*$/ { done_stanza(); next }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
            END { done_stanza() }' "$file" | grep . && return 0
    done
    for file in "$APT_SOURCES_DIR"/sources.list "$APT_SOURCES_DIR"/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        # deb [options] URI SUITE COMPONENT...
        sed -E 's/\[[^]]*\]//' "$file" |
            awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' | grep . && return 0
    done
    return 1
}

# chroot_packages ARCH...: what the chroot holds: the machine's own build,
# test and packaging tools, and each architecture's cross toolchain and
# libraries.
chroot_packages() {
    local arch
    printf '%s\n' "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
    for arch in "$@"; do
        cross_packages "$arch"
    done
}

# The chroot's record of what it was made from: its architectures, suite,
# archive and packages. A chroot whose record differs is made again.
chroot_stamp() {
    local suite=$1 uri=$2
    shift 2
    echo "architectures: $*"
    echo "suite: $suite"
    echo "archive: $uri"
    chroot_packages "$@" | sort -u
}
chroot_root() {
    echo "$ZEF_CHROOT_DIR/root"
}

# The architectures a chroot holds, from its record.
chroot_arches() {
    sed -n 's/^architectures: //p' "$ZEF_CHROOT_DIR/stamp" 2>/dev/null || true
}

# chroot_setup ARCH...: makes the chroot when it is missing, lacks one of
# ARCH or was made from other lists; keeps the architectures it had.
chroot_setup() {
    local arch wanted=()
    for arch in "${ZEF_CHROOT_DEFAULT_ARCHES[@]}" $(chroot_arches) "$@"; do
        [ "$(toolchain_value "$arch" ZEF_ROUTE)" = chroot ] ||
            die_setup "$arch is built on this machine itself (tools/cross.sh), not in the chroot"
        [[ " ${wanted[*]} " == *" $arch "* ]] || wanted+=("$arch")
    done
    local suite uri stamp
    suite=$(host_suite)
    uri=$(main_archive_uri "$suite") ||
        die_setup "no source in $APT_SOURCES_DIR/sources.list* gives the '$suite' suite itself"
    stamp=$(chroot_stamp "$suite" "$uri" "${wanted[@]}")
    if [ -d "$(chroot_root)" ] && [ "$stamp" = "$(cat "$ZEF_CHROOT_DIR/stamp" 2>/dev/null)" ]; then
        return 0
    fi
    [ "$(id -u)" -eq 0 ] || die_setup "the chroot needs root: run tools/chroot.sh as root"
    command -v mmdebstrap >/dev/null || ensure_packages mmdebstrap
    local includes started=$SECONDS
    includes=$(chroot_packages "${wanted[@]}" | sort -u | paste -sd, -)
    echo "=== chroot: making $ZEF_CHROOT_DIR from $suite's main archive for ${wanted[*]}" >&2
    mkdir -p "$ZEF_CHROOT_DIR"
    # Made beside the old one and swapped in whole, so that a failed run
    # leaves the old one (or none) and never half of one.
    local next=$ZEF_CHROOT_DIR/root.next
    rm -rf "$next"
    local architectures
    architectures=$(IFS=,; echo "amd64,${wanted[*]}")
    mmdebstrap --variant=apt --architectures="$architectures" --include="$includes" \
        "$suite" "$next" "deb $uri $suite main" >&2 ||
        { rm -rf "$next"; die_setup "mmdebstrap could not make the chroot (its messages are above)"; }
    rm -rf "$(chroot_root)" "$ZEF_CHROOT_DIR/stamp"
    mv "$next" "$(chroot_root)"
    printf '%s\n' "$stamp" >"$ZEF_CHROOT_DIR/stamp"
    echo "=== chroot: made in $((SECONDS - started)) s ($(du -sh "$(chroot_root)" | cut -f1))" >&2
}

# chroot_run EMPTY-BINFMT COMMAND...: COMMAND, a command line of this
# project's scripts, in the chroot, from the source tree (bound in at the
# same path, so that the build folders' paths hold inside and out). With
# EMPTY-BINFMT 1 it runs in a user namespace (root mapped to root) whose own
# binfmt_misc is empty, so that a foreign program started without the
# emulator fails with "Exec format error" instead of borrowing the machine's
# entries.
chroot_run() {
    local empty_binfmt=$1
    shift
    local root source
    root=$(chroot_root)
    source=$(pwd -P)
    local user=()
    [ "$empty_binfmt" = 1 ] && user=(--user --map-root-user)
    # The run's /tmp, emptied after it. On the chroot's own file system, not
    # a tmpfs: the package check compares packages built there with the
    # build folder's, and the order in which a folder lists its files
    # differs between file systems.
    local tmp status=0
    tmp=$(mktemp -d "$ZEF_CHROOT_DIR/tmp-XXXXXX")
    chmod 1777 "$tmp"
    # The chroot is bound onto itself so that it is a mount point: the tests
    # that make mount namespaces of their own need one to pivot from.
    unshare "${user[@]}" --mount --propagation private --pid --fork -- bash -c '
        set -e
        root=$1 source=$2 empty_binfmt=$3 tmp=$4
        shift 4
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --bind "$tmp" "$root/tmp"
        mkdir -p "$root$source"
        mount --bind "$source" "$root$source"
        # A kernel before 6.7 has one binfmt_misc for every namespace: the
        # run goes on with the machine'"'"'s entries, and says so.
        if [ "$empty_binfmt" = 1 ] &&
            ! mount -t binfmt_misc binfmt_misc "$root/proc/sys/fs/binfmt_misc" 2>/dev/null; then
            echo "note: this kernel gives a user namespace no binfmt_misc of its own;" \
                "the machine'"'"'s entries stay in force" >&2
        fi
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 ZEF_CHROOTED=1 ${ZEF_JOBS:+ZEF_JOBS=$ZEF_JOBS} \
            bash -c "cd \"\$0\" && exec \"\$@\"" "$source" "$@"' \
        sh "$root" "$source" "$empty_binfmt" "$tmp" "$@" || status=$?
    rm -rf "$tmp"
    return $status
}

chroot_test() {
    chroot_setup "$1"
    chroot_run 0 tools/cross.sh test "$1"
}

chroot_package() {
    chroot_setup "$1"
    chroot_run 1 tools/cross.sh package "$1"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    cd "$(dirname "$0")/.."
    usage="usage: tools/chroot.sh setup [ARCH...] | test ARCH... | package ARCH... | run COMMAND..."
    [ $# -ge 1 ] || die_setup "$usage"
    command=$1
    shift
    case $command in
    setup) chroot_setup "$@" ;;
    run)
        [ $# -ge 1 ] || die_setup "$usage"
        chroot_setup
        chroot_run 0 "$@"
        ;;
    test | package)
        [ $# -ge 1 ] || die_setup "$usage"
        for arch in "$@"; do "chroot_$command" "$arch"; done
        ;;
    *) die_setup "$usage" ;;
    esac
fi
