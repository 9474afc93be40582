#!/usr/bin/env bash
# Checks what a build folder installs and packages, from outside, as the
# developer of another web API module would use it:
#   tools/check_install.sh BUILD-DIR     (configured with the release preset)
# 1. `cmake --install` into a staging folder (DESTDIR): the exact file set,
#    the SONAMEs and their links, no rpath and no path of the build in any
#    file, the pkg-config files, the reference, the man pages;
# 2. `cmake --build BUILD --target package`: the six packages, lintian
#    --pedantic on each, their fields, dependencies, triggers and contents,
#    unpacked with dpkg-deb -x into another folder; the tools package's
#    dependencies alone run zefhost; a second build of the same sources in
#    another folder gives byte-identical packages;
# 3. the example, as the development package installs it, built from a copy
#    against each tree with nothing but find_package, and with pkg-config,
#    and its test on the module test kit (ZEFServer::Host) run there;
# 4. a plain module built with zef_add_module, and with pkg-config's module
#    flags, loaded by kit programs linked with ZEFServer::Host and with
#    pkg-config; the same module built without them refused where the
#    utility library is global;
# 5. each built example loaded by the installed host beside the installed
#    library and called, and checked by the installed zefhost --check.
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
# The target's compiler, nm and pkg-config, for the modules built by hand
# below (the same as this machine's in a native build).
export ZEF_CXX ZEF_NM ZEF_PKG_CONFIG
# A toolchain file's compiler is not cached; CMake records it beside.
ZEF_CXX=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
ZEF_NM=$(cache_value CMAKE_NM "$build/CMakeCache.txt")
ZEF_PKG_CONFIG=$(cache_value PKG_CONFIG_EXECUTABLE "$build/CMakeCache.txt")
: "${ZEF_CXX:=g++}" "${ZEF_NM:=nm}" "${ZEF_PKG_CONFIG:=pkg-config}"
arch=$(cache_value ZEF_DEBIAN_ARCH "$build/CMakeCache.txt")
includedir=$(cache_value CMAKE_INSTALL_INCLUDEDIR "$build/CMakeCache.txt")
configured_prefix=$(cache_value CMAKE_INSTALL_PREFIX "$build/CMakeCache.txt")

# pc_dir ROOT: a copy of ROOT's .pc files with their prefix set to ROOT, for
# a tree that is not installed where it was configured for.
pc_dir() {
    local root=$1 dir
    dir=$work/pc-$(echo "$root" | md5sum | cut -c1-8)
    if [ ! -d "$dir" ]; then
        mkdir -p "$dir"
        for pc in "$root/$libdir"/pkgconfig/*.pc; do
            sed "s|^prefix=.*|prefix=$root|" "$pc" >"$dir/$(basename "$pc")"
        done
    fi
    echo "$dir"
}

# ---- 1. the installed tree -------------------------------------------------
# Staged as a package build stages it: the configured prefix below DESTDIR.
destdir=$work/destdir
prefix=$destdir$configured_prefix
echo "== DESTDIR=$destdir cmake --install $build"
require "cmake --install into a staging folder" env DESTDIR="$destdir" cmake --install "$build"

# The version is read back from what was installed; everything else must
# agree with it.
version=$(sed -n 's/^Version: *//p' "$prefix/$libdir/pkgconfig/zefserver.pc" 2>/dev/null || true)
major=${version%%.*}
require "zefserver.pc names a version ($version)" test -n "$version"

# The reference's pages are compared on their own, with the build's.
reference=share/doc/libzefserver-doc/html
installed_files() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -v "^\(usr/\)\?$reference/" |
        sed -E 's/(ZEFServer(Host)?Targets)-[a-z]*\.cmake$/\1-CONFIG.cmake/' | sort)
}
kit_libs="libORVAHost liborvasim liborvasim_engine liborvasim_core liborvasim_service"
{
    cat <<EOF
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
$libdir/cmake/ZEFServer/ZEFServerModule.cmake
$libdir/cmake/ZEFServer/ZEFServerTargets-CONFIG.cmake
$libdir/cmake/ZEFServer/ZEFServerTargets.cmake
$libdir/libZEFServer.so
$libdir/libZEFServer.so.$major
$libdir/libZEFServer.so.$version
$libdir/pkgconfig/zefserver-host.pc
$libdir/pkgconfig/zefserver.pc
share/bash-completion/completions/orva-sim
share/bash-completion/completions/zefhost
share/doc-base/libzefserver-doc
share/doc/libzefserver-dev/examples/CMakeLists.txt
share/doc/libzefserver-dev/examples/README.md
share/doc/libzefserver-dev/examples/share_list.cpp
share/doc/libzefserver-dev/examples/share_list_test.cpp
share/lintian/overrides/libzefserver$major
share/lintian/overrides/libzefserver-kit$major
share/man/man1/orva-sim.1.gz
share/man/man1/zefhost.1.gz
share/man/man7/zefserver-errors.7.gz
share/zefserver/module.map
EOF
    for lib in $kit_libs; do
        printf '%s\n' "$libdir/$lib.so" "$libdir/$lib.so.$major" "$libdir/$lib.so.$version"
    done
    for package in "libzefserver$major" libzefserver-dev "libzefserver-kit$major" \
        libzefserver-kit-dev zefserver-tools libzefserver-doc; do
        printf '%s\n' "share/doc/$package/changelog.gz" "share/doc/$package/copyright"
    done
} | sort >"$work/expected-files"
installed_files "$prefix" >"$work/prefix-files"
check "installed files are the libraries, their links, headers, CMake package, .pc files, tools, example and docs, nothing else" \
    same_lines "$work/expected-files" "$work/prefix-files"
