#!/usr/bin/env bash
# Builds the module in Release together with the benchmark and runs it:
# natively against the rival PNM libraries, then the Windows DLL under Wine
# against stb_image. Other arguments go to the benchmark, e.g.
#   scripts/bench.sh --rounds 11 --only P6
# PNM_BENCH_DIR picks the folder for the generated files.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/bench.sh [--native-only | --wine-only] [BENCHMARK OPTIONS]
  --native-only  only the native table (the module against netpbm, stb_image, libvips, OpenCV)
  --wine-only    only the Windows table (the DLL under Wine against stb_image)
  --help         this text
Benchmark options, passed to both runs:
  --rounds N     timed runs of every contender per case (default 7)
  --only TEXT    only the cases whose label contains TEXT ("P6", "batch", "encode", "fill")
  --keep-files   leave the generated files in the folder
PNM_BENCH_DIR=FOLDER picks the folder for the generated files (one Wine can reach).
TEXT
}

native=1
wine=1
args=()
for argument in "$@"; do
  case "$argument" in
    --native-only) wine=0 ;;
    --wine-only) native=0 ;;
    --help | -h) usage; exit 0 ;;
    *) args+=("$argument") ;;
  esac
done
if [ $native -eq 0 ] && [ $wine -eq 0 ]; then
  usage >&2
  exit 2
fi

# The rivals (OpenCV is optional, and only its codecs are needed); the
# Windows build compiles stb_image from the same package's header.
scripts/install-deps.sh pkg-config \
  libnetpbm-dev libstb-dev libvips-dev \
  libopencv-imgcodecs-dev

[ $native -eq 0 ] || scripts/build.sh bench
[ $wine -eq 0 ] || scripts/build.sh bench-windows

# Memory-backed files where the machine offers them, so that the writers
# are measured rather than the disk's write-back.
dir=${PNM_BENCH_DIR:-}
if [ -z "$dir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    dir=$(mktemp -d /dev/shm/pnm-bench.XXXXXX)
  else
    mkdir -p build
    dir=$(mktemp -d "$PWD/build/bench-files.XXXXXX")
  fi
  trap 'rm -rf "$dir"' EXIT
fi
dir=$(realpath "$dir")

if [ $native -eq 1 ]; then
  echo "== native: build/bench/bin/QEL_PNM.so"
  build/bench/bin/pnm_bench --dir "$dir" "${args[@]}"
fi
if [ $wine -eq 1 ]; then
  [ $native -eq 0 ] || echo
  echo "== Windows under Wine: build/bench-windows/bin/QEL_PNM.dll"
  # Wine sees the machine's root folder as drive Z:; its prefix stays in
  # the build folder.
  PNM_WINE_BUILD_DIR="$PWD/build/bench-windows" cmake/wine-run.sh build/bench-windows/bin/pnm_bench.exe \
    --dir "Z:${dir//\//\\}" "${args[@]}"
fi
