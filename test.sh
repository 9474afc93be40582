#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the default preset (build/): the whole suite, the ABI guard included;
#   2. the release preset (build-release/): the installed tree and the Debian
#      packages, checked with lintian and built against from outside;
#   3. the asan preset: AddressSanitizer + UndefinedBehaviorSanitizer with
#      leak checking: the whole suite, the allocation-failure sweep included;
#   4. the tsan preset: the tests labelled threads (the concurrency tests,
#      the simulated appliance's tests, whose calls share state without a
#      lock, and the HTTP tests) under ThreadSanitizer;
#   5. the appliance's other processors, each of $ZEF_CROSS_ARCHES (armhf
#      arm64 i386 armel s390x) through tools/cross.sh: the whole default
#      suite built with the cross-ARCH preset and run under qemu (i386
#      natively), then the release-ARCH packages checked by
#      tools/check_install.sh; armel and s390x last, side by side, in
#      tools/chroot.sh's chroot, which is made (or made again, when the
#      package lists changed) in the background from the start, and kept
#      for the next run;
#   6. the fuzz preset: the libFuzzer targets under ASan + UBSan,
#      $ZEF_FUZZ_SECONDS each (60).
# Exit status: 0 when everything passed, 1 when a test or check failed, 2
# when a build could not be made.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${PACKAGE_PACKAGES[@]}"

# build_and_test PRESET DIR: configures, builds and tests with the presets of
# that name; CMakePresets.json says what each builds and runs, so that
# `ctest --preset PRESET` by hand runs what this script runs.
build_and_test() {
    local preset=$1 dir=$2
    echo "=== $dir: configure and build" >&2
    configure "$preset"
    build_preset "$preset" "$dir" -j"$(jobs)"
    echo "=== $dir: tests" >&2
    ctest --preset "$preset" -j"$(jobs)" || die "$dir: tests failed"
}

cross_arches=${ZEF_CROSS_ARCHES-armhf arm64 i386 armel s390x}
# The chroot's architectures, and the others: the chroot's come last.
chrooted=() machine=()
for arch in $cross_arches; do
    if [ "$(bash -c '. tools/cross.sh; cross_route "$1"' sh "$arch")" = chroot ]; then
        chrooted+=("$arch")
    else
        machine+=("$arch")
    fi
done
# The jobs this script runs in the background, each with the process group
# of its own that setsid gives it: whatever ends the script ends them too.
background=()
trap 'for group in "${background[@]}"; do kill -- "-$group" 2>/dev/null || true; done' EXIT
# in_background LOG COMMAND...: starts COMMAND with its output in LOG; its
# process id is in $!.
in_background() {
    local log=$1
    shift
    setsid "$@" >"$log" 2>&1 </dev/null &
    background+=($!)
}
# finish PID LOG: waits for a background job, shows its output, and gives
# its status.
finish() {
    local status=0
    wait "$1" || status=$?
    local group left=()
    for group in "${background[@]}"; do
        [ "$group" = "$1" ] || left+=("$group")
    done
    background=("${left[@]}")
    cat "$2" >&2
    return $status
}

# Making the chroot is mostly waiting for the archive: it overlaps the
# stages before it.
chroot_log=$PWD/build-chroot-setup.log
if [ ${#chrooted[@]} -gt 0 ]; then
    in_background "$chroot_log" tools/chroot.sh setup "${chrooted[@]}"
    chroot_setup_pid=$!
fi

build_and_test default build

echo "=== build-release: install and packages" >&2
configure release
build build-release -- -j"$(jobs)"
tools/check_install.sh build-release || die "install and package check failed"

# The allocation sweep prints how many failure points each scenario has;
# they are shown here, as ctest keeps the output of passing tests to itself.
build_and_test asan build-asan
echo "=== build-asan: allocation-failure sweep counts" >&2
grep -h "^\[ sweep" build-asan/Testing/Temporary/LastTest.log | sort -u >&2 || true

build_and_test tsan build-tsan

[ -n "$cross_arches" ] || echo "=== other processors: none (ZEF_CROSS_ARCHES is empty)" >&2
for arch in "${machine[@]}"; do
    tools/cross.sh test "$arch"
    tools/cross.sh package "$arch"
done
if [ ${#chrooted[@]} -gt 0 ]; then
    echo "=== chroot for ${chrooted[*]}: waiting for its setup (log: $chroot_log)" >&2
    finish "$chroot_setup_pid" "$chroot_log"
    # The chroot's stages spend much of their time in a few long tests under
    # the emulator: they run side by side, each shown whole when it ends.
    stages=() logs=()
    for arch in "${chrooted[@]}"; do
        logs+=("$PWD/build-chroot-$arch.log")
        in_background "${logs[-1]}" bash -c 'tools/cross.sh test "$1" && tools/cross.sh package "$1"' \
            sh "$arch"
        stages+=($!)
        echo "=== $arch: tests and packages in the chroot (log: ${logs[-1]})" >&2
    done
    worst=0
    for i in "${!stages[@]}"; do
        status=0
        finish "${stages[$i]}" "${logs[$i]}" || status=$?
        [ $status -le $worst ] || worst=$status
    done
    [ $worst -eq 0 ] || exit $worst
fi

echo "=== fuzzing" >&2
tools/fuzz.sh "${ZEF_FUZZ_SECONDS:-60}"

echo "All test suites passed." >&2
