# Shared by run.sh, test.sh and bench.sh: installs the distribution packages
# the build needs when they are missing, and fails loudly when it cannot.

die() {
    echo "error: $*" >&2
    exit 1
}

# ensure_packages PKG... : installs whichever of the packages is missing.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Installing missing packages: ${missing[*]}" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 ||
            die "packages missing (${missing[*]}) and not root, and sudo is not available; install them first"
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
        die "apt-get update failed; cannot install ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
        die "apt-get install failed for: ${missing[*]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config binutils libjsoncpp-dev libboost-dev)
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev abigail-tools curl dpkg-dev clang-format-14)
# The control page's test drives a real browser.
TEST_PACKAGES+=(chromium chromium-driver python3-selenium)
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# The served path's benchmark and its peers.
HTTP_BENCH_PACKAGES=(libcpp-httplib-dev wrk nginx-light curl python3)

jobs() {
    nproc 2>/dev/null || echo 2
}
