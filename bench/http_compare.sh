#!/usr/bin/env bash
# The served "get" side by side, in one run, with wrk at 1, 8 and 64
# connections against: nginx answering the same 63-byte envelope from a
# `return 200` location (run from its own configuration in a temporary
# folder), a hello-world server on cpp-httplib (the library the host used to
# serve with) answering it, and the handler called directly. Then a "get"
# while 100 slow and 500 idle clients are connected, and the resident memory
# a 1 GiB chunked body costs the server.
#   bench/http_compare.sh BUILD_DIR [SECONDS]     (default 5 s per run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-5}
python=/usr/bin/python3
connections=(1 8 64)
envelope='{"success":true,"data":{"enable":false,"is_multi_client":true}}'
target='/api?api=ORVA.ZEF.Server&version=1&method=get'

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
    echo "error: no line in $1" >&2
    exit 1
}

# Our host, on a fresh simulated appliance, logging to /dev/null (its
# cost is counted).
"$build/platform/orva-sim" init "$work/sim" >/dev/null
"$build/host/zefhost" --root "$work/sim" --serve --port 0 >"$work/zefhost.out" 2>/dev/null &
pids+=($!)
zefhost_pid=$!
wait_for "$work/zefhost.out"
line=$(head -n1 "$work/zefhost.out")
token=${line##*token=}
zef_port=${line##*:}
zef_port=${zef_port%%/*}

# nginx from a configuration of its own; the package's service stays stopped.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log /dev/null;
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
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

"$build/bench/httplib_hello" >"$work/hello.out" &
pids+=($!)
wait_for "$work/hello.out"
hello_port=$(head -n1 "$work/hello.out")
sleep 0.5

for port in "$zef_port" "$nginx_port" "$hello_port"; do
    body=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port$target")
    [ "$body" = "$envelope" ] || { echo "error: port $port answered '$body'" >&2; exit 1; }
done

# wrk_run PORT CONNECTIONS : "REQUESTS/S P50_MS P99_MS"
wrk_run() {
    local threads=$(($2 < 4 ? $2 : 4))
    wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -H "Authorization: Bearer $token" \
        "http://127.0.0.1:$1$target" >"$work/wrk.out"
    if grep -q "Non-2xx" "$work/wrk.out"; then
        echo "error: non-2xx replies from port $1" >&2
        cat "$work/wrk.out" >&2
        exit 1
    fi
    awk '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
            return v
        }
        /^ +50%/ { p50 = ms($2) }
        /^ +99%/ { p99 = ms($2) }
        /^Requests\/sec:/ { rps = $2 }
        END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$work/wrk.out"
}

echo "served \"get\": requests/s, p50 and p99 latency (ms), ${seconds}s per run"
printf '%-5s %-11s %10s %9s %9s %9s %9s %9s\n' conns server "req/s" p50 p99 "x nginx" "x httplib" "x direct"
for c in "${connections[@]}"; do
    # Warm each server's connections up once before the measured run.
    wrk -t1 -c"$c" -d1s -H "Authorization: Bearer $token" "http://127.0.0.1:$zef_port$target" >/dev/null
    read -r zef_rps zef_p50 zef_p99 <<<"$(wrk_run "$zef_port" "$c")"
    read -r ngx_rps ngx_p50 ngx_p99 <<<"$(wrk_run "$nginx_port" "$c")"
    read -r hlo_rps hlo_p50 hlo_p99 <<<"$(wrk_run "$hello_port" "$c")"
    read -r _ _ dir_rps dir_p50 dir_p99 <<<"$("$build/bench/http_bench" "$c" "$seconds")"
    dir_p50=$(awk -v v="$dir_p50" 'BEGIN { printf "%.3f", v / 1000 }')
    dir_p99=$(awk -v v="$dir_p99" 'BEGIN { printf "%.3f", v / 1000 }')
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
    printf '%-5s %-11s %10s %9s %9s %9s %9s %9s\n' "$c" zefhost "$zef_rps" "$zef_p50" "$zef_p99" \
        "$(ratio "$zef_rps" "$ngx_rps")" "$(ratio "$zef_rps" "$hlo_rps")" "$(ratio "$zef_rps" "$dir_rps")"
    printf '%-5s %-11s %10s %9s %9s\n' "$c" nginx "$ngx_rps" "$ngx_p50" "$ngx_p99"
    printf '%-5s %-11s %10s %9s %9s\n' "$c" httplib "$hlo_rps" "$hlo_p50" "$hlo_p99"
    printf '%-5s %-11s %10s %9s %9s\n' "$c" direct "$dir_rps" "$dir_p50" "$dir_p99"
done

read -r _ p50 worst <<<"$("$python" bench/http_load.py latency "$zef_port" "$token")"
echo "get with 100 slow and 500 idle clients connected: p50 ${p50} ms, slowest of 50 ${worst} ms"
read -r _ sent status delta <<<"$("$python" bench/http_load.py chunked "$zef_port" "$token" "$zefhost_pid")"
echo "1 GiB chunked POST: refused with $status after $sent bytes were sent; resident memory +${delta} KiB"
