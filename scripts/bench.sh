#!/usr/bin/env bash
# Builds the module in Release together with the benchmark and runs it
# against the rival PNM libraries. Arguments go to the benchmark, e.g.
#   scripts/bench.sh --rounds 11 --only P6
# PNM_BENCH_DIR picks the folder for the generated files.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libnetpbm-dev libstb-dev libvips-dev  # the rivals
  libopencv-imgcodecs-dev               # optional rival: its codecs only, not all of OpenCV
)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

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