(cd "$build/api-reference/html" && find . -type f | sort) >"$work/expected-reference"
(cd "$prefix/$reference" 2>/dev/null && find . -type f | sort) >"$work/prefix-reference" || true
check "the API reference is installed whole, index.html among its $(wc -l <"$work/expected-reference") files" \
    sh -c 'grep -qx "./index.html" "$1" && diff -u "$1" "$2"' sh "$work/expected-reference" \
    "$work/prefix-reference"

lib=$prefix/$libdir
for name in libZEFServer $kit_libs; do
    check "$name.so.$major -> $name.so.$version, namelink $name.so -> $name.so.$major" \
        test "$(readlink "$lib/$name.so.$major")" = "$name.so.$version" -a \
        "$(readlink "$lib/$name.so")" = "$name.so.$major"
    soname=$(readelf -d "$lib/$name.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    check "SONAME of $name is $name.so.$major" test "$soname" = "$name.so.$major"
done
check "no installed program or library carries an rpath" \
    sh -c 'for f in "$1"/bin/* "$2"/*.so.*.*; do
            if readelf -d "$f" | grep -E "\((RPATH|RUNPATH)\)"; then echo "$f"; exit 1; fi
        done' sh "$prefix" "$lib"
check "no installed file names the build folder or the source folder" \
    sh -c '! grep -rlF -e "$2" -e "$3" "$1"' sh "$destdir" "$build" "$source_dir"
check "libORVAHost brings the simulated appliance: it needs all four stand-ins" \
    sh -c 'for lib in liborvasim liborvasim_engine liborvasim_core liborvasim_service; do
            readelf -d "$1" | grep -Fq "[$lib.so.$2]" || { echo "no $lib"; exit 1; }
        done' sh "$lib/libORVAHost.so.$version" "$major"
# The installed tree's programs find the kit's libraries as installed ones
# do in /usr: by the library folder, here given to the loader.
export LD_LIBRARY_PATH="$lib"

check "zefserver.pc: prefix $configured_prefix, no rpath, the module flags as variables" \
    env PKG_CONFIG_PATH="$lib/pkgconfig" sh -c '
        test "$(pkg-config --variable=prefix zefserver)" = "$1" &&
        ! pkg-config --libs zefserver | grep -q -e rpath -e pkgconfig &&
        pkg-config --variable=module_cflags zefserver | grep -q -- "-fvisibility=hidden" &&
        pkg-config --variable=module_ldflags zefserver |
            grep -F -- "-Wl,--version-script=$1/share/zefserver/module.map" | grep -q -- "-Bsymbolic" &&
        test "$(pkg-config --variable=server_module zefserver)" = "$1/$2/libZEFServer.so.$3"' \
    sh "$configured_prefix" "$libdir" "$major"
check "zefserver-host.pc: the host library and the appliance's control library only (no libZEFServer, no rpath, no linker mode changed)" \
    env PKG_CONFIG_PATH="$lib/pkgconfig" sh -c '
        libs=$(pkg-config --libs zefserver-host) && echo "$libs" &&
        ! echo "$libs" | grep -q -e rpath -e ZEFServer -e pkgconfig -e as-needed &&
        echo "$libs" | grep -q -- "-lORVAHost -lorvasim"'
pcdir=$(pc_dir "$prefix")
check "pkg-config, prefix set to the staged tree, resolves its paths there" \
    env PKG_CONFIG_PATH="$pcdir" sh -c '
        test "$(pkg-config --modversion zefserver)" = "$1" &&
        test "$(pkg-config --modversion zefserver-host)" = "$1" &&
        test -f "$(pkg-config --variable=includedir zefserver)/util/json_sort.h" &&
        test -f "$(pkg-config --variable=includedir zefserver-host)/platform/orvasim.h" &&
        test -f "$(pkg-config --variable=libdir zefserver-host)/libORVAHost.so" &&
        test -f "$(pkg-config --variable=server_module zefserver)" &&
        pkg-config --cflags zefserver | grep -q -- "-I/usr/include/jsoncpp"' sh "$version"
check "version header says $version" \
    grep -Fqx "#define ZEFSERVER_VERSION_STRING \"$version\"" \
    "$prefix/$includedir/ZEFServer/zefserver_version.h"
check "orva-sim --version prints 'orva-sim $version' from the installed tree" \
    test "$($ZEF_RUN "$prefix/bin/orva-sim" --version)" = "orva-sim $version"
check "zefhost --version prints 'zefhost $version' from the installed tree" \
    test "$($ZEF_RUN "$prefix/bin/zefhost" --version)" = "zefhost $version"
check "the installed zefhost answers get with the installed libZEFServer, given no --module" \
    sh -c '$ZEF_RUN "$1/bin/orva-sim" init "$2/default-appliance" >/dev/null &&
        LD_DEBUG=files LD_DEBUG_OUTPUT="$2/ld-default" \
            $ZEF_RUN "$1/bin/zefhost" --root "$2/default-appliance" ORVA.ZEF.Server 1 get >"$2/reply" &&
        grep -Fqx "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}" "$2/reply" &&
        test "$(grep -ho "file=[^ ]*libZEFServer[^ ]*" "$2"/ld-default.* | sort -u)" = \
            "file=$1/$3/libZEFServer.so.$4"' sh "$prefix" "$work" "$libdir" "$major"
rm -f "$work"/ld-default.*
check "the installed zefhost lists the bound methods with their module" \
    sh -c 'test "$($ZEF_RUN "$1/bin/zefhost" --list-methods)" = "$(printf "ORVA.ZEF.Server\t1\tget\t%s\nORVA.ZEF.Server\t1\tset\t%s" "$1/$2/libZEFServer.so.$3" "$1/$2/libZEFServer.so.$3")"' \
    sh "$prefix" "$libdir" "$major"
check "zefhost ORVA.ZEF.Server 1 set: the 114 envelope on stdout, its sentence on stderr" \
    sh -c '$ZEF_RUN "$1/bin/zefhost" --root "$2/default-appliance" ORVA.ZEF.Server 1 set >"$2/out" 2>"$2/err"
        test $? -eq 1 && test "$(cat "$2/out")" = "{\"success\":false,\"error\":{\"code\":114}}" &&
        grep -Fx "zefhost: error 114: A required parameter is missing." "$2/err"' sh "$prefix" "$work"
check "zefhost names the command that creates a missing appliance" \
    sh -c '$ZEF_RUN "$1/bin/zefhost" --root "$2/none" 2>&1 >/dev/null |
        grep -Fx "zefhost: no simulated appliance at $2/none; create one with: orva-sim init $2/none"' \
    sh "$prefix" "$work"
check "man zefhost and man orva-sim: no formatting warning; NAME, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO" \
    sh -c 'for page in zefhost orva-sim; do
            file=$1/share/man/man1/$page.1.gz
            test -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)" || exit 1
            text=$(man -l "$file" 2>/dev/null)
            for section in NAME "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
                echo "$text" | grep -qx "$section" || { echo "$page: no $section"; exit 1; }
            done
        done
        man -l "$1/share/man/man1/zefhost.1.gz" 2>/dev/null | grep -q "/methods" &&
        man -l "$1/share/man/man1/zefhost.1.gz" 2>/dev/null | grep -q "control page"' sh "$prefix"
