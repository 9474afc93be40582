#!/usr/bin/env bash
# Builds the module, our host and the simulated appliance, then answers web
# API requests on the default simulated appliance.
#   ./run.sh                                   ORVA.ZEF.Server 1 get
#   ./run.sh ORVA.ZEF.Server 1 set enable=true -- ORVA.ZEF.Server 1 get
# The appliance lives in $ORVA_SIM_ROOT (default ~/.local/state/orva-sim).
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
BUILD=${BUILD_DIR:-build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEF_BUILD_TESTS=OFF -DZEF_BUILD_BENCH=OFF >/dev/null || die "configure failed"
cmake --build "$BUILD" --target zefhost orva-sim ZEFServer -- -j"$(jobs)" >/dev/null ||
    die "build failed (run: cmake --build $BUILD)"

"$BUILD/platform/orva-sim" init >/dev/null || die "cannot create the simulated appliance"
exec "$BUILD/host/zefhost" "$@"
