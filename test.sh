#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. a normal build: the whole suite, the ABI guard included; then the
#      installed tree and the Debian packages, built against from outside;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build with leak
#      checking: the whole suite, the allocation-failure sweep included;
#   3. a ThreadSanitizer build: the concurrency tests and the HTTP tests;
#   4. the libFuzzer targets under ASan + UBSan, $ZEF_FUZZ_SECONDS each (60).
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

# build_and_test DIR CTEST-ARGS -- CMAKE-ARGS
build_and_test() {
    local dir=$1
    shift
    local ctest_args=()
    while [ "$1" != "--" ]; do
        ctest_args+=("$1")
        shift
    done
    shift
    echo "=== $dir: configure and build" >&2
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || die "$dir: configure failed"
    local targets=()
    [ -n "${BUILD_TARGETS:-}" ] && targets=(--target $BUILD_TARGETS)
    cmake --build "$dir" "${targets[@]}" -- -j"$(jobs)" || die "$dir: build failed"
    echo "=== $dir: tests" >&2
    ctest --test-dir "$dir" --output-on-failure -j"$(jobs)" "${ctest_args[@]}" ||
        die "$dir: tests failed"
}

build_and_test build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== install and packages" >&2
tools/check_install.sh build || die "install and package check failed"

ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-asan -- -DCMAKE_BUILD_TYPE=Debug -DZEF_SANITIZE=address,undefined \
    -DZEF_BUILD_BENCH=OFF

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 BUILD_TARGETS="concurrency_test http_test" \
    build_and_test build-tsan -R "Concurrency|^Http|^FieldValue|^DecodeForm|^ParseBounded" -- \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEF_SANITIZE=thread -DZEF_BUILD_BENCH=OFF

echo "=== fuzzing" >&2
tools/fuzz.sh "${ZEF_FUZZ_SECONDS:-60}"

echo "All test suites passed." >&2
