#!/usr/bin/env bash
# What a bare machine needs is said in one list and heard wherever it is
# missing: the README's apt-get line for building the packages names the
# packages tools/common.sh installs for that build, every package the CMake
# errors name is among them (or always installed), and a configure that lacks
# a tool or a library stops with the package that brings it.
#   tests/debian_packages_test.sh SOURCE-DIR CMAKE
set -uo pipefail
source_dir=$1
cmake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zef-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}
. "$source_dir/tools/common.sh"

# The README's line, in the section that builds the packages.
prefix='sudo apt-get install --no-install-recommends '
line=$(awk -v prefix="$prefix" '/^## / { inside = /^## Installing: packages/ }
    inside && index($0, prefix) == 1 { print; exit }' "$source_dir/README.md")
read -r -a named <<<"${line#"$prefix"}"
sorted() { printf '%s\n' "$@" | sort -u; }
expected=("${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}")
if [ -z "$line" ]; then
    fail "no '$prefix...' line in the README's package section"
elif [ "$(sorted "${named[@]}")" != "$(sorted "${expected[@]}")" ]; then
    fail "the README's packages differ from BUILD_PACKAGES and PACKAGE_PACKAGES:" \
        "$(diff <(sorted "${named[@]}") <(sorted "${expected[@]}") | grep '^[<>]' | tr '\n' ' ')"
else
    echo "ok: the README's apt-get line is tools/common.sh's lists"
fi

# The packages the build's errors name, from its own calls.
essential=(dpkg coreutils)
# (DebianPackages.cmake defines the two functions and names none.)
hinted=$(ls "$source_dir/CMakeLists.txt" "$source_dir"/cmake/*.cmake "$source_dir/host/CMakeLists.txt" |
    grep -v '/DebianPackages\.cmake$' | xargs cat |
    sed -nE 's/.*zef_require_program\([A-Z_]+ [^ ]+ ([^ )]+)\).*/\1/p; s/.*zef_missing_package\(.*" ([^ )]+)\).*/\1/p' |
    sort -u)
[ -n "$hinted" ] || fail "no package named by the build's errors"
unlisted=0
for package in $hinted; do
    if [[ " ${expected[*]} ${essential[*]} " != *" $package "* ]]; then
        fail "the build's errors name $package, which the README's line does not install"
        unlisted=1
    fi
done
[ $unlisted -eq 0 ] &&
    echo "ok: the build's errors name $(echo "$hinted" | wc -l) packages, each installed by the README's line"

# A configure of the source tree that lacks one thing: what stops it names
# the package.
check_configure() {  # check_configure WHAT PACKAGE CMAKE-ARGS...
    local what=$1 package=$2
    shift 2
    local build=$work/build-$package
    "$cmake" -S "$source_dir" -B "$build" -G Ninja -DZEF_BUILD_TESTS=OFF -DZEF_BUILD_BENCH=OFF \
        "$@" >"$work/out" 2>&1
    local status=$?
    local said
    said=$(tr -s ' \n' '  ' <"$work/out")
    if [ $status -eq 0 ]; then
        fail "$what: configure succeeded"
    elif [[ $said != *"sudo apt-get install $package"* ]]; then
        fail "$what: the error does not name $package: $(grep -A4 'CMake Error' "$work/out" | head -6)"
    else
        echo "ok: $what names $package"
    fi
}
check_configure "no JsonCpp" libjsoncpp-dev -DCMAKE_DISABLE_FIND_PACKAGE_jsoncpp=ON
check_configure "no Boost" libboost-dev -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
check_configure "no dpkg-buildflags" dpkg-dev -DZEF_DEBIAN_BUILDFLAGS=ON \
    "-DCMAKE_IGNORE_PATH=/usr/local/bin;/usr/bin;/bin;/usr/local/sbin;/usr/sbin;/sbin"
exit $failed
