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
#      tools/check_install.sh; armel and s390x last, in tools/chroot.sh's
#      chroot, which is made (or made again, when the package lists changed)
#      in the background from the start, and kept for the next run;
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
# Making the chroot is mostly waiting for the archive: it overlaps the
# stages before it. Whatever ends this script ends it too, with the
# process group of its own that setsid gives it.
chroot_log=$PWD/build-chroot-setup.log
chroot_setup_pid=
if [ ${#chrooted[@]} -gt 0 ]; then
    setsid tools/chroot.sh setup "${chrooted[@]}" >"$chroot_log" 2>&1 </dev/null &
    chroot_setup_pid=$!
    trap '[ -z "$chroot_setup_pid" ] || kill -- "-$chroot_setup_pid" 2>/dev/null || true' EXIT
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
if [ -n "$chroot_setup_pid" ]; then
    echo "=== chroot for ${chrooted[*]}: waiting for its setup (log: $chroot_log)" >&2
    status=0
    wait "$chroot_setup_pid" || status=$?
    chroot_setup_pid=
    cat "$chroot_log" >&2
    [ $status -eq 0 ] || exit $status
fi
for arch in "${chrooted[@]}"; do
    tools/cross.sh test "$arch"
    tools/cross.sh package "$arch"
done

echo "=== fuzzing" >&2
tools/fuzz.sh "${ZEF_FUZZ_SECONDS:-60}"

echo "All test suites passed." >&2
