#!/usr/bin/env bash
# Builds the module in Release together with the benchmark and runs it
# against the rival PNM libraries. Arguments go to the benchmark, e.g.
#   scripts/bench.sh --rounds 11 --only P6
# PNM_BENCH_DIR picks the folder for the generated files.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh pkg-config \
  libnetpbm-dev libstb-dev libvips-dev \
  libopencv-imgcodecs-dev  # the rivals; OpenCV is optional, and only its codecs are needed

scripts/build.sh bench

# Memory-backed files where the machine offers them, so that the writers
# are measured rather than the disk's write-back.
dir=${PNM_BENCH_DIR:-}
if [ -z "$dir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    dir=$(mktemp -d /dev/shm/pnm-bench.XXXXXX)
  else
    dir=$(mktemp -d "$PWD/build/bench/files.XXXXXX")
  fi
  trap 'rm -rf "$dir"' EXIT
fi
build/bench/bin/pnm_bench --dir "$dir" "$@"
