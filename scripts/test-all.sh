#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the Windows DLL's
# suite under Wine, the native suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, under ThreadSanitizer and with the row
# kernels' portable path alone (as processors without x86 vectors build
# it, so that path is compiled and tested too), a short run of every
# fuzz target on top of its seed corpus (FUZZ_SECONDS, 60 by default), the
# release made twice from the committed tree to see that it is the same
# bytes, and the layout of the C++ files.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h | --help)
    echo "usage: test-all.sh  (no arguments; FUZZ_SECONDS=N sets the fuzz run, TEST_JOBS=N the tests run at once)"
    exit 0
    ;;
  ?*) echo "usage: test-all.sh  (no arguments)" >&2; exit 2 ;;
esac
scripts/install-deps.sh --clang
jobs=${TEST_JOBS:-$(nproc)}

for preset in native windows native-asan native-tsan native-portable; do
  echo "== $preset"
  scripts/build.sh "$preset"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz smoke run"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

echo "== reproducible release"
scripts/check-reproducible.sh

echo "== format"
scripts/check-format.sh
