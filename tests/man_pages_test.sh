#!/usr/bin/env bash
# The manual pages' exit statuses against the programs themselves:
# - each case below runs a program into one condition and must exit with
#   the status its page lists that condition under (the case's words must
#   stand in that status's entry);
# - every status a page lists is one that some case makes the program exit
#   with, and the same statuses as the program's --help names.
#   tests/man_pages_test.sh MAN-DIR ZEFHOST ORVA-SIM
set -uo pipefail
mandir=$1 zefhost=$2 orvasim=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zef-man-XXXXXX")
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# Sanitizer builds: a program stopped by a signal is no leak report.
export ASAN_OPTIONS=detect_leaks=0

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

# entries PROGRAM: one "STATUS<TAB>TEXT" line per entry of the page's EXIT
# STATUS section, each entry's text on one line.
entries() {
    LC_ALL=C.UTF-8 MANWIDTH=2000 man -l "$mandir/$1.1.gz" 2>/dev/null | awk '
        /^[A-Z]/ { inside = ($0 == "EXIT STATUS"); next }
        inside && match($0, /^ +[0-9]+ +/) {
            status = $1
            sub(/^ +[0-9]+ +/, "")
            print status "\t" $0
        }'
}

# help_statuses PROGRAM: the statuses the program's --help names after
# "Exit status:", one per line.
help_statuses() {
    local run=$zefhost
    [ "$1" = zefhost ] || run=$orvasim
    "$run" --help | tr '\n' ' ' | sed -n 's/.*Exit status: *//p' |
        grep -oE '(^|[ ,])[0-9]+ (when|on)' | grep -oE '[0-9]+' | sort -u
}

# serve_line FIFO: starts zefhost --serve on a free port with its first line
# going to FIFO; sets server_pid and server_port.
serve() {
    local fifo=$work/first-line
    rm -f "$fifo" && mkfifo "$fifo"
    "$zefhost" --root "$root" --serve --port 0 >"$fifo" 2>>"$work/serve.log" &
    server_pid=$!
    local line
    read -r -t 30 line <"$fifo"
    server_port=$(echo "$line" | sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p')
    [ -n "$server_port" ] || { echo "no listening line: '$line'"; return 1; }
}

# stopped_by SIGNAL: the exit status of a serving host stopped by SIGNAL.
stopped_by() {
    serve || return 1
    kill -"$1" "$server_pid"
    wait "$server_pid"
    local status=$?
    server_pid=
    return $status
}

# A port in use: a second host on the first one's port.
port_in_use() {
    serve || return 1
    "$zefhost" --root "$root" --serve --port "$server_port" >/dev/null 2>"$work/second.log"
    local status=$?
    kill -TERM "$server_pid" && wait "$server_pid"
    server_pid=
    return $status
}

root=$work/appliance
"$orvasim" init "$root" >/dev/null || { echo "FAILED: orva-sim init"; exit 1; }
ln -s "$root" "$work/link"

# PROGRAM|STATUS|words of its entry|command
cases=(
    "zefhost|0|every request succeeded|$zefhost --root $root ORVA.ZEF.Server 1 get"
    "zefhost|0|the methods were listed|$zefhost --list-methods"
    "zefhost|0|SIGTERM|stopped_by TERM"
    "zefhost|0|SIGINT|stopped_by INT"
    "zefhost|1|answered with an error|$zefhost --root $root ORVA.ZEF.Server 1 set"
    "zefhost|2|a usage problem|$zefhost --bogus"
    "zefhost|2|a module that could not be loaded|$zefhost --module $work/none.so --list-methods"
    "zefhost|2|a port in use|port_in_use"
    "orva-sim|0|success|$orvasim init $work/second"
    "orva-sim|1|found no appliance|$orvasim show $work/none"
    "orva-sim|1|could not be created|$orvasim init /proc/none"
    "orva-sim|2|a usage problem|$orvasim bogus"
    "orva-sim|2|a refused root|$orvasim show $work/link"
)
declare -A made
for case in "${cases[@]}"; do
    IFS='|' read -r program status words command <<<"$case"
    # Words split as the case wrote them; no path holds a space.
    $command >/dev/null 2>&1
    got=$?
    if [ "$got" -ne "$status" ]; then
        fail "$program: '$words' ($command) exits $got, not $status"
    fi
    made[$program]+="$status "
    entry=$(entries "$program" | awk -F '\t' -v s="$status" '$1 == s { print $2 }')
    if [ -z "$entry" ]; then
        fail "$program(1) lists no exit status $status"
    elif ! grep -Fq -- "$words" <<<"$entry"; then
        fail "$program(1) does not say '$words' under exit status $status: $entry"
    else
        echo "ok: $program exits $status for '$words', as its page says"
    fi
done

for program in zefhost orva-sim; do
    listed=$(entries "$program" | cut -f1 | sort -u)
    [ -n "$listed" ] || fail "$program(1) has no EXIT STATUS entries"
    tested=$(printf '%s\n' ${made[$program]} | sort -u)
    if [ "$listed" != "$tested" ]; then
        fail "$program(1) lists statuses $(echo $listed), the cases make $(echo $tested)"
    fi
    helped=$(help_statuses "$program")
    if [ "$listed" != "$helped" ]; then
        fail "$program(1) lists statuses $(echo $listed), its --help $(echo $helped)"
    else
        echo "ok: $program(1) and $program --help list the statuses $(echo $listed)"
    fi
done
exit $failed