# The completion runs zefhost itself: a cross build's through its emulator,
# by launchers beside each other as the programs are installed.
run_bin=$prefix/bin
if [ -n "$ZEF_RUN" ]; then
    run_bin=$work/emulated
    mkdir -p "$run_bin"
    for program in zefhost orva-sim; do
        printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$ZEF_RUN" "$prefix/bin/$program" >"$run_bin/$program"
        chmod +x "$run_bin/$program"
    done
fi
check "the installed completions pass their test (quoted paths whole, method names)" \
    "$source_dir/tests/completion_test.sh" "$run_bin/zefhost" "$lib/libZEFServer.so.$major" \
    "$prefix/share/bash-completion/completions"

# ---- 2. the Debian packages ------------------------------------------------
echo "== cmake --build $build --target package"
rm -f "$build"/*.deb
require "cmake --build --target package" cmake --build "$build" --target package
packages=$work/packages
mkdir -p "$packages"
mv "$build"/*.deb "$packages/"
runtime_pkg=libzefserver$major
kit_pkg=libzefserver-kit$major
deb_of() {
    ls "$packages/$1_${version}"_*.deb 2>/dev/null || true
}
runtime_deb=$(deb_of "$runtime_pkg")
dev_deb=$(deb_of libzefserver-dev)
kit_deb=$(deb_of "$kit_pkg")
kitdev_deb=$(deb_of libzefserver-kit-dev)
tools_deb=$(deb_of zefserver-tools)
doc_deb=$(deb_of libzefserver-doc)
require "runtime package $runtime_pkg $version made" test -f "$runtime_deb"
require "development package libzefserver-dev $version made" test -f "$dev_deb"
require "test kit library package $kit_pkg $version made" test -f "$kit_deb"
require "test kit development package libzefserver-kit-dev $version made" test -f "$kitdev_deb"
require "tools package zefserver-tools $version made" test -f "$tools_deb"
require "reference package libzefserver-doc $version made" test -f "$doc_deb"
debs=("$runtime_deb" "$dev_deb" "$kit_deb" "$kitdev_deb" "$tools_deb" "$doc_deb")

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
# has_dep DEB PACKAGE-PATTERN: one of the Depends names it (an ERE); kept
# in a file for the checks' own shells.
cat >"$work/has_dep.sh" <<'EOF'
has_dep() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -Eq "^$2( |$)"
}
EOF
check "runtime package depends on the distribution's JsonCpp runtime, on no development package" \
    sh -c '. "$2"; has_dep "$1" "libjsoncpp[0-9]+" && ! dpkg-deb -f "$1" Depends | grep -q -- "-dev"' \
    sh "$runtime_deb" "$work/has_dep.sh"
for deb in "$runtime_deb" "$kit_deb"; do
    name=$(field "$deb" Package)
    check "$name is Multi-Arch: same" test "$(field "$deb" Multi-Arch)" = same
    control=$work/control-$name
    dpkg-deb -e "$deb" "$control"
    check "$name runs ldconfig by trigger and has no maintainer scripts" \
        sh -c 'test "$(cat "$1/triggers")" = "activate-noawait ldconfig" &&
            ! ls "$1" | grep -Eq "^(pre|post)(inst|rm)$"' sh "$control"
done
check "$runtime_pkg's shlibs: libZEFServer $major $runtime_pkg (>= $version)" \
    grep -Fqx "libZEFServer $major $runtime_pkg (>= $version)" "$work/control-$runtime_pkg/shlibs"
check "$kit_pkg's shlibs: each kit library, this very version" \
    sh -c 'for lib in $2; do
            grep -Fqx "$lib $3 $4 (= $5)" "$1/shlibs" || { echo "no line for $lib"; exit 1; }
        done' sh "$work/control-$kit_pkg" "$kit_libs" "$major" \
    "$kit_pkg" "$version"
check "libzefserver-dev depends on $runtime_pkg (= $version) and libjsoncpp-dev, not on the tools or the kit" \
    sh -c '. "$2"; deps=$(dpkg-deb -f "$1" Depends) &&
        echo "$deps" | grep -Fq "libzefserver$3 (= $4)" && has_dep "$1" libjsoncpp-dev &&
        ! echo "$deps" | grep -q -e zefserver-tools -e kit' sh "$dev_deb" "$work/has_dep.sh" \
    "$major" "$version"
check "libzefserver-kit-dev depends on $kit_pkg and libzefserver-dev (= $version)" \
    sh -c 'deps=$(dpkg-deb -f "$1" Depends) &&
        echo "$deps" | grep -Fq "$2 (= $3)" && echo "$deps" | grep -Fq "libzefserver-dev (= $3)" &&
        ! echo "$deps" | grep -q zefserver-tools' sh "$kitdev_deb" "$kit_pkg" "$version"
check "libzefserver-kit-dev recommends libgtest-dev, which the example's test needs" \
    sh -c 'dpkg-deb -f "$1" Recommends | tr "," "\n" | grep -Eqx " *libgtest-dev"' sh "$kitdev_deb"
check "each package's changelog.gz is the project's own, pointing at no file it lacks" \
    sh -c 'for deb; do
            name=$(dpkg-deb -f "$deb" Package)
            dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$name/changelog.gz" |
                gzip -dc >"$0/changelog-$name" || exit 1
            grep -Fq "libZEFServer" "$0/changelog-$name" || { echo "$name: no changes"; exit 1; }
            ! grep -F "CHANGELOG.md" "$0/changelog-$name" || exit 1
        done' "$work" "${debs[@]}"
check "zefserver-tools depends on $runtime_pkg and $kit_pkg (= $version), the JsonCpp runtime, no development package" \
    sh -c '. "$2"; deps=$(dpkg-deb -f "$1" Depends) &&
        echo "$deps" | grep -Fq "$3 (= $5)" && echo "$deps" | grep -Fq "$4 (= $5)" &&
        has_dep "$1" "libjsoncpp[0-9]+" && ! echo "$deps" | grep -q -- "-dev"' \
    sh "$tools_deb" "$work/has_dep.sh" "$runtime_pkg" "$kit_pkg" "$version"
check "no package depends on itself" \
    sh -c 'for deb; do
            name=$(dpkg-deb -f "$deb" Package)
            dpkg-deb -f "$deb" Depends | tr "," "\n" | grep -Eq "^ *$name( |$)" && exit 1
        done; exit 0' sh "${debs[@]}"
check "libzefserver-doc is Architecture: all, section doc" \
    test "$(field "$doc_deb" Architecture)/$(field "$doc_deb" Section)" = all/doc
check "the library folder is $arch's multiarch one ($libdir)" \
    test "$libdir" = "lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
for deb in "${debs[@]}"; do
    deb_arch=$arch
    [ "$deb" != "$doc_deb" ] || deb_arch=all
    check "$(basename "$deb"): Architecture: $deb_arch" test "$(field "$deb" Architecture)" = "$deb_arch"
    check "$(basename "$deb"): version, maintainer, section, synopsis and description set" \
        sh -c 'test "$(dpkg-deb -f "$1" Version)" = "$2" &&
            dpkg-deb -f "$1" Maintainer | grep -q "<.*@.*>" &&
            test -n "$(dpkg-deb -f "$1" Section)" &&
            test "$(dpkg-deb -f "$1" Description | wc -l)" -ge 2' sh "$deb" "$version"
done

deb_root=$work/deb
mkdir -p "$deb_root"
require "dpkg-deb -x of the six packages" sh -c \
    'root=$1; shift; for deb; do dpkg-deb -x "$deb" "$root" || exit 1; done' sh "$deb_root" \
    "${debs[@]}"
installed_files "$deb_root" >"$work/deb-files"
sed 's|^|usr/|' "$work/expected-files" >"$work/expected-deb-files"
check "the six packages together hold exactly the installed files, under usr/" \
    same_lines "$work/expected-deb-files" "$work/deb-files"
check "the reference package holds the reference whole" \
    bash -c 'diff -u "$1" <(cd "$2" && find . -type f | sort)' bash "$work/expected-reference" \
    "$deb_root/usr/$reference"
# only_files DEB NAME EXPECTED...: the package holds exactly these files.
only_files() {
    local deb=$1 name=$2
    shift 2
    mkdir -p "$work/only-$name"
    dpkg-deb -x "$deb" "$work/only-$name"
    printf '%s\n' "$@" "usr/share/doc/$name/changelog.gz" "usr/share/doc/$name/copyright" |
        sort >"$work/expected-$name"
    installed_files "$work/only-$name" >"$work/files-$name"
    same_lines "$work/expected-$name" "$work/files-$name"
}
check "runtime package holds only the library, its SONAME link and its docs" \
    only_files "$runtime_deb" "$runtime_pkg" "usr/$libdir/libZEFServer.so.$major" \
    "usr/$libdir/libZEFServer.so.$version" "usr/share/lintian/overrides/$runtime_pkg"
kit_files=()
for name in $kit_libs; do
    kit_files+=("usr/$libdir/$name.so.$major" "usr/$libdir/$name.so.$version")
done
check "$kit_pkg holds only the kit's versioned libraries and its docs" \
    only_files "$kit_deb" "$kit_pkg" "${kit_files[@]}" "usr/share/lintian/overrides/$kit_pkg"
check "zefserver-tools holds only the programs, their man pages and completions" \
    only_files "$tools_deb" zefserver-tools usr/bin/zefhost usr/bin/orva-sim \
    usr/share/man/man1/zefhost.1.gz usr/share/man/man1/orva-sim.1.gz \
    usr/share/man/man7/zefserver-errors.7.gz \
    usr/share/bash-completion/completions/zefhost usr/share/bash-completion/completions/orva-sim

# What `apt install ./zefserver-tools_*.deb` brings: the package and the
# packages of this build it depends on (the distribution's are installed).
tools_root=$work/tools-only
mkdir -p "$tools_root"
for deb in "$tools_deb" "$runtime_deb" "$kit_deb"; do
    dpkg-deb -x "$deb" "$tools_root"
done
check "zefserver-tools with only what it depends on answers get, given no --module" \
    sh -c 'export LD_LIBRARY_PATH="$1/usr/$2"
        $ZEF_RUN "$1/usr/bin/orva-sim" init "$1/appliance" >/dev/null &&
        test "$($ZEF_RUN "$1/usr/bin/zefhost" --root "$1/appliance")" = \
            "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}"' \
    sh "$tools_root" "$libdir"

# Without libzefserver1 (as dpkg --force-depends would leave it), zefhost
# says which package brings the library it loads by default.
no_runtime=$work/no-runtime
mkdir -p "$no_runtime"
for deb in "$tools_deb" "$kit_deb"; do
    dpkg-deb -x "$deb" "$no_runtime"
done
check "zefhost without libzefserver1 exits 2 naming the installed path and the package" \
    sh -c 'LD_LIBRARY_PATH="$1/usr/$2" $ZEF_RUN "$1/usr/bin/zefhost" --root "$1" >/dev/null 2>"$1/err"
        test $? -eq 2 && cat "$1/err" &&
        grep -Fq "cannot load module $1/usr/$2/libZEFServer.so.$3" "$1/err" &&
        grep -Fq "the package libzefserver$3 installs it" "$1/err"' \
    sh "$no_runtime" "$libdir" "$major"

# Two builds of one commit in different folders: the same packages, byte
# for byte. The second is configured as the first was, from the same preset.
second=$work/second-build
release_preset=release
[ "$arch" = "$(dpkg --print-architecture)" ] || release_preset=release-$arch
echo "== second build in $second (preset $release_preset)"
if (unset LD_LIBRARY_PATH
    cmake --preset "$release_preset" -B "$second" >"$work/second.log" 2>&1 &&
        cmake --build "$second" -j"$(jobs)" >>"$work/second.log" 2>&1 &&
        cmake --build "$second" --target package >>"$work/second.log" 2>&1); then
    check "a second build in another folder gives byte-identical packages" \
        sh -c 'cd "$1" && for deb in *.deb; do
                cmp "$deb" "$2/$deb" || { echo "$deb differs"; exit 1; }
            done && test "$(ls "$1"/*.deb | wc -l)" = "$(ls "$2"/*.deb | wc -l)"' \
        sh "$packages" "$second"
    sha256sum "$packages"/*.deb | sed "s|$packages/||; s/^/   /"
else
    fail "a second build in another folder"
    tail -n 20 "$work/second.log" | sed 's/^/    /'
fi
rm -rf "$second"

# ---- 3. the example built against each tree --------------------------------
# A copy of the example as libzefserver-dev installs it, so that nothing of
# this repository is near.
example_src=$work/example-src
cp -r "$deb_root/usr/share/doc/libzefserver-dev/examples" "$example_src"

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
        local pcdir
        pcdir=$(pc_dir "$root")
        check "$name: configure with pkg-config only (.pc files of $root)" \
            env PKG_CONFIG_PATH="$pcdir" cmake "${args[@]}"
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
    check "$name: compiled against the tree's headers, linked against its library" \
        sh -c 'grep -Eo -- "(-isystem |-I)[^ ]+" "$1/build.ninja" | sed -E "s/^(-isystem |-I)//" |
                xargs -r realpath -m | grep -Fqx -- "$2/$3/ZEFServer" &&
            grep -Fq -- "$2/$4/libZEFServer.so" "$1/build.ninja"' sh "$dir" "$root" "$includedir" \
        "$libdir"
    check "$name: the test program links the kit, not libZEFServer" \
        sh -c 'readelf -d "$1/share_list_test" | grep -q "NEEDED.*libORVAHost.so" &&
            ! readelf -d "$1/share_list_test" | grep -q "NEEDED.*libZEFServer"' sh "$dir"
    check "$name: the example's tests include the tree's zefhost --check" \
        sh -c 'ctest --test-dir "$1" -N | grep -q ExampleKeepsTheHostContract' sh "$dir"
    check "$name: the example's test on the module test kit (ZEFServer::Host) passes there" \
        env LD_LIBRARY_PATH="$root/$libdir" ctest --test-dir "$dir" --output-on-failure --no-tests=error
    examples+=("$name:$root:$dir/libZEFExample.so")
}
export CXXFLAGS="-Werror"
build_example prefix-find-package "$prefix" find_package
build_example prefix-pkg-config "$prefix" pkg-config
build_example deb-find-package "$deb_root/usr" find_package
build_example deb-pkg-config "$deb_root/usr" pkg-config
unset CXXFLAGS

# The target's own dynamic loader lists what a module resolves to; the host's
# ldd reads no other processor's files.
export ZEF_LOADER
ZEF_LOADER=$(readelf -lW "$prefix/bin/zefhost" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')
require "zefhost names its dynamic loader ($ZEF_LOADER)" test -x "$ZEF_LOADER"

# ---- 4. a plain module, with and without the module flags -----------------
# The simplest module: its own table and accessor, one call of the utility
# library. Built three ways from the unpacked packages: zef_add_module (the
# three-line CMake file), g++ with pkg-config's module flags, and g++ with
# only --cflags --libs (no version script, no -Bsymbolic).
plain=$work/plain
mkdir -p "$plain"
cat >"$plain/hello.cpp" <<'EOF'
#include <string>

#include "module/api_entry.h"
#include "util/param.h"

static void Hello(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    std::string name;
    if (ORVA_ZEF::GetParam(name, request->GetParam("name", Json::Value())) != 0) {
        response->SetError(ORVA_ZEF::kParamMissing, Json::Value());
        return;
    }
    response->SetSuccess(Json::Value("hello " + name));
}

extern "C" const APIEntry gTable[] = {
    {"ORVA.Hello", 1, "hello", Hello},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
EOF
cat >"$plain/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(hello CXX)
find_package(ZEFServer 1 CONFIG REQUIRED COMPONENTS Host)
zef_add_module(hello hello.cpp EXPORTS hello_extra)
add_executable(kit kit.cpp)
target_link_libraries(kit PRIVATE ZEFServer::Host)
EOF
# The kit program: loads libZEFServer and each module named, prints each
# load problem and the envelope of "ORVA.ZEF.Server 1 get" and of each
# module's "ORVA.Hello 1 hello".
cat >"$plain/kit.cpp" <<'EOF'
#include <iostream>
#include <memory>
#include <vector>

#include "host/host.h"
#include "platform/orvasim.h"

int main(int argc, char** argv) {
    orvasim::SetRoot(argv[1]);
    std::vector<std::unique_ptr<orvahost::Module>> modules;
    orvahost::Registry registry;
    for (int i = 2; i < argc; ++i) {
        std::string error;
        auto module = orvahost::Module::Load(argv[i], &error);
        if (!module || !registry.Bind(*module, &error)) {
            std::cout << "refused: " << error << "\n";
            return 1;
        }
        modules.push_back(std::move(module));
    }
    Json::Value params;
    params["name"] = "kit";
    for (const char* api : {"ORVA.ZEF.Server", "ORVA.Hello"}) {
        orvahost::Request request(params);
        const char* method = api[5] == 'Z' ? "get" : "hello";
        std::cout << orvahost::Envelope(registry.Dispatch(api, 1, method, request).reply) << "\n";
    }
    return 0;
}
EOF
# A further export: declared ZEF_API, as hidden visibility hides the rest.
echo 'extern "C" ZEF_API int hello_extra() { return 1; }' >>"$plain/hello.cpp"
unpacked=$deb_root/usr
server_module=$unpacked/$libdir/libZEFServer.so.$major
$ZEF_RUN "$prefix/bin/orva-sim" init "$plain/appliance" >/dev/null
printf '%s\n' '{"success":true,"data":{"enable":false,"is_multi_client":true}}' \
    '{"success":true,"data":"hello kit"}' >"$plain/expected"
plain_pc=$(pc_dir "$unpacked")
check "hello: the three-line zef_add_module build from the unpacked packages" \
    sh -c 'cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_PREFIX_PATH="$2" ${3:+"-DCMAKE_TOOLCHAIN_FILE=$3"} &&
        cmake --build "$1/build"' sh "$plain" "$unpacked" "$toolchain"
check "hello (zef_add_module): exports GetAPITable, gTable and what EXPORTS names, nothing else" \
    sh -c 'test "$($ZEF_NM -D --defined-only "$1" | awk "{print \$3}" | sort | paste -sd " ")" = \
        "GetAPITable gTable hello_extra"' sh "$plain/build/libhello.so"
check "hello (zef_add_module): -Bsymbolic, immediate binding, only the host's symbols left undefined" \
    sh -c 'readelf -d "$1" | grep -q "SYMBOLIC" && readelf -d "$1" | grep -q "BIND_NOW" &&
        undefined=$(LD_LIBRARY_PATH="$2" LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes LD_BIND_NOW=yes \
            $ZEF_RUN "$ZEF_LOADER" "$1" 2>&1 | grep -F "($1)" |
            sed -n "s/^undefined symbol: \([^ \t]*\).*/\1/p" | c++filt | sort -u) && echo "$undefined" &&
        test -n "$undefined" && ! echo "$undefined" | grep -vq "^ORVA::API\(Request\|Response\)::"' \
    sh "$plain/build/libhello.so" "$unpacked/$libdir"
