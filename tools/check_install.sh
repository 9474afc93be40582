#!/usr/bin/env bash
# Checks what a build folder installs and packages, from outside, as the
# developer of another web API module would use it:
#   tools/check_install.sh BUILD-DIR     (configured with the release preset)
# 1. `cmake --install` into a temporary prefix: the exact file set, the SONAME
#    and its links, the pkg-config files;
# 2. `cmake --build BUILD --target package`: the three packages, lintian
#    --pedantic on each, their fields, dependencies, trigger and contents,
#    unpacked with dpkg-deb -x into another temporary folder;
# 3. examples/ copied elsewhere and built against each tree with nothing but
#    find_package, and with pkg-config, and its test on the module test kit
#    (ZEFServer::Host) run there;
# 4. each built example loaded by the installed host beside the installed
#    library and called.
# A cross build (a release-ARCH preset) is checked the same way: its programs
# run through its emulator, the target's dynamic loader lists what a module
# resolves to, and the example is built with its toolchain file.
# Prints one line per check and exits non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh

[ $# -eq 1 ] || die "usage: tools/check_install.sh BUILD-DIR"
[ -f "$1/CMakeCache.txt" ] || die "$1 is not a configured build folder"
build=$(cd "$1" && pwd)
source_dir=$(pwd)

# dpkg-dev brings dpkg-shlibdeps, from which the packages take their
# dependencies.
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
cmake --build "$build" >/dev/null || die "build failed in $build"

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
# A cross build's programs run through its emulator (empty when this machine
# runs them itself), and the examples are built with its toolchain file.
export ZEF_RUN
ZEF_RUN=$(cache_value CMAKE_CROSSCOMPILING_EMULATOR "$build/CMakeCache.txt")
toolchain=$(cache_value CMAKE_TOOLCHAIN_FILE "$build/CMakeCache.txt")
arch=$(cache_value ZEF_DEBIAN_ARCH "$build/CMakeCache.txt")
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
        sed -E 's/(ZEFServer(Host)?Targets)-[a-z]*\.cmake$/\1-CONFIG.cmake/' | sort)
}
cat >"$work/expected-files" <<EOF
bin/orva-sim
bin/zefhost
$includedir/ZEFServer/host/host.h
$includedir/ZEFServer/host/params.h
$includedir/ZEFServer/module/api_entry.h
$includedir/ZEFServer/module/export.h
$includedir/ZEFServer/module/orva_api.h
$includedir/ZEFServer/platform/orvasim.h
$includedir/ZEFServer/util/attr_writer.h
$includedir/ZEFServer/util/error.h
$includedir/ZEFServer/util/json_sort.h
$includedir/ZEFServer/util/param.h
$includedir/ZEFServer/zefserver_version.h
$libdir/cmake/ZEFServer/ZEFServerConfig.cmake
$libdir/cmake/ZEFServer/ZEFServerConfigVersion.cmake
$libdir/cmake/ZEFServer/ZEFServerHostTargets-CONFIG.cmake
$libdir/cmake/ZEFServer/ZEFServerHostTargets.cmake
$libdir/cmake/ZEFServer/ZEFServerTargets-CONFIG.cmake
$libdir/cmake/ZEFServer/ZEFServerTargets.cmake
$libdir/libZEFServer.so
$libdir/libZEFServer.so.$major
$libdir/libZEFServer.so.$version
$libdir/pkgconfig/zefserver-host.pc
$libdir/pkgconfig/zefserver.pc
$libdir/zefserver/libORVAHost.so
$libdir/zefserver/liborvasim.so
$libdir/zefserver/liborvasim_core.so
$libdir/zefserver/liborvasim_engine.so
$libdir/zefserver/liborvasim_service.so
share/bash-completion/completions/orva-sim
share/bash-completion/completions/zefhost
share/doc/libzefserver$major/changelog.gz
share/doc/libzefserver$major/copyright
share/doc/libzefserver-dev/changelog.gz
share/doc/libzefserver-dev/copyright
share/doc/zefserver-tools/changelog.gz
share/doc/zefserver-tools/copyright
share/lintian/overrides/libzefserver$major
share/lintian/overrides/zefserver-tools
share/man/man1/orva-sim.1.gz
share/man/man1/zefhost.1.gz
EOF
sort -o "$work/expected-files" "$work/expected-files"
installed_files "$prefix" >"$work/prefix-files"
check "installed files are the library, its links, headers, CMake package, .pc files, tools, kit libraries and docs, nothing else" \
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
check "pkg-config finds zefserver-host $version with the kit's libraries" \
    env PKG_CONFIG_PATH="$lib/pkgconfig" sh -c '
        test "$(pkg-config --modversion zefserver-host)" = "$1" &&
        test -f "$(pkg-config --variable=libdir zefserver-host)/libORVAHost.so" &&
        test -f "$(pkg-config --variable=includedir zefserver-host)/platform/orvasim.h"' \
    sh "$version"
