#!/usr/bin/env bash
# Builds the benchmarks optimised, without the tests, and runs them:
#   ./bench.sh          both
#   ./bench.sh sort     sorting and paging of JSON lists: ends with its table of
#                       speed ratios against the reference and peak memory
#   ./bench.sh http     "get" served over HTTP at 1, 8 and 64 connections beside
#                       nginx, a cpp-httplib hello-world and direct calls; slow
#                       and idle clients; the memory a 1 GiB chunked body costs
# Further arguments go to the benchmark (sort: e.g. --benchmark_filter=name/;
# http: the seconds per run, default 5).
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

which=${1:-all}
[ $# -gt 0 ] && shift
case $which in
sort) targets=(json_sort_bench) ;;
http) targets=(http_bench httplib_hello zefhost orva-sim) ;;
all) targets=(json_sort_bench http_bench httplib_hello zefhost orva-sim) ;;
*) die "usage: ./bench.sh [sort|http|all] [benchmark arguments]" ;;
esac

ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev "${HTTP_BENCH_PACKAGES[@]}"
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEF_BUILD_TESTS=OFF \
    -DZEF_BUILD_EXAMPLES=OFF >/dev/null || die "bench: configure failed"
cmake --build "$build" --target "${targets[@]}" -- -j"$(jobs)" >/dev/null ||
    die "bench: build failed (run: cmake --build $build)"
if [ "$which" != http ]; then
    "$build/bench/json_sort_bench" --benchmark_color=false "$@"
fi
if [ "$which" != sort ]; then
    bench/http_compare.sh "$build" "$@"
fi
