#!/usr/bin/env bash
# Checks what a build folder installs and packages, from outside, as the
# developer of another web API module would use it:
#   tools/check_install.sh BUILD-DIR
# 1. `cmake --install` into a temporary prefix: the exact file set, the SONAME
#    and its links, the pkg-config file;
# 2. `cpack -G DEB`: both packages, their fields and dependencies, their
#    contents, unpacked with dpkg-deb -x into another temporary folder;
# 3. examples/ copied elsewhere and built against each tree with nothing but
#    find_package, and with pkg-config;
# 4. each built example loaded by our host beside the installed library and
#    called.
# Prints one line per check and exits non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh

[ $# -eq 1 ] || die "usage: tools/check_install.sh BUILD-DIR"
[ -f "$1/CMakeCache.txt" ] || die "$1 is not a configured build folder"
build=$(cd "$1" && pwd)
source_dir=$(pwd)

# dpkg-dev brings dpkg-shlibdeps, from which the runtime package takes its
# dependencies.
ensure_packages "${BUILD_PACKAGES[@]}" dpkg-dev
cmake --build "$build" --target ZEFServer zefhost orva-sim >/dev/null ||
    die "build of ZEFServer, zefhost and orva-sim failed in $build"

work=$(mktemp -d "${TMPDIR:-/tmp}/zef-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() {
    echo "ok: $*"
    passed=$((passed + 1))
}
fail() {
    echo "FAILED: $*"
    failed=$((failed + 1))
}
finish() {
    echo "check_install: $passed passed, $failed failed"
    [ "$failed" -eq 0 ] || exit 1
    exit 0
}
# check WHAT COMMAND... : runs the command quietly; on failure shows its
# output. check_ok tells the caller how it went (the script runs under -e).
check() {
    local what=$1
    shift
    if "$@" >"$work/check.log" 2>&1; then
        pass "$what"
        check_ok=1
    else
        fail "$what"
        sed 's/^/    /' "$work/check.log"
        check_ok=0
    fi
}
# Like check, but nothing after it can be checked when it fails.
require() {
    check "$@"
    [ "$failed" -eq 0 ] || finish
}
# same_lines EXPECTED-FILE ACTUAL-FILE: equal, or the difference shown.
same_lines() {
    diff -u "$1" "$2"
}
cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$2"
}

libdir=$(cache_value CMAKE_INSTALL_LIBDIR "$build/CMakeCache.txt")
includedir=$(cache_value CMAKE_INSTALL_INCLUDEDIR "$build/CMakeCache.txt")

# ---- 1. the installed tree -------------------------------------------------
prefix=$work/prefix
echo "== cmake --install $build --prefix $prefix"
require "cmake --install into a temporary prefix" cmake --install "$build" --prefix "$prefix"

# The version is read back from what was installed; everything else must
# agree with it.
version=$(sed -n 's/^Version: *//p' "$prefix/$libdir/pkgconfig/zefserver.pc" 2>/dev/null || true)
major=${version%%.*}
require "zefserver.pc names a version ($version)" test -n "$version"

installed_files() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' |
        sed 's|ZEFServerTargets-[a-z]*\.cmake$|ZEFServerTargets-CONFIG.cmake|' | sort)
}
cat >"$work/expected-files" <<EOF
$includedir/ZEFServer/module/api_entry.h
$includedir/ZEFServer/module/export.h
$includedir/ZEFServer/module/orva_api.h
$includedir/ZEFServer/util/attr_writer.h
$includedir/ZEFServer/util/error.h
$includedir/ZEFServer/util/json_sort.h
$includedir/ZEFServer/util/param.h
$libdir/cmake/ZEFServer/ZEFServerConfig.cmake
$libdir/cmake/ZEFServer/ZEFServerConfigVersion.cmake
$libdir/cmake/ZEFServer/ZEFServerTargets-CONFIG.cmake
$libdir/cmake/ZEFServer/ZEFServerTargets.cmake
$libdir/libZEFServer.so
$libdir/libZEFServer.so.$major
$libdir/libZEFServer.so.$version
$libdir/pkgconfig/zefserver.pc
EOF
sort -o "$work/expected-files" "$work/expected-files"
installed_files "$prefix" >"$work/prefix-files"
check "installed files are the library, its links, headers, CMake package and .pc, nothing else" \
    same_lines "$work/expected-files" "$work/prefix-files"

lib=$prefix/$libdir
check "libZEFServer.so.$major -> libZEFServer.so.$version" \
    test "$(readlink "$lib/libZEFServer.so.$major")" = "libZEFServer.so.$version"
check "namelink libZEFServer.so -> libZEFServer.so.$major" \
    test "$(readlink "$lib/libZEFServer.so")" = "libZEFServer.so.$major"