check "version header says $version" \
    grep -Fqx "#define ZEFSERVER_VERSION_STRING \"$version\"" \
    "$prefix/$includedir/ZEFServer/zefserver_version.h"
check "orva-sim --version prints 'orva-sim $version' from the installed tree" \
    test "$($ZEF_RUN "$prefix/bin/orva-sim" --version)" = "orva-sim $version"
check "zefhost --version prints 'zefhost $version' from the installed tree" \
    test "$($ZEF_RUN "$prefix/bin/zefhost" --version)" = "zefhost $version"
check "the installed zefhost answers get with the installed libZEFServer, given no --module" \
    sh -c '$ZEF_RUN "$1/bin/orva-sim" init "$2/default-appliance" &&
        LD_DEBUG=files LD_DEBUG_OUTPUT="$2/ld-default" \
            $ZEF_RUN "$1/bin/zefhost" --root "$2/default-appliance" ORVA.ZEF.Server 1 get >"$2/reply" &&
        grep -Fqx "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}" "$2/reply" &&
        test "$(grep -ho "file=[^ ]*libZEFServer[^ ]*" "$2"/ld-default.* | sort -u)" = \
            "file=$1/$3/libZEFServer.so.$4"' sh "$prefix" "$work" "$libdir" "$major"
rm -f "$work"/ld-default.*

