#!/bin/sh
# Builds the benchmarks optimised, without the tests, and runs them. The JSON
# list benchmark ends with its table of speed ratios and peak memory.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=name/).
set -eu

root=$(cd "$(dirname "$0")" && pwd)
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEF_BUILD_TESTS=OFF
ninja -C "$build" json_sort_bench
"$build/bench/json_sort_bench" --benchmark_color=false "$@"