soname=$(readelf -d "$lib/libZEFServer.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
echo "   readelf -d: SONAME $soname"
check "SONAME is libZEFServer.so.$major" test "$soname" = "libZEFServer.so.$major"
check "pkg-config finds zefserver $version in the prefix and resolves its paths there" \
    env PKG_CONFIG_PATH="$lib/pkgconfig" sh -c '
        test "$(pkg-config --modversion zefserver)" = "$1" &&
        test -f "$(pkg-config --variable=includedir zefserver)/util/json_sort.h" &&
        test -f "$(pkg-config --variable=libdir zefserver)/libZEFServer.so" &&
        pkg-config --cflags zefserver | grep -q -- "-I/usr/include/jsoncpp"' sh "$version"

# ---- 2. the Debian packages ------------------------------------------------
packages=$work/packages
echo "== cpack -G DEB (in $build) -> $packages"
require "cpack -G DEB" sh -c 'cd "$1" && cpack -G DEB -B "$2"' sh "$build" "$packages"
runtime_deb=$(ls "$packages"/libzefserver"$major"_"$version"_*.deb 2>/dev/null || true)
dev_deb=$(ls "$packages"/libzefserver-dev_"$version"_*.deb 2>/dev/null || true)
require "runtime package libzefserver$major $version made" test -f "$runtime_deb"
require "development package libzefserver-dev $version made" test -f "$dev_deb"

field() {
    dpkg-deb -f "$1" "$2"
}
echo "   dpkg-deb -I $(basename "$runtime_deb"): Depends: $(field "$runtime_deb" Depends)"
echo "   dpkg-deb -I $(basename "$dev_deb"): Depends: $(field "$dev_deb" Depends)"
check "runtime package depends on the distribution's JsonCpp runtime" \
    sh -c 'dpkg-deb -f "$1" Depends | grep -Eq "(^|, )libjsoncpp[0-9]+( |,|$)"' sh "$runtime_deb"
check "runtime package depends on no development package" \
    sh -c '! dpkg-deb -f "$1" Depends | grep -q -- "-dev"' sh "$runtime_deb"
check "development package depends on libzefserver$major (= $version) and libjsoncpp-dev" \
    sh -c 'deps=$(dpkg-deb -f "$1" Depends) &&
        echo "$deps" | grep -Fq "libzefserver$2 (= $3)" &&
        echo "$deps" | grep -Eq "(^|, )libjsoncpp-dev( |,|$)"' sh "$dev_deb" "$major" "$version"
for deb in "$runtime_deb" "$dev_deb"; do
    check "$(basename "$deb"): version, maintainer, section, synopsis and description set" \
        sh -c 'test "$(dpkg-deb -f "$1" Version)" = "$2" &&
            dpkg-deb -f "$1" Maintainer | grep -q "<.*@.*>" &&
            test -n "$(dpkg-deb -f "$1" Section)" &&
            test "$(dpkg-deb -f "$1" Description | wc -l)" -ge 2' sh "$deb" "$version"
done

deb_root=$work/deb
mkdir -p "$deb_root"
require "dpkg-deb -x of both packages" sh -c \
    'dpkg-deb -x "$1" "$3" && dpkg-deb -x "$2" "$3"' sh "$runtime_deb" "$dev_deb" "$deb_root"
installed_files "$deb_root" >"$work/deb-files"
sed 's|^|usr/|' "$work/expected-files" >"$work/expected-deb-files"
check "the two packages together hold exactly the installed files, under usr/" \
    same_lines "$work/expected-deb-files" "$work/deb-files"
printf '%s\n' "usr/$libdir/libZEFServer.so.$major" "usr/$libdir/libZEFServer.so.$version" \
    >"$work/expected-runtime-files"
mkdir -p "$work/runtime-only"
dpkg-deb -x "$runtime_deb" "$work/runtime-only"
installed_files "$work/runtime-only" >"$work/runtime-files"
check "runtime package holds only the library and its SONAME link" \
    same_lines "$work/expected-runtime-files" "$work/runtime-files"

# ---- 3. the example built against each tree --------------------------------
# A copy, so that nothing of this repository but the example itself is near.
example_src=$work/example-src
cp -r "$source_dir/examples" "$example_src"

check "find_package(ZEFServer 2) refuses the installed version $version" \
    sh -c 'mkdir -p "$1/v2" && printf "%s\n" "cmake_minimum_required(VERSION 3.25)" \
        "project(v2 NONE)" "find_package(ZEFServer 2 CONFIG REQUIRED)" >"$1/v2/CMakeLists.txt" &&
        ! cmake -S "$1/v2" -B "$1/v2/build" -DCMAKE_PREFIX_PATH="$2"' sh "$work" "$prefix"

examples=()
# build_example NAME ROOT MODE: MODE is find_package or pkg-config.
build_example() {
    local name=$1 root=$2 mode=$3
    local dir=$work/example-$name
    local args=(-S "$example_src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    if [ "$mode" = pkg-config ]; then
        args+=(-DZEF_EXAMPLE_USE_PKG_CONFIG=ON)
        check "$name: configure with pkg-config only (PKG_CONFIG_PATH=$root/$libdir/pkgconfig)" \
            env PKG_CONFIG_PATH="$root/$libdir/pkgconfig" cmake "${args[@]}"
        [ "$check_ok" = 1 ] || return 0
    else
        check "$name: configure with find_package only (CMAKE_PREFIX_PATH=$root)" \
            cmake "${args[@]}" -DCMAKE_PREFIX_PATH="$root"
        [ "$check_ok" = 1 ] || return 0
        local found
        found=$(cache_value ZEFServer_DIR "$dir/CMakeCache.txt")
        check "$name: the package came from $root" test "$found" = "$root/$libdir/cmake/ZEFServer"
    fi
    check "$name: build, warnings as errors" cmake --build "$dir"
    [ "$check_ok" = 1 ] || return 0
    # The .pc file's paths go through its own folder (.../pkgconfig/../..),
    # so they are compared resolved.
    check "$name: compiled against the tree's headers, linked against its library" \
        sh -c 'grep -Eo -- "(-isystem |-I)[^ ]+" "$1/build.ninja" | sed -E "s/^(-isystem |-I)//" |
                xargs -r realpath -m | grep -Fqx -- "$2/$3/ZEFServer" &&
            grep -Fq -- "$2/$4/libZEFServer.so" "$1/build.ninja"' sh "$dir" "$root" "$includedir" \
        "$libdir"
    examples+=("$name:$root:$dir/libZEFExample.so")
}
export CXXFLAGS="-Werror"
build_example prefix-find-package "$prefix" find_package
build_example prefix-pkg-config "$prefix" pkg-config
build_example deb-find-package "$deb_root/usr" find_package
build_example deb-pkg-config "$deb_root/usr" pkg-config
unset CXXFLAGS

# ---- 4. each example loaded beside the installed library -------------------
appliance=$work/appliance
require "simulated appliance for the host" "$build/platform/orva-sim" init "$appliance"
cat >"$work/expected-replies" <<'EOF'
{"success":true,"data":{"enable":false,"is_multi_client":true}}
{"success":true,"data":{"offset":0,"shares":[{"additional":{"size_detail":{"files":860,"quota":0}},"name":"Media","size":4294967296,"volume":"/volume2"},{"additional":{"size_detail":{"files":9731,"quota":2147483648}},"name":"photos","size":1610612736,"volume":"/volume2"}],"total":2}}
{"success":false,"error":{"code":401}}
EOF
printf '%s\n' GetAPITable gTable >"$work/expected-exports"
for entry in "${examples[@]}"; do
    name=${entry%%:*}
    rest=${entry#*:}
    root=${rest%%:*}
    module=${rest#*:}
    installed_lib=$root/$libdir/libZEFServer.so.$major

    nm -D --defined-only "$module" | awk '{print $3}' | sort >"$work/exports"
    check "$name: exports only GetAPITable and gTable" \
        same_lines "$work/expected-exports" "$work/exports"
    check "$name: leaves the host's request and response functions to the host" \
        sh -c 'nm -DC --undefined-only "$1" | grep -Fq "ORVA::APIRequest::GetParam" &&
            nm -DC --undefined-only "$1" | grep -Fq "ORVA::APIResponse::SetSuccess"' sh "$module"
    check "$name: libZEFServer.so.$major resolves to the installed one" \
        sh -c 'LD_LIBRARY_PATH="$2" ldd "$1" | grep -Fq "libZEFServer.so.$3 => $2/libZEFServer.so.$3"' \
        sh "$module" "$root/$libdir" "$major"
    check "$name: answers through the host beside the installed libZEFServer" \
        sh -c 'LD_LIBRARY_PATH="$3" LD_DEBUG=files LD_DEBUG_OUTPUT="$6/ld-debug" \
            "$1" --root "$2" --module "$4" --module "$5" \
            ORVA.ZEF.Server 1 get -- \
            ORVA.ZEF.Example 1 list sort_by="\"size\"" sort_direction="\"desc\"" limit=2 \
                additional="[\"size_detail\"]" -- \
            ORVA.ZEF.Example 1 list offset=-1 >"$6/replies"
            test $? -eq 1 && diff -u "$6/expected-replies" "$6/replies"' \
        sh "$build/host/zefhost" "$appliance" "$root/$libdir" "$installed_lib" "$module" "$work"
    check "$name: the host process loaded the installed libZEFServer and no other" \
        sh -c 'test "$(grep -ho "file=[^ ]*libZEFServer[^ ]*" "$1"/ld-debug.* | sort -u)" = \
            "file=$2"' sh "$work" "$installed_lib"
    rm -f "$work"/ld-debug.*
done

finish