check "hello (zef_add_module) answers beside libZEFServer in a kit program on ZEFServer::Host" \
    sh -c 'LD_LIBRARY_PATH="$4" $ZEF_RUN "$1/build/kit" "$1/appliance" "$2" "$1/build/libhello.so" >"$1/out" &&
        diff -u "$1/expected" "$1/out"' sh "$plain" "$server_module" "$unpacked" "$unpacked/$libdir"
check "hello: g++ with pkg-config's module flags, and a kit program with pkg-config only" \
    env PKG_CONFIG_PATH="$plain_pc" sh -c 'cd "$1" &&
        pc=$ZEF_PKG_CONFIG &&
        $ZEF_CXX $($pc --variable=module_cflags zefserver) $($pc --cflags zefserver) \
            -o libhello-pc.so hello.cpp $($pc --variable=module_ldflags zefserver) \
            $($pc --libs zefserver) &&
        $ZEF_CXX $($pc --cflags zefserver-host) -o kit-pc kit.cpp -Wl,-rpath-link,"$2" \
            $($pc --libs zefserver-host) &&
        test "$($ZEF_NM -D --defined-only libhello-pc.so | awk "{print \$3}" | sort | paste -sd " ")" = \
            "GetAPITable gTable"' sh "$plain" "$unpacked/$libdir"
