#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the Windows DLL's
# suite under Wine, the native suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short run of
# every fuzz target on top of its seed corpus (FUZZ_SECONDS, 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

for preset in native windows native-asan native-tsan; do
  echo "== $preset"
  scripts/build.sh "$preset"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz smoke run"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
