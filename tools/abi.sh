#!/usr/bin/env bash
# The ABI guard of libZEFServer.so: other modules link against its exported
# interface, so any change to it, an addition included, must be deliberate.
#   tools/abi.sh check LIBRARY   compare a build with the committed baseline
#   tools/abi.sh update LIBRARY  record the build as the new baseline
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
baseline=$here/abi/libZEFServer.abi
headers=(--headers-dir "$here/util" --headers-dir "$here/module")

[ $# -eq 2 ] || { echo "usage: $0 check|update LIBRARY" >&2; exit 2; }
command -v abidiff >/dev/null || { echo "error: abidiff not found (package abigail-tools)" >&2; exit 1; }
library=$2

case $1 in
update)
    abidw --no-corpus-path --drop-private-types "${headers[@]}" "$library" >"$baseline"
    echo "baseline written: $baseline"
    ;;
check)
    [ -f "$baseline" ] || { echo "error: no baseline at $baseline" >&2; exit 1; }
    status=0
    abidiff --headers-dir2 "$here/util" --headers-dir2 "$here/module" "$baseline" "$library" || status=$?
    if [ $status -ne 0 ]; then
        echo "ABI check failed (abidiff status $status): the exported interface differs from" >&2
        echo "abi/libZEFServer.abi. If the change is intended and compatible, record it with" >&2
        echo "  tools/abi.sh update $library" >&2
        exit 1
    fi
    echo "ABI matches the baseline"
    ;;
*)
    echo "usage: $0 check|update LIBRARY" >&2
    exit 2
    ;;
esac
