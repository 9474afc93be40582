#!/usr/bin/env bash
# Builds the module, our host and the simulated appliance, then answers web
# API requests on the default simulated appliance.
#   ./run.sh                                   ORVA.ZEF.Server 1 get
#   ./run.sh ORVA.ZEF.Server 1 set enable=true -- ORVA.ZEF.Server 1 get
# The appliance lives in $ORVA_SIM_ROOT (default ~/.local/state/orva-sim).
# Exit status: the host's (0, 1 for an error reply, 2 for a usage or load
# problem), or 2 when the build failed.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
BUILD=${BUILD_DIR:-build-run}
configure run -B "$BUILD"
build "$BUILD" --target zefhost orva-sim ZEFServer -- -j"$(jobs)"

"$BUILD/platform/orva-sim" init >/dev/null || die_setup "cannot create the simulated appliance"
exec "$BUILD/host/zefhost" "$@"
