#!/usr/bin/env bash
# Builds the benchmarks optimised, without the tests, and runs them:
#   ./bench.sh          both
#   ./bench.sh sort     sorting and paging of JSON lists: ends with its table of
#                       speed ratios against the literal steps and the floor,
#                       and peak memory
#   ./bench.sh http     "get" through the HTTP host against direct calls
# Further arguments go to the benchmark (e.g. --benchmark_filter=name/).
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

which=${1:-all}
[ $# -gt 0 ] && shift
case $which in
sort) targets=(json_sort_bench) ;;
http) targets=(http_bench) ;;
all) targets=(json_sort_bench http_bench) ;;
*) die "usage: ./bench.sh [sort|http|all] [benchmark arguments]" ;;
esac

ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEF_BUILD_TESTS=OFF \
    -DZEF_BUILD_EXAMPLES=OFF >/dev/null || die "bench: configure failed"
cmake --build "$build" --target "${targets[@]}" -- -j"$(jobs)" >/dev/null ||
    die "bench: build failed (run: cmake --build $build)"
for target in "${targets[@]}"; do
    "$build/bench/$target" --benchmark_color=false "$@"
done
