#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, then the Windows
# DLL's suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh native
ctest --preset native -j "$jobs"

scripts/build.sh windows
ctest --preset windows -j "$jobs"
