#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time, in parallel.
#   tools/fuzz.sh [SECONDS]      default 60 seconds per target, a whole number
#                                from 1 up (libFuzzer takes anything else as
#                                no limit at all)
# A crash fails the run; its input is kept in fuzz/artifacts/. The corpus
# grown by a run stays in build-fuzz/corpus/ and is reused by the next one.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh

[ $# -le 1 ] || die_setup "usage: tools/fuzz.sh [SECONDS]"
seconds=${1-60}
[[ $seconds =~ ^[1-9][0-9]{0,6}$ ]] ||
    die_setup "fuzz: SECONDS must be a whole number of seconds from 1 to 9999999, not '$seconds'"
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
configure fuzz -B "$BUILD"
build "$BUILD" -- -j"$(jobs)"

mkdir -p fuzz/artifacts
targets=(fuzz_util fuzz_sort fuzz_handlers fuzz_front fuzz_field)
pids=()
for target in "${targets[@]}"; do
    corpus=$BUILD/corpus/$target
    mkdir -p "$corpus"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$BUILD/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="fuzz/artifacts/$target-" \
        "$corpus" "fuzz/corpus/${target#fuzz_}" >"$BUILD/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/$target.log" | tail -1)
        echo "fuzz: $target: ${runs:-?} executions in ${seconds}s, no crash"
    else
        failed=1
        echo "fuzz: $target FAILED; log $BUILD/$target.log, input kept in fuzz/artifacts/" >&2
        grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$BUILD/$target.log" | head -20 >&2 || true
    fi
done
[ $failed -eq 0 ] || die "a fuzz target crashed"
