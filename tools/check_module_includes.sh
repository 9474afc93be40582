#!/usr/bin/env bash
# module/ is what a module built elsewhere compiles against, so it must stand
# on nothing else of this tree: its files include only each other, the C and
# C++ libraries and JsonCpp. Lists every include that leaves the folder.
#   tools/check_module_includes.sh MODULE-DIR
# Exit status: 0 when none leaves it, 1 when one does, 2 on a bad argument.
set -uo pipefail
dir=${1:-}
if [ -z "$dir" ] || [ ! -d "$dir" ]; then
    echo "usage: $0 MODULE-DIR" >&2
    exit 2
fi
# A quoted include must name module/; an angled one may not name a folder of
# ours (a -I on the tree root would make <util/...> reach it all the same).
leaving=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("|<(util|server|host|platform|tests|bench|fuzz|examples)/)' \
    "$dir"/*.h "$dir"/*.hpp "$dir"/*.cpp 2>/dev/null |
    grep -vE '#[[:space:]]*include[[:space:]]*"module/[^"/]+"')
if [ -n "$leaving" ]; then
    echo "includes leaving $dir:" >&2
    echo "$leaving" >&2
    exit 1
fi
echo "every include in $dir stays inside it"