check "hello (pkg-config flags) answers beside libZEFServer in the pkg-config kit program" \
    sh -c 'LD_LIBRARY_PATH="$3" $ZEF_RUN "$1/kit-pc" "$1/appliance" "$2" "$1/libhello-pc.so" >"$1/out" &&
        diff -u "$1/expected" "$1/out"' sh "$plain" "$server_module" "$unpacked/$libdir"
# Without the flags: the module's own references to gTable bind to the
# first one in the process. A kit program that puts libZEFServer in its
# global scope, as one linking it would, gets the library's table from it.
check "hello built without the module flags is refused where libZEFServer is global, with the cure named" \
    env PKG_CONFIG_PATH="$plain_pc" sh -c 'cd "$1" &&
        pc=$ZEF_PKG_CONFIG &&
        $ZEF_CXX -shared -fPIC $($pc --cflags zefserver) -o libhello-plain.so hello.cpp \
            $($pc --libs zefserver) &&
        $ZEF_CXX $($pc --cflags zefserver-host) -o kit-global kit.cpp -Wl,-rpath-link,"$3" \
            -Wl,--no-as-needed $($pc --libs zefserver) $($pc --libs zefserver-host) &&
        LD_LIBRARY_PATH="$3" $ZEF_RUN ./kit-global appliance "$2" ./libhello-plain.so >out; test $? -eq 1 &&
        cat out && grep -q "libhello-plain.so handed out the table of libZEFServer.so.1, not its own: build it with zef_add_module" out &&
        ! grep -q "already bound" out' sh "$plain" "$server_module" "$unpacked/$libdir"

# ---- 5. each example loaded beside the installed library -------------------
appliance=$work/appliance
require "simulated appliance for the host (installed orva-sim)" $ZEF_RUN "$prefix/bin/orva-sim" init "$appliance"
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
    check "$name: the installed zefhost --check finds the example keeping the host's contract" \
        sh -c 'LD_LIBRARY_PATH="$2" $ZEF_RUN "$1" --check --module "$3"' \
        sh "$root/bin/zefhost" "$root/$libdir" "$module"
done

finish
