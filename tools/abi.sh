#!/usr/bin/env bash
# The ABI guard of libZEFServer.so: other modules link against its exported
# interface, so any change to it, an addition included, must be deliberate.
#   tools/abi.sh check LIBRARY   compare a build with the committed baseline
#   tools/abi.sh update LIBRARY  record the build as the new baseline
# Sizes, offsets and calling details differ between processors, so each
# Debian architecture has its own baseline, abi/ARCH/libZEFServer.abi; the
# library's own ELF header says which one it is built for.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
headers=(--headers-dir "$here/util" --headers-dir "$here/module")

[ $# -eq 2 ] || { echo "usage: $0 check|update LIBRARY" >&2; exit 2; }
command -v abidiff >/dev/null || { echo "error: abidiff not found (package abigail-tools)" >&2; exit 1; }
library=$2
[ -f "$library" ] || { echo "error: no library at $library" >&2; exit 1; }

# The Debian architecture of an ELF file, from its class, machine and (ARM)
# float ABI.
debian_arch() {
    local header class machine
    header=$(readelf -h "$1") || return 1
    class=$(sed -n 's/^ *Class: *//p' <<<"$header")
    machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
    case "$class/$machine" in
    "ELF64/Advanced Micro Devices X86-64") echo amd64 ;;
    "ELF64/AArch64") echo arm64 ;;
    "ELF32/Intel 80386") echo i386 ;;
    "ELF64/IBM S/390") echo s390x ;;
    "ELF32/ARM")
        if grep -q "hard-float ABI" <<<"$header"; then echo armhf; else echo armel; fi
        ;;
    *) echo "unknown ($class, $machine)" ;;
    esac
}
arch=$(debian_arch "$library") || { echo "error: $library is not an ELF file" >&2; exit 1; }
case $arch in
amd64 | arm64 | armhf | i386 | armel | s390x) ;;
*) echo "error: $library is built for an architecture without a baseline: $arch" >&2; exit 1 ;;
esac
baseline=$here/abi/$arch/libZEFServer.abi

case $1 in
update)
    mkdir -p "$(dirname "$baseline")"
    abidw --no-corpus-path --drop-private-types "${headers[@]}" "$library" >"$baseline"
    echo "$arch baseline written: $baseline"
    ;;
check)
    [ -f "$baseline" ] || { echo "error: no $arch baseline at $baseline" >&2; exit 1; }
    status=0
    abidiff --headers-dir2 "$here/util" --headers-dir2 "$here/module" "$baseline" "$library" || status=$?
    if [ $status -ne 0 ]; then
        echo "ABI check failed (abidiff status $status): the exported interface differs from" >&2
        echo "abi/$arch/libZEFServer.abi. If the change is intended and compatible, record it with" >&2
        echo "  tools/abi.sh update $library" >&2
        echo "and do the same on a build for each other architecture (README: Other processors)." >&2
        exit 1
    fi
    echo "ABI matches the $arch baseline"
    ;;
*)
    echo "usage: $0 check|update LIBRARY" >&2
    exit 2
    ;;
esac
