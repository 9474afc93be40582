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
#      arm64 i386) through tools/cross.sh: the whole default suite built
#      with the cross-ARCH preset and run under qemu (i386 natively), then
#      the release-ARCH packages checked by tools/check_install.sh;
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

cross_arches=${ZEF_CROSS_ARCHES-armhf arm64 i386}
[ -n "$cross_arches" ] || echo "=== other processors: none (ZEF_CROSS_ARCHES is empty)" >&2
for arch in $cross_arches; do
    tools/cross.sh test "$arch"
    tools/cross.sh package "$arch"
done

echo "=== fuzzing" >&2
tools/fuzz.sh "${ZEF_FUZZ_SECONDS:-60}"

echo "All test suites passed." >&2
