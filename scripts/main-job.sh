#!/usr/bin/env bash
# The main job: builds both modules and the host, then drives each module the
# way the image application does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh native
scripts/build.sh windows

native=build/native/bin
windows=build/windows/bin
wine_run() { PNM_WINE_BUILD_DIR="$PWD/build/windows" cmake/wine-run.sh "$@"; }

echo "== Native module: $native/QEL_PNM.so"
"$native/PlugInHost" "$native/QEL_PNM.so" info
echo
echo "== Windows module under Wine: $windows/QEL_PNM.dll"
wine_run "$windows/PlugInHost.exe" QEL_PNM.dll info
