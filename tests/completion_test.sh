#!/usr/bin/env bash
# The bash completions on bash-completion's helpers: quoted paths stay one
# word, method names come from the modules the line names.
#   tests/completion_test.sh ZEFHOST MODULE COMPLETIONS-DIR
set -uo pipefail
zefhost=$(realpath "$1") module=$(realpath "$2") completions=$(realpath "$3")
helpers=/usr/share/bash-completion/bash_completion
[ -f "$helpers" ] || { echo "bash-completion is not installed ($helpers)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/a b"
ln -s "$zefhost" "$work/bin/zefhost"
cp "$module" "$work/a b/lib server.so"
# orva-sim beside zefhost when installed, in its own folder in a build.
orva_sim=$(dirname "$zefhost")/orva-sim
[ -x "$orva_sim" ] || orva_sim=$(dirname "$zefhost")/../platform/orva-sim
"$orva_sim" init "$work/appliance" >/dev/null

# complete WORD... : the candidates for the last word, one per line, as bash
# computes them for the line of those words (quotes as typed).
complete_line() {
    env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" ORVA_SIM_ROOT="$work/appliance" \
        LD_LIBRARY_PATH="${LD_LIBRARY_PATH:-}" \
        bash --norc --noprofile -c '
        . "$1"; . "$2/zefhost"; . "$2/orva-sim"
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        prog=${COMP_WORDS[0]}
        func=_zefhost; [ "$prog" = orva-sim ] && func=_orva_sim
        "$func" "$prog" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' sh "$helpers" "$completions" "$@" | sort
}

failed=0
# expect WANT WORD... : WANT is the candidates joined by "|".
expect() {
    local want=$1 got
    shift
    got=$(complete_line "$@" | paste -sd '|')
    if [ "$got" = "$want" ]; then
        echo "ok: '$*' -> $want"
    else
        echo "FAILED: '$*': want '$want', got '$got'"
        failed=1
    fi
}

expect "$work/a b/lib server.so" zefhost --module "\"$work/a b/lib"
expect "$work/a b/lib server.so" zefhost --module "'$work/a b/li"
expect "$work/a b" zefhost --root "\"$work/a b"
expect "--root" zefhost --ro
expect "--list-methods" zefhost --li
expect "ORVA.ZEF.Server" zefhost ORVA
expect "1" zefhost ORVA.ZEF.Server ""
expect "get|set" zefhost ORVA.ZEF.Server 1 ""
expect "set" zefhost --module "'$work/a b/lib server.so'" ORVA.ZEF.Server 1 s
expect "get|set" zefhost ORVA.ZEF.Server 1 get -- ORVA.ZEF.Server 1 ""
expect "" zefhost ORVA.ZEF.Server 1 get e
expect "" zefhost ORVA.Nothing 1 ""
expect "init|root|show" orva-sim ""
expect "$work/a b" orva-sim show "\"$work/a b"
exit $failed
