#!/usr/bin/env bash
# Builds the benchmarks optimised (the bench preset), without the tests, and
# runs them:
#   ./bench.sh          both
#   ./bench.sh sort     sorting and paging of JSON lists: ends with its table of
#                       speed ratios against the literal steps and the floor,
#                       and peak memory
#   ./bench.sh http     "get" through the HTTP host against direct calls
# Further arguments go to the benchmark (e.g. --benchmark_filter=name/).
# Colour only on a terminal; --benchmark_color=true|false decides otherwise.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

which=${1:-all}
[ $# -gt 0 ] && shift
case $which in
sort) targets=(json_sort_bench) ;;
http) targets=(http_bench) ;;
all) targets=(json_sort_bench http_bench) ;;
*) die_setup "usage: ./bench.sh [sort|http|all] [benchmark arguments]" ;;
esac

ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev
configure bench
build build-bench --target "${targets[@]}" -- -j"$(jobs)"
for target in "${targets[@]}"; do
    "build-bench/bench/$target" "$@"
done