# ---- 2. the Debian packages ------------------------------------------------
echo "== cmake --build $build --target package"
rm -f "$build"/*.deb
require "cmake --build --target package" cmake --build "$build" --target package
packages=$work/packages
mkdir -p "$packages"
mv "$build"/*.deb "$packages/"
runtime_pkg=libzefserver$major
runtime_deb=$(ls "$packages/${runtime_pkg}_${version}"_*.deb 2>/dev/null || true)
dev_deb=$(ls "$packages"/libzefserver-dev_"$version"_*.deb 2>/dev/null || true)
tools_deb=$(ls "$packages"/zefserver-tools_"$version"_*.deb 2>/dev/null || true)
require "runtime package $runtime_pkg $version made" test -f "$runtime_deb"
require "development package libzefserver-dev $version made" test -f "$dev_deb"
require "tools package zefserver-tools $version made" test -f "$tools_deb"
debs=("$runtime_deb" "$dev_deb" "$tools_deb")

# Errors and warnings fail; informational tags are shown, and each one that
# stays has an override in its package that says why.
lintian --pedantic --display-info --show-overrides "${debs[@]}" >"$work/lintian.log" 2>&1 || true
grep -v "running with root privileges" "$work/lintian.log" | sed 's/^/   lintian: /' || true
check "lintian --pedantic: no error and no warning" \
    sh -c '! grep -Eq "^[EW]: " "$1"' sh "$work/lintian.log"
check "lintian: every informational tag is overridden with a reason" \
    sh -c '! grep -Eq "^I: " "$1"' sh "$work/lintian.log"

field() {
    dpkg-deb -f "$1" "$2"
}
for deb in "${debs[@]}"; do
    echo "   $(basename "$deb"): Depends: $(field "$deb" Depends)"
done
check "runtime package depends on the distribution's JsonCpp runtime" \
    sh -c 'dpkg-deb -f "$1" Depends | grep -Eq "(^|, )libjsoncpp[0-9]+( |,|$)"' sh "$runtime_deb"
check "runtime package depends on no development package" \
    sh -c '! dpkg-deb -f "$1" Depends | grep -q -- "-dev"' sh "$runtime_deb"
check "runtime package is Multi-Arch: same" test "$(field "$runtime_deb" Multi-Arch)" = same
control=$work/control
dpkg-deb -e "$runtime_deb" "$control"
check "runtime package runs ldconfig by trigger and has no maintainer scripts" \
    sh -c 'test "$(cat "$1/triggers")" = "activate-noawait ldconfig" &&
        ! ls "$1" | grep -Eq "^(pre|post)(inst|rm)$"' sh "$control"
check "runtime package's shlibs: libZEFServer $major $runtime_pkg (>= $version)" \
    grep -Fqx "libZEFServer $major $runtime_pkg (>= $version)" "$control/shlibs"
check "development package depends on $runtime_pkg and zefserver-tools (= $version), libjsoncpp-dev" \
    sh -c 'deps=$(dpkg-deb -f "$1" Depends) &&
        echo "$deps" | grep -Fq "libzefserver$2 (= $3)" &&
        echo "$deps" | grep -Fq "zefserver-tools (= $3)" &&
        echo "$deps" | grep -Eq "(^|, )libjsoncpp-dev( |,|$)"' sh "$dev_deb" "$major" "$version"
check "tools package depends on the JsonCpp runtime, on no development package" \
    sh -c 'deps=$(dpkg-deb -f "$1" Depends) &&
        echo "$deps" | grep -Eq "(^|, )libjsoncpp[0-9]+( |,|$)" &&
        ! echo "$deps" | grep -q -- "-dev"' sh "$tools_deb"
check "the library folder is $arch's multiarch one ($libdir)" \
    test "$libdir" = "lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
for deb in "${debs[@]}"; do
    check "$(basename "$deb"): Architecture: $arch" test "$(field "$deb" Architecture)" = "$arch"
    check "$(basename "$deb"): version, maintainer, section, synopsis and description set" \
        sh -c 'test "$(dpkg-deb -f "$1" Version)" = "$2" &&
            dpkg-deb -f "$1" Maintainer | grep -q "<.*@.*>" &&
            test -n "$(dpkg-deb -f "$1" Section)" &&
            test "$(dpkg-deb -f "$1" Description | wc -l)" -ge 2' sh "$deb" "$version"
done

deb_root=$work/deb
mkdir -p "$deb_root"
require "dpkg-deb -x of the three packages" sh -c \
    'root=$1; shift; for deb; do dpkg-deb -x "$deb" "$root" || exit 1; done' sh "$deb_root" \
    "${debs[@]}"
installed_files "$deb_root" >"$work/deb-files"
sed 's|^|usr/|' "$work/expected-files" >"$work/expected-deb-files"
check "the three packages together hold exactly the installed files, under usr/" \
    same_lines "$work/expected-deb-files" "$work/deb-files"
printf '%s\n' "usr/$libdir/libZEFServer.so.$major" "usr/$libdir/libZEFServer.so.$version" \
    "usr/share/doc/$runtime_pkg/changelog.gz" "usr/share/doc/$runtime_pkg/copyright" \
    "usr/share/lintian/overrides/$runtime_pkg" | sort >"$work/expected-runtime-files"
mkdir -p "$work/runtime-only"
dpkg-deb -x "$runtime_deb" "$work/runtime-only"
installed_files "$work/runtime-only" >"$work/runtime-files"
check "runtime package holds only the library, its SONAME link and its docs" \
    same_lines "$work/expected-runtime-files" "$work/runtime-files"
check "zefhost(1) and orva-sim(1) format without a warning and have a NAME section" \
    sh -c 'for page in zefhost orva-sim; do
            file=$1/usr/share/man/man1/$page.1.gz
            test -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)" &&
                man -l "$file" 2>/dev/null | grep -q "^NAME" || exit 1
        done' sh "$deb_root"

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
    [ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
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
    check "$name: the example's test on the module test kit (ZEFServer::Host) passes there" \
        ctest --test-dir "$dir" --output-on-failure --no-tests=error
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
require "simulated appliance for the host (installed orva-sim)" $ZEF_RUN "$prefix/bin/orva-sim" init "$appliance"
# The target's own dynamic loader lists what a module resolves to; the host's
# ldd reads no other processor's files.
export ZEF_LOADER
ZEF_LOADER=$(readelf -lW "$prefix/bin/zefhost" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')
require "zefhost names its dynamic loader ($ZEF_LOADER)" test -x "$ZEF_LOADER"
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
        sh -c 'LD_LIBRARY_PATH="$2" $ZEF_RUN "$ZEF_LOADER" --list "$1" | grep -Fq "libZEFServer.so.$3 => $2/libZEFServer.so.$3"' \
        sh "$module" "$root/$libdir" "$major"
    check "$name: answers through the installed host beside the installed libZEFServer" \
        sh -c 'LD_LIBRARY_PATH="$3" LD_DEBUG=files LD_DEBUG_OUTPUT="$6/ld-debug" \
            $ZEF_RUN "$1" --root "$2" --module "$4" --module "$5" \
            ORVA.ZEF.Server 1 get -- \
            ORVA.ZEF.Example 1 list sort_by="\"size\"" sort_direction="\"desc\"" limit=2 \
                additional="[\"size_detail\"]" -- \
            ORVA.ZEF.Example 1 list offset=-1 >"$6/replies"
            test $? -eq 1 && diff -u "$6/expected-replies" "$6/replies"' \
        sh "$root/bin/zefhost" "$appliance" "$root/$libdir" "$installed_lib" "$module" "$work"
    check "$name: the host process loaded the installed libZEFServer and no other" \
        sh -c 'test "$(grep -ho "file=[^ ]*libZEFServer[^ ]*" "$1"/ld-debug.* | sort -u)" = \
            "file=$2"' sh "$work" "$installed_lib"
    rm -f "$work"/ld-debug.*
done

finish
