#!/usr/bin/env bash
# Builds everything and runs every test, twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build with leak checking.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

run_suite() {
    local dir=$1
    shift
    echo "=== $dir: configure and build" >&2
    cmake -S . -B "$dir" -G Ninja "$@" || die "$dir: configure failed"
    cmake --build "$dir" -- -j"$(jobs)" || die "$dir: build failed"
    echo "=== $dir: tests" >&2
    ctest --test-dir "$dir" --output-on-failure -j"$(jobs)" || die "$dir: tests failed"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZEF_SANITIZE=address,undefined -DZEF_BUILD_BENCH=OFF
echo "All test suites passed." >&2
