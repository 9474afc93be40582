#!/usr/bin/env bash
# bench/field_path_bench of several builds, in turns, in one run:
#
#   bench/field_path_compare.sh [ROUNDS] NAME=FIELD_PATH_BENCH...
#
# Each round runs every build once, the order turned by one each round, so
# that a machine busy with other work weighs on each alike. Prints, per
# build, the CPU time of each case: median of the rounds (lowest-highest),
# what each KiB of echoed text above 16 bytes costs and what each field
# beyond the three that name the call costs.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh

rounds=5
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    rounds=$1
    shift
fi
[ $# -ge 1 ] || die_setup "usage: bench/field_path_compare.sh [ROUNDS] NAME=FIELD_PATH_BENCH..."
names=()
programs=()
for build in "$@"; do
    names+=("${build%%=*}")
    programs+=("${build#*=}")
    [ -x "${build#*=}" ] || die_setup "${build#*=} is not a program"
done
results=$(mktemp)
trap 'rm -f "$results"' EXIT
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for ((round = 0; round < rounds; round++)); do
    for ((n = 0; n < ${#names[@]}; n++)); do
        i=$(((n + round) % ${#names[@]}))
        "${programs[i]}" --benchmark_format=csv --benchmark_min_time=0.3 2>/dev/null |
            awk -F, -v name="${names[i]}" '$1 ~ /^"(Echo|Get)\// { gsub(/"/, "", $1); print name, $1, $4 }' \
                >>"$results"
    done
done
/usr/bin/python3 - "$results" "${names[@]}" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, case, cpu_ns = line.split()
    runs.setdefault((name, case), []).append(float(cpu_ns) / 1000)
cases = ["Echo/16", "Echo/8192", "Get/3", "Get/8", "Get/32"]
med = lambda name, case: statistics.median(runs[(name, case)])
print("CPU us per request, median (lowest-highest)")
print(f"{'build':<12}" + "".join(f"{c:>22}" for c in cases) + f"{'per KiB':>9}{'per field (8, 32)':>20}")
for name in sys.argv[2:]:
    cells = "".join(f"{f'{med(name, c):.2f} ({min(runs[(name, c)]):.2f}-{max(runs[(name, c)]):.2f})':>22}" for c in cases)
    kib = (med(name, "Echo/8192") - med(name, "Echo/16")) / (8192 - 16) * 1024
    f8 = (med(name, "Get/8") - med(name, "Get/3")) / 5
    f32 = (med(name, "Get/32") - med(name, "Get/3")) / 29
    print(f"{name:<12}{cells}{kib:>9.2f}{f'{f8:.3f}, {f32:.3f}':>20}")
PY
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
