#!/usr/bin/env bash
# Builds the benchmarks optimised (the bench preset), without the tests, and
# runs them:
#   ./bench.sh          both
#   ./bench.sh sort     sorting and paging of JSON lists: ends with its table of
#                       speed ratios against the literal steps and the floor,
#                       and peak memory
#   ./bench.sh sim      the simulated appliance's reads, call by call, and the
#                       "get" handler on them
#   ./bench.sh http     "get" served over HTTP at 1, 8, 64 and 256 connections
#                       beside nginx, a cpp-httplib hello-world and direct
#                       calls, three rounds each, with the server CPU per
#                       request; slow and idle clients; the memory a 1 GiB
#                       chunked body costs; allocations and system calls per
#                       request; memory per idle connection; SIGTERM to exit
# Further arguments go to the benchmark (sort, sim: e.g. --benchmark_filter=name/;
# http: the seconds per run, default 5, then which parts, default all:
# rows reply clients alloc syscalls idle sigterm, e.g. ./bench.sh http 5 alloc idle).
# Colour only on a terminal; --benchmark_color=true|false decides otherwise.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

which=${1:-all}
[ $# -gt 0 ] && shift
case $which in
sort) targets=(json_sort_bench) ;;
sim) targets=(sim_read_bench) ;;
http) targets=(http_bench httplib_hello alloc_count echo_module zefhost orva-sim field_path_bench) ;;
all) targets=(json_sort_bench sim_read_bench http_bench httplib_hello alloc_count echo_module zefhost field_path_bench
    orva-sim) ;;
*) die_setup "usage: ./bench.sh [sort|sim|http|all] [benchmark arguments]" ;;
esac

ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev "${HTTP_BENCH_PACKAGES[@]}"
configure bench
build build-bench --target "${targets[@]}" -- -j"$(jobs)"
if [ "$which" = sort ] || [ "$which" = all ]; then
    build-bench/bench/json_sort_bench "$@"
fi
if [ "$which" = sim ]; then
    build-bench/bench/sim_read_bench "$@"
elif [ "$which" = all ]; then
    build-bench/bench/sim_read_bench
fi
if [ "$which" = http ] || [ "$which" = all ]; then
    bench/http_compare.sh build-bench "$@"
fi
