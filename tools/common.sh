# Shared by run.sh, test.sh, bench.sh and tools/: installs the distribution
# packages the build needs when they are missing, configures and builds from
# the presets in CMakePresets.json, and fails loudly when it cannot.

# Exit statuses of the scripts: 1 for a failed step (a test, a check), 2 for
# a problem before one could run (usage, packages, configure, build).
EXIT_FAILED=1
EXIT_SETUP=2

die() {
    echo "error: $*" >&2
    exit $EXIT_FAILED
}

die_setup() {
    echo "error: $*" >&2
    exit $EXIT_SETUP
}

# Another apt-get or dpkg (unattended upgrades on a fresh machine) may hold
# the package manager's locks; apt_get waits for them this long.
APT_LOCK_WAIT_SECONDS=600
APT_LOCK_RETRY_SECONDS=10

# apt_get ARGS...: apt-get as root (or through sudo), retried while another
# process holds a package manager lock, for up to APT_LOCK_WAIT_SECONDS.
apt_get() {
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 ||
            die_setup "packages missing and not root, and sudo is not available; install them first"
        sudo=(sudo)
    fi
    local log waited=0 status
    log=$(mktemp "${TMPDIR:-/tmp}/zef-apt-XXXXXX")
    while :; do
        # The output shows as it comes; the status travels through a file,
        # whatever the caller's pipefail setting.
        {
            local rc=0
            "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get \
                -o DPkg::Lock::Timeout="$APT_LOCK_WAIT_SECONDS" "$@" 2>&1 || rc=$?
            echo $rc >"$log.status"
        } | tee "$log" >&2
        status=$(cat "$log.status")
        if [ $status -eq 0 ] || ! grep -Eq "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock" "$log"; then
            rm -f "$log" "$log.status"
            return $status
        fi
        if [ $waited -ge $APT_LOCK_WAIT_SECONDS ]; then
            rm -f "$log" "$log.status"
            echo "error: the package manager stayed locked for ${APT_LOCK_WAIT_SECONDS}s" >&2
            return $status
        fi
        echo "waiting for another package manager run to finish (${waited}s of ${APT_LOCK_WAIT_SECONDS}s)" >&2
        sleep $APT_LOCK_RETRY_SECONDS
        waited=$((waited + APT_LOCK_RETRY_SECONDS))
    done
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
    apt_get update -q || die_setup "apt-get update failed; cannot install ${missing[*]}"
    apt_get install -y -q --no-install-recommends "${missing[@]}" ||
        die_setup "apt-get install failed for: ${missing[*]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config binutils libjsoncpp-dev libboost-dev help2man gzip)
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev abigail-tools curl dpkg-dev clang-format-14
    bash-completion)
# The control page's test drives a real browser.
TEST_PACKAGES+=(chromium chromium-driver python3-selenium)
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# Building the Debian packages and checking them as a packager would.
# Doxygen builds the API reference (warnings as errors) for libzefserver-doc.
PACKAGE_PACKAGES=(dpkg-dev file lintian man-db doxygen)
# The served path's benchmark and its peers.
HTTP_BENCH_PACKAGES=(libcpp-httplib-dev wrk nginx-light curl python3 iproute2 procps linux-perf)

# Parallel build and test jobs: $ZEF_JOBS, else one per core.
jobs() {
    if [ -n "${ZEF_JOBS:-}" ]; then
        echo "$ZEF_JOBS"
    else
        nproc 2>/dev/null || echo 2
    fi
}

# configure PRESET [CMAKE-ARGS...]: configures the preset's build folder (or
# the one a -B in the arguments names), quietly; on failure shows CMake's
# messages and exits 2.
configure() {
    local preset=$1
    shift
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/zef-configure-XXXXXX")
    if ! cmake --preset "$preset" "$@" >"$log" 2>&1; then
        echo "error: configuring the $preset build failed:" >&2
        tail -n 30 "$log" >&2
        rm -f "$log"
        exit $EXIT_SETUP
    fi
    rm -f "$log"
}

# build DIR [CMAKE-BUILD-ARGS...]: builds, saying how far it is (one line
# that updates itself on a terminal, one line per fifth of the way
# otherwise), with the whole output in DIR/build.log. A failure shows the
# compiler's last lines and exits 2.
build() {
    local dir=$1
    shift
    build_logged "$dir" "$dir" "$@"
}

# build_preset PRESET DIR [CMAKE-BUILD-ARGS...]: the same for a build preset,
# which names the targets; DIR is the folder its configure preset makes.
build_preset() {
    local preset=$1 dir=$2
    shift 2
    build_logged "$dir" --preset "$preset" "$@"
}

# build_logged DIR CMAKE-BUILD-ARGS...: cmake --build with those arguments,
# its output kept in DIR/build.log.
build_logged() {
    local dir=$1
    shift
    local log=$dir/build.log
    mkdir -p "$dir"
    : >"$log"
    echo "$dir: building (whole output in $log)" >&2
    if cmake --build "$@" 2>&1 | build_progress "$dir" "$log"; then
        return 0
    fi
    echo "error: build in $dir failed; its last lines (all of them: $log):" >&2
    grep -Ev '^\[[0-9]+/[0-9]+\] ' "$log" | tail -n 40 >&2
    exit $EXIT_SETUP
}

# Reads the build's output: keeps it in the log and reports Ninja's [n/N].
build_progress() {
    local dir=$1 log=$2 line done total shown=-1 fifth
    local tty=0
    [ -t 2 ] && tty=1
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
        done=${BASH_REMATCH[1]}
        total=${BASH_REMATCH[2]}
        if [ $tty -eq 1 ]; then
            printf '\r%s: building, step %d of %d' "$dir" "$done" "$total" >&2
        else
            fifth=$((done * 5 / total))
            if [ "$fifth" -ne "$shown" ]; then
                echo "$dir: building, step $done of $total" >&2
                shown=$fifth
            fi
        fi
    done
    [ $tty -eq 1 ] && [ -n "${total:-}" ] && printf '\n' >&2
    return 0
}
