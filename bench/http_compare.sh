#!/usr/bin/env bash
# The served "get", side by side in one run, and the instruments around it.
#
#   bench/http_compare.sh BUILD_DIR [SECONDS] [PART...]
#
# SECONDS per measured run (default 5). PARTs, default all of them, in this
# order:
#   rows     wrk at 1, 8, 64 and 256 connections against zefhost, nginx
#            answering the same 63-byte envelope from a `return 200` location
#            (its own configuration in a temporary folder), a hello-world
#            server on cpp-httplib (the library the host used to serve with),
#            and the handler called directly. Each row three rounds in
#            rotating order; medians, spread, p50/p99, the server's CPU per
#            request from /proc (utime+stime over requests served), how many
#            of wrk's connections were answered (from the kernel's per-socket
#            byte counts, not from the server), and nginx again with one more
#            wrk thread to show whether wrk is the limit.
#   reply    a POST echoed by bench/echo_module.cpp, 16 bytes and 8 KiB of
#            text (quotes, a backslash, UTF-8 and blanks among it), at 8
#            connections, against zefhost and each of ZEF_BENCH_OTHERS, three
#            rounds in rotating order: the server's CPU per request, and per
#            KiB of reply above the 16-byte one.
#   clients  a "get" while 100 slow and 500 idle clients are connected; the
#            resident memory a 1 GiB chunked body costs.
#   alloc    zefhost with bench/alloc_count.cpp preloaded: heap allocations
#            and bytes per served "get" at 1 and 64 connections.
#   syscalls system calls per served "get", by call, and reads that found
#            nothing (EAGAIN), for zefhost and nginx at 1 and 64 connections:
#            perf counting the kernel's tracepoints, which costs the server
#            little, so the counts are those of normal serving.
#   idle     10,000 kept-alive connections left idle, to zefhost and nginx:
#            resident memory per connection, and after they close.
#   sigterm  SIGTERM to exit of zefhost with a kept-alive connection open.
#   quiet    what a fresh zefhost (and each of ZEF_BENCH_OTHERS) costs when
#            nothing or little happens: CPU in 10 s with no connection, CPU
#            in 30 s with a get every 2 s on a new connection, from the
#            kernel's per-thread run times; and its threads, on all cores
#            and confined to 2.
#   fields   the server's CPU per request of a get with 8 and 32 fields (the
#            three that name the method among them) beside a plain one, for
#            this build and each of ZEF_BENCH_OTHERS, three rounds in rotating
#            order at 8 connections: what each field beyond the three costs.
# Every figure comes from this run; nothing is compared with a stored value.
#
# From the environment, for the rows:
#   ZEF_BENCH_OTHERS="NAME=ZEFHOST ..."  other zefhost programs (a build of
#            another commit, say) measured beside this build's, as zef:NAME
#   ZEF_BENCH_CONNECTIONS="1 64"  the rows to run (default 1 8 64 256)
#   ZEF_BENCH_CPUS=0,1  the servers confined to these CPUs (nginx with as
#            many workers), wrk to the others
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh

all_parts=(rows reply clients alloc syscalls idle sigterm quiet fields)
[ $# -ge 1 ] || die_setup "usage: bench/http_compare.sh BUILD_DIR [SECONDS] [${all_parts[*]}]"
build=$1
shift
seconds=5
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi
[ "$seconds" -ge 2 ] || die_setup "runs of at least 2 seconds are needed to see every connection answered"
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=("${all_parts[@]}")
for part in "${parts[@]}"; do
    [[ " ${all_parts[*]} " == *" $part "* ]] || die_setup "unknown part '$part'; parts: ${all_parts[*]}"
done
wanted() { [[ " ${parts[*]} " == *" $1 "* ]]; }

python=/usr/bin/python3
read -r -a connections <<<"${ZEF_BENCH_CONNECTIONS:-1 8 64 256}"
read -r -a others <<<"${ZEF_BENCH_OTHERS:-}"
cpus=${ZEF_BENCH_CPUS:-}
# on_servers CMD... / on_clients CMD... : where servers and wrk run.
server_cpus=()
client_cpus=()
if [ -n "$cpus" ]; then
    server_cpus=(taskset -c "$cpus")
    client_cpus=(taskset -c "$("$python" -c '
import os, sys
mine = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    mine.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in mine))' "$cpus")")
fi
nginx_workers=auto
[ -n "$cpus" ] && nginx_workers=$(taskset -c "$cpus" nproc)
rounds=3
# Where allocations and system calls are counted. The counts include what
# opening and closing wrk's connections costs, spread over their requests.
counted_connections=(1 64)
idle_connections=10000
sigterm_rounds=7
envelope='{"success":true,"data":{"enable":false,"is_multi_client":true}}'
target='/api?api=ORVA.ZEF.Server&version=1&method=get'

for tool in wrk nginx curl ss pgrep getconf perf "$python"; do
    command -v "$tool" >/dev/null 2>&1 ||
        die_setup "$tool is missing; ./bench.sh http installs it (HTTP_BENCH_PACKAGES in tools/common.sh)"
done
for file in host/zefhost platform/orva-sim bench/http_bench bench/httplib_hello bench/liballoc_count.so \
    bench/libecho_module.so; do
    [ -f "$build/$file" ] || die_setup "$build/$file is missing; build it with ./bench.sh http"
done
ticks_per_second=$(getconf CLK_TCK)

# 10,000 connections held at once, and the client's end of each, need
# descriptors: the soft limit goes up to the hard one, which root may raise.
descriptors_needed=$((idle_connections + 2048))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$descriptors_needed" ]; then
    ulimit -Hn "$descriptors_needed" 2>/dev/null ||
        die_setup "the open-file limit is $hard; $descriptors_needed are needed (raise it: ulimit -Hn as root, or limits.conf)"
    hard=$descriptors_needed
fi
[ "$hard" = unlimited ] && hard=$descriptors_needed
ulimit -Sn "$hard"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for FILE : until FILE has a line.
wait_for() {
    for _ in $(seq 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    die "no line in $1"
}

# start_zefhost NAME [ENV=VALUE...] -- [OPTION...] : a zefhost on a fresh
# simulated appliance of its own, logging to /dev/null (its cost is
# counted); sets zef_pid, zef_port and token.
start_zefhost() {
    local name=$1
    shift
    local env=()
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    "$build/platform/orva-sim" init "$work/$name-sim" >/dev/null
    local program=${zefhost_program:-$build/host/zefhost}
    env "${env[@]}" "${server_cpus[@]}" "$program" --root "$work/$name-sim" --serve --port 0 "$@" \
        >"$work/$name.out" 2>/dev/null &
    zef_pid=$!
    pids+=("$zef_pid")
    wait_for "$work/$name.out"
    local line
    line=$(head -n1 "$work/$name.out")
    token=${line##*token=}
    zef_port=${line##*:}
    zef_port=${zef_port%%/*}
}

# cpu_ticks PID... : utime + stime of the processes, in clock ticks.
cpu_ticks() {
    local pid total=0 fields
    for pid in "$@"; do
        # The command name may hold spaces; the fields after it do not.
        fields=$(sed 's/.*) //' "/proc/$pid/stat")
        read -r -a stat <<<"$fields"
        total=$((total + stat[11] + stat[12]))
    done
    echo "$total"
}

# socket_bytes PORT : "LOCAL_PORT BYTES_RECEIVED" for each established
# connection to PORT, as the kernel counts them on the client's side.
socket_bytes() {
    ss -Htni state established "( dport = :$1 )" | awk '
        /^[0-9]/ { if (port != "") print port, got; n = split($3, a, ":"); port = a[n]; got = 0; next }
        { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_received:/) got = substr($i, 16) + 0 }
        END { if (port != "") print port, got }'
}

# answered BEFORE AFTER : "ANSWERED OPEN": of the connections open in the
# AFTER snapshot, how many received bytes since BEFORE.
answered() {
    awk 'NR == FNR { before[$1] = $2; next }
         { open++; if ($2 > (($1 in before) ? before[$1] : 0)) grew++ }
         END { printf "%d %d\n", grew, open }' "$1" "$2"
}

# wrk_threads CONNECTIONS : one thread per connection up to 8, 12 at 256,
# where nginx stops rising with more.
wrk_threads() {
    if [ "$1" -le 64 ]; then
        echo $(($1 < 8 ? $1 : 8))
    else
        echo 12
    fi
}

after_fraction() { awk -v s="$seconds" -v f="$1" 'BEGIN { print s * f }'; }

# wrk_run PORT CONNECTIONS THREADS PID... : one measured run against the
# server whose processes are PID...; prints
# "REQ/S P50_MS P99_MS REQUESTS ANSWERED OPEN CPU_US_PER_REQUEST WRK_BUSY_%".
wrk_run() {
    local port=$1 conns=$2 threads=$3
    shift 3
    local before after
    before=$(cpu_ticks "$@")
    (
        TIMEFORMAT='%U %S'
        { time "${client_cpus[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
            -H "Authorization: Bearer $token" "http://127.0.0.1:$port$target" \
            >"$work/wrk.out" 2>"$work/wrk.err"; } 2>"$work/wrk.time"
    ) &
    local runner=$!
    # Two looks at the sockets well inside the run: a connection counts as
    # answered when replies reached it between them.
    sleep "$(after_fraction 0.3)"
    socket_bytes "$port" >"$work/sockets.1"
    sleep "$(after_fraction 0.5)"
    socket_bytes "$port" >"$work/sockets.2"
    wait "$runner" || die "wrk failed against port $port: $(cat "$work/wrk.err")"
    after=$(cpu_ticks "$@")
    if grep -q "Non-2xx" "$work/wrk.out"; then
        cat "$work/wrk.out" >&2
        die "non-2xx replies from port $port"
    fi
    local served
    served=$(answered "$work/sockets.1" "$work/sockets.2")
    read -r wrk_user wrk_sys <"$work/wrk.time"
    awk -v ticks=$((after - before)) -v hz="$ticks_per_second" -v served="$served" \
        -v busy="$(awk -v u="$wrk_user" -v s="$wrk_sys" -v t="$threads" -v d="$seconds" \
            'BEGIN { printf "%.0f", (u + s) * 100 / (t * d) }')" '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
            return v
        }
        /^ +50%/ { p50 = ms($2) }
        /^ +99%/ { p99 = ms($2) }
        / requests in / { requests = $1 }
        /^Requests\/sec:/ { rps = $2 }
        END {
            cpu = requests > 0 ? ticks / hz * 1e6 / requests : 0
            printf "%.0f %.3f %.3f %d %s %.1f %s\n", rps, p50, p99, requests, served, cpu, busy
        }' "$work/wrk.out"
}

# warm PORT CONNECTIONS : one unmeasured second, so that thread pools and
# caches are in place before the first round.
warm() {
    "${client_cpus[@]}" wrk -t"$(wrk_threads "$2")" -c"$2" -d1s -H "Authorization: Bearer $token" \
        "http://127.0.0.1:$1$target" >/dev/null
}

start_servers() {
    start_zefhost main --
    # The others share the main one's token, so that one wrk command line
    # serves them all.
    local main_pid=$zef_pid main_port=$zef_port other
    printf '%s\n' "$token" >"$work/token"
    chmod 600 "$work/token"
    other_ports=()
    other_pids=()
    for other in "${others[@]}"; do
        zefhost_program=${other#*=} start_zefhost "other-${other%%=*}" -- --token-file "$work/token"
        other_ports+=("$zef_port")
        other_pids+=("$zef_pid")
    done
    zef_pid=$main_pid zef_port=$main_port

    # nginx from a configuration of its own; the package's service stays
    # stopped. Room for the idle part's connections in any one worker; the
    # same requests per connection as the peer is given.
    nginx_port=$(free_port)
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $nginx_workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $((idle_connections + 1024)); }
http {
    access_log off;
    keepalive_requests 100000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location /api {
            default_type "application/json; charset=utf-8";
            return 200 '$envelope';
        }
    }
}
CONF
    "${server_cpus[@]}" nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
    pids+=("$nginx_pid")

    "${server_cpus[@]}" "$build/bench/httplib_hello" >"$work/hello.out" &
    hello_pid=$!
    pids+=("$hello_pid")
    wait_for "$work/hello.out"
    hello_port=$(head -n1 "$work/hello.out")

    local port body
    for port in "$zef_port" "$nginx_port" "$hello_port"; do
        for _ in $(seq 50); do
            body=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port$target" || true)
            [ "$body" = "$envelope" ] && break
            sleep 0.1
        done
        [ "$body" = "$envelope" ] || die "port $port answered '$body'"
    done
    # The master and its workers: all of nginx's CPU and memory.
    read -r -a nginx_pids <<<"$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
    [ ${#nginx_pids[@]} -gt 1 ] || die "nginx started no workers"
}

# measure CONNECTIONS ROUND SERVER : one run, appended to the results.
measure() {
    local conns=$1 round=$2 server=$3 threads
    threads=$(wrk_threads "$conns")
    local figures
    case $server in
    zefhost) figures=$(wrk_run "$zef_port" "$conns" "$threads" "$zef_pid") ;;
    nginx) figures=$(wrk_run "$nginx_port" "$conns" "$threads" "${nginx_pids[@]}") ;;
    nginx+1)
        threads=$((threads + 1))
        figures=$(wrk_run "$nginx_port" "$conns" "$threads" "${nginx_pids[@]}")
        ;;
    httplib) figures=$(wrk_run "$hello_port" "$conns" "$threads" "$hello_pid") ;;
    zef:*)
        local i
        for i in "${!others[@]}"; do
            if [ "zef:${others[i]%%=*}" = "$server" ]; then
                figures=$(wrk_run "${other_ports[i]}" "$conns" "$threads" "${other_pids[i]}")
            fi
        done
        ;;
    direct)
        threads=-
        local rps p50 p99 out
        out=$("$build/bench/http_bench" "$conns" "$seconds")
        read -r _ _ rps p50 p99 <<<"$out"
        figures="$rps $(awk -v a="$p50" -v b="$p99" 'BEGIN { printf "%.3f %.3f", a / 1000, b / 1000 }') - - - - -"
        ;;
    esac
    echo "$conns $server $round $threads $figures" >>"$work/results"
    echo "  $conns connections, round $((round + 1)): $server $figures" >&2
}

rows() {
    : >"$work/results"
    echo "rows: ${#connections[@]} x $rounds rounds of ${seconds}s runs; progress on stderr" >&2
    local conns round i servers
    for conns in "${connections[@]}"; do
        servers=(zefhost nginx httplib direct)
        local other i
        for i in "${!others[@]}"; do
            servers+=("zef:${others[i]%%=*}")
            warm "${other_ports[i]}" "$conns"
        done
        # wrk cannot run more threads than connections.
        [ $(($(wrk_threads "$conns") + 1)) -le "$conns" ] && servers+=(nginx+1)
        warm "$zef_port" "$conns"
        warm "$nginx_port" "$conns"
        warm "$hello_port" "$conns"
        for ((round = 0; round < rounds; round++)); do
            for ((i = 0; i < ${#servers[@]}; i++)); do
                measure "$conns" "$round" "${servers[(i + round) % ${#servers[@]}]}"
            done
        done
    done
    "$python" bench/http_table.py "$work/results"
}

# reply_script FILE SIZE : a wrk script that POSTs `text` of SIZE bytes
# once decoded; the 8 KiB one holds what a reply's text must escape.
reply_script() {
    local text
    if [ "$2" -le 64 ]; then
        text=$(head -c "$2" /dev/zero | tr '\0' 'a')
    else
        # 64 bytes decoded: blanks, two quotes, a backslash, a two-byte letter.
        local unit='folder/sub+folder/file-name.txt+size+12345+%22quoted%22+caf%C3%A9+C:%5Cd+x'
        text=$(for _ in $(seq $(($2 / 64))); do printf '%s' "$unit"; done)
    fi
    cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = "api=Bench&version=1&method=echo&text=$text"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Authorization"] = "Bearer $token"
LUA
}

# reply_run PORT SCRIPT PID : "REQ/S CPU_US_PER_REQUEST" of one run.
reply_run() {
    local before after
    before=$(cpu_ticks "$3")
    "${client_cpus[@]}" wrk -t4 -c8 -d"${seconds}s" -s "$2" "http://127.0.0.1:$1/api" >"$work/wrk.out"
    after=$(cpu_ticks "$3")
    if grep -q "Non-2xx" "$work/wrk.out"; then
        cat "$work/wrk.out" >&2
        die "non-2xx replies from port $1"
    fi
    awk -v ticks=$((after - before)) -v hz="$ticks_per_second" '
        / requests in / { requests = $1 }
        /^Requests\/sec:/ { rps = $2 }
        END { printf "%.0f %.1f\n", rps, (requests > 0 ? ticks / hz * 1e6 / requests : 0) }' "$work/wrk.out"
}

reply() {
    local main_pid=$zef_pid main_port=$zef_port main_token=$token module other
    module=$(realpath "$build/bench/libecho_module.so")
    local names=(zefhost) ports=() procs=()
    start_zefhost reply -- --module "$module"
    ports+=("$zef_port")
    procs+=("$zef_pid")
    printf '%s\n' "$token" >"$work/reply.token"
    chmod 600 "$work/reply.token"
    for other in "${others[@]}"; do
        zefhost_program=${other#*=} start_zefhost "reply-${other%%=*}" -- --module "$module" \
            --token-file "$work/reply.token"
        names+=("zef:${other%%=*}")
        ports+=("$zef_port")
        procs+=("$zef_pid")
    done
    token=$(cat "$work/reply.token")
    : >"$work/reply.results"
    local size round i n
    for size in 16 8192; do
        reply_script "$work/reply-$size.lua" "$size"
        for i in "${!names[@]}"; do
            "${client_cpus[@]}" wrk -t4 -c8 -d1s -s "$work/reply-$size.lua" "http://127.0.0.1:${ports[i]}/api" >/dev/null
        done
        for ((round = 0; round < rounds; round++)); do
            for ((n = 0; n < ${#names[@]}; n++)); do
                i=$(((n + round) % ${#names[@]}))
                echo "$size ${names[i]} $(reply_run "${ports[i]}" "$work/reply-$size.lua" "${procs[i]}")" \
                    >>"$work/reply.results"
                echo "  reply of $size bytes, round $((round + 1)): $(tail -n1 "$work/reply.results")" >&2
            done
        done
    done
    echo "echoed text at 8 connections, ${seconds}s runs, $rounds rounds: server CPU us per request, median (lowest-highest)"
    "$python" - "$work/reply.results" "${names[@]}" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    size, name, rps, cpu = line.split()
    runs.setdefault((int(size), name), []).append((float(rps), float(cpu)))
print(f"{'server':<14} {'16 B':>22} {'8 KiB':>22} {'per KiB above 16 B':>20} {'req/s 8 KiB':>12}")
for name in sys.argv[2:]:
    small = [c for _, c in runs[(16, name)]]
    large = [c for _, c in runs[(8192, name)]]
    rps = statistics.median(r for r, _ in runs[(8192, name)])
    cell = lambda v: f"{statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f})"
    per_kib = (statistics.median(large) - statistics.median(small)) / (8192 - 16) * 1024
    print(f"{name:<14} {cell(small):>22} {cell(large):>22} {per_kib:>20.2f} {rps:>12.0f}")
PY
    for i in "${!procs[@]}"; do
        kill "${procs[i]}"
        wait "${procs[i]}" 2>/dev/null || true
    done
    zef_pid=$main_pid zef_port=$main_port token=$main_token
}

clients() {
    local p50 worst sent status delta out
    out=$("$python" bench/http_load.py latency "$zef_port" "$token")
    read -r _ p50 worst <<<"$out"
    echo "get with 100 slow and 500 idle clients connected: p50 ${p50} ms, slowest of 50 ${worst} ms"
    out=$("$python" bench/http_load.py chunked "$zef_port" "$token" "$zef_pid")
    read -r _ sent status delta <<<"$out"
    echo "1 GiB chunked POST: refused with $status after $sent bytes were sent; resident memory +${delta} KiB"
}

# alloc_counts FILE : "ALLOCATIONS BYTES FREES" so far.
alloc_counts() {
    od -A n -t u8 -N 24 "$1" | tr -s ' \n' ' ' | sed 's/^ //'
}

alloc() {
    local counts="$work/alloc.counts"
    local main_pid=$zef_pid main_port=$zef_port main_token=$token
    start_zefhost alloc "LD_PRELOAD=$(realpath "$build/bench/liballoc_count.so")" \
        "ZEF_ALLOC_COUNT_FILE=$counts" --
    [ -s "$counts" ] || die "the allocation counter did not load into zefhost"
    echo "heap allocations per served get (zefhost with the counter preloaded, ${seconds}s of wrk)"
    printf '%5s %12s %12s %12s %10s\n' conns "allocs/get" "bytes/get" "frees/get" requests
    local conns before after requests
    for conns in "${counted_connections[@]}"; do
        warm "$zef_port" "$conns"
        read -r -a before <<<"$(alloc_counts "$counts")"
        wrk -t"$(wrk_threads "$conns")" -c"$conns" -d"${seconds}s" -H "Authorization: Bearer $token" \
            "http://127.0.0.1:$zef_port$target" >"$work/wrk.out"
        # wrk's connections are closed, and their memory returned, once the
        # server has seen them end; give it a moment before the second look.
        sleep 0.5
        read -r -a after <<<"$(alloc_counts "$counts")"
        requests=$(awk '/ requests in / { print $1 }' "$work/wrk.out")
        [ "${requests:-0}" -gt 0 ] || die "no requests served while counting allocations"
        awk -v r="$requests" -v c="$conns" -v a=$((after[0] - before[0])) \
            -v b=$((after[1] - before[1])) -v f=$((after[2] - before[2])) \
            'BEGIN { printf "%5d %12.1f %12.0f %12.1f %10d\n", c, a / r, b / r, f / r, r }'
    done
    kill "$zef_pid"
    wait "$zef_pid" 2>/dev/null || true
    zef_pid=$main_pid zef_port=$main_port token=$main_token
}

# The calls a served request can make; the rest are summed as "other".
traced_calls=(read write readv writev pread64 recvfrom recvmsg sendto sendmsg epoll_wait
    epoll_pwait epoll_ctl accept accept4 close shutdown openat newfstatat newfstat statx
    futex timerfd_settime setsockopt getsockname getpeername fcntl ioctl)
# Reads that return EAGAIN: the reactor was asked for data that was not there.
empty_reads=(read recvfrom recvmsg)
EAGAIN_RETURN=-11

# syscall_run NAME PORT CONNECTIONS PID... : one wrk run with perf counting the
# processes' system calls from just before it to just after; prints the calls
# per request.
syscall_run() {
    local name=$1 port=$2 conns=$3
    shift 3
    local events=(-e raw_syscalls:sys_enter) call
    for call in "${traced_calls[@]}"; do
        events+=(-e "syscalls:sys_enter_$call")
    done
    for call in "${empty_reads[@]}"; do
        events+=(-e "syscalls:sys_exit_$call" --filter "ret == $EAGAIN_RETURN")
    done
    local control=$work/perf.control ack=$work/perf.ack
    rm -f "$control" "$ack" "$work/perf.csv"
    mkfifo "$control" "$ack"
    local pid_list
    pid_list=$(IFS=,; echo "$*")
    # Opened disabled, enabled and disabled around the run through perf's
    # control pipe, so that neither its setup nor the servers' idle time counts.
    perf stat -x, -o "$work/perf.csv" -D -1 --control "fifo:$control,$ack" -p "$pid_list" \
        "${events[@]}" >/dev/null 2>"$work/perf.err" &
    local perf_pid=$!
    pids+=("$perf_pid")
    exec 8>"$control" 9<"$ack"
    local reply
    echo enable >&8
    read -r -t 60 reply <&9 || die "perf did not start: $(cat "$work/perf.err")"
    wrk -t"$(wrk_threads "$conns")" -c"$conns" -d"${seconds}s" -H "Authorization: Bearer $token" \
        "http://127.0.0.1:$port$target" >"$work/wrk.out"
    echo disable >&8
    read -r -t 60 reply <&9 || die "perf did not stop: $(cat "$work/perf.err")"
    exec 8>&- 9<&-
    # Interrupted, perf writes its counts and exits with the signal's status.
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    grep -q ',raw_syscalls:sys_enter,' "$work/perf.csv" 2>/dev/null ||
        die "perf counted nothing: $(cat "$work/perf.err")"
    local requests
    requests=$(awk '/ requests in / { print $1 }' "$work/wrk.out")
    [ "${requests:-0}" -gt 0 ] || die "no requests served while counting system calls"
    awk -F, -v r="$requests" -v c="$conns" -v n="$name" '
        /^#/ || NF < 3 { next }
        $3 == "raw_syscalls:sys_enter" { total = $1; next }
        $3 ~ /^syscalls:sys_exit_/ { empty += $1; next }
        $3 ~ /^syscalls:sys_enter_/ {
            call = substr($3, 20); named += $1
            if ($1 / r >= 0.01) shown = shown sprintf(", %s %.2f", call, $1 / r)
        }
        END {
            # The events are switched on one after another: the total may
            # miss a call the named ones caught.
            other = total > named ? (total - named) / r : 0
            printf "%5d %-8s %6.2f%s, other %.2f; EAGAIN reads %.2f\n", c, n, total / r, shown,
                other, empty / r
        }' "$work/perf.csv"
}

syscalls() {
    echo "system calls per served get (perf, ${seconds}s of wrk): total, then by call"
    local conns
    for conns in "${counted_connections[@]}"; do
        syscall_run zefhost "$zef_port" "$conns" "$zef_pid"
        syscall_run nginx "$nginx_port" "$conns" "${nginx_pids[@]}"
    done
}

idle() {
    local main_pid=$zef_pid main_port=$zef_port main_token=$token
    start_zefhost idle -- --max-connections $((idle_connections + 1024))
    echo "$idle_connections kept-alive connections left idle after one get each (resident memory)"
    printf '%-8s %10s %10s %10s %12s %10s\n' server "before MB" "open MB" "closed MB" "bytes/conn" "held open"
    local name count before during after held out
    for name in zefhost nginx; do
        # Every thread has served and allocated once, so that the figure is
        # what a connection costs, not what a first request does.
        if [ "$name" = zefhost ]; then
            warm "$zef_port" 64
            out=$("$python" bench/http_load.py idle "$zef_port" "$token" "$idle_connections" "$zef_pid")
        else
            warm "$nginx_port" 64
            out=$("$python" bench/http_load.py idle "$nginx_port" "$token" "$idle_connections" \
                "${nginx_pids[@]}")
        fi
        read -r _ count before during after held <<<"$out"
        awk -v n="$name" -v c="$count" -v b="$before" -v d="$during" -v a="$after" -v h="$held" \
            'BEGIN { printf "%-8s %10.1f %10.1f %10.1f %12.0f %10d\n", n, b / 1024, d / 1024, a / 1024, (d - b) * 1024 / c, h }'
    done
    kill "$zef_pid"
    wait "$zef_pid" 2>/dev/null || true
    zef_pid=$main_pid zef_port=$main_port token=$main_token
}

sigterm() {
    "$build/platform/orva-sim" init "$work/sigterm-sim" >/dev/null
    local median low high out
    out=$("$python" bench/http_load.py sigterm "$sigterm_rounds" \
        "$build/host/zefhost" --root "$work/sigterm-sim" --serve --port 0)
    read -r _ median low high <<<"$out"
    echo "SIGTERM to exit of zefhost, one kept-alive connection idle: median $median ms" \
        "($low-$high ms over $sigterm_rounds starts)"
}

# cpu_ns PID : the run time of all the process's threads, in nanoseconds.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ total += $1 } END { printf "%d\n", total }'
}

# quiet_of NAME PROGRAM : one line of the quiet part for PROGRAM.
quiet_of() {
    local name=$1 program=$2 before after idle_ms polled_ms threads confined
    zefhost_program=$program start_zefhost "quiet-$name" --
    sleep 1
    before=$(cpu_ns "$zef_pid")
    sleep 10
    after=$(cpu_ns "$zef_pid")
    idle_ms=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')
    before=$(cpu_ns "$zef_pid")
    for _ in $(seq 15); do
        curl -s -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$zef_port$target"
        sleep 2
    done
    after=$(cpu_ns "$zef_pid")
    polled_ms=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')
    threads=$(awk '/^Threads:/ { print $2 }' /proc/"$zef_pid"/status)
    kill "$zef_pid"
    wait "$zef_pid" 2>/dev/null || true
    local all_cpus=("${server_cpus[@]}")
    server_cpus=(taskset -c 0,1)
    zefhost_program=$program start_zefhost "quiet2-$name" --
    server_cpus=("${all_cpus[@]}")
    confined=$(awk '/^Threads:/ { print $2 }' /proc/"$zef_pid"/status)
    kill "$zef_pid"
    wait "$zef_pid" 2>/dev/null || true
    printf '%-14s %12s %22s %10s %12s\n' "$name" "$idle_ms" "$polled_ms" "$threads" "$confined"
}

quiet() {
    local main_pid=$zef_pid main_port=$zef_port main_token=$token other
    echo "quiet: CPU ms in 10 s idle, in 30 s with a get every 2 s on a new connection; threads"
    printf '%-14s %12s %22s %10s %12s\n' server "idle 10 s" "get every 2 s, 30 s" threads "on 2 cores"
    quiet_of zefhost "$build/host/zefhost"
    for other in "${others[@]}"; do
        quiet_of "zef:${other%%=*}" "${other#*=}"
    done
    zef_pid=$main_pid zef_port=$main_port token=$main_token
}

# field_target TARGET COUNT : TARGET with COUNT fields in all, the extra
# ones a mix of words, numbers, booleans and quoted texts.
field_target() {
    local kinds=(word 12 true -1.5 %22text%22 007) extra=$1 i
    for ((i = 3; i < $2; i++)); do
        extra+="&f$i=${kinds[i % ${#kinds[@]}]}"
    done
    echo "$extra"
}

fields() {
    local base=$target target counts=(3 8 32) servers=(zefhost) other i round count server
    for other in "${others[@]}"; do
        servers+=("zef:${other%%=*}")
    done
    : >"$work/fields"
    for ((round = 0; round < rounds; round++)); do
        for ((i = 0; i < ${#servers[@]}; i++)); do
            server=${servers[(i + round) % ${#servers[@]}]}
            local port=$zef_port pid=$zef_pid j
            for j in "${!others[@]}"; do
                if [ "zef:${others[j]%%=*}" = "$server" ]; then
                    port=${other_ports[j]} pid=${other_pids[j]}
                fi
            done
            for count in "${counts[@]}"; do
                local figures
                target=$(field_target "$base" "$count")
                warm "$port" 8
                figures=$(wrk_run "$port" 8 "$(wrk_threads 8)" "$pid")
                echo "$server $count $round $(echo "$figures" | cut -d' ' -f7)" >>"$work/fields"
                echo "  fields, round $((round + 1)): $server $count fields: $figures" >&2
            done
        done
    done
    echo "fields: server CPU per get at 8 connections, median of $rounds rounds (lowest-highest)"
    printf '%-12s %16s %16s %16s %22s\n' server "3 fields us" "8 fields us" "32 fields us" \
        "per field us (8, 32)"
    for server in "${servers[@]}"; do
        awk -v s="$server" '
            function median(list,    sorted, k, j, m, t) {
                m = split(list, sorted, " ")
                for (k = 2; k <= m; k++)
                    for (j = k; j > 1 && sorted[j - 1] > sorted[j]; j--) {
                        t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
                    }
                return m % 2 ? sorted[(m + 1) / 2] : (sorted[m / 2] + sorted[m / 2 + 1]) / 2
            }
            function spread(list,    v, m, k, lo, hi) {
                m = split(list, v, " "); lo = hi = v[1]
                for (k = 2; k <= m; k++) { if (v[k] < lo) lo = v[k]; if (v[k] > hi) hi = v[k] }
                return sprintf("%.1f-%.1f", lo, hi)
            }
            $1 == s { cpu[$2] = cpu[$2] " " $4 }
            END {
                for (c in cpu) med[c] = median(cpu[c])
                printf "%-12s %6.1f (%s) %6.1f (%s) %6.1f (%s) %10.2f, %.2f\n", s,
                    med[3], spread(cpu[3]), med[8], spread(cpu[8]), med[32], spread(cpu[32]),
                    (med[8] - med[3]) / 5, (med[32] - med[3]) / 29
            }' "$work/fields"
    done
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
start_servers
for part in "${all_parts[@]}"; do
    if wanted "$part"; then
        echo
        "$part"
    fi
done
echo
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
