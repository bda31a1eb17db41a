#!/usr/bin/env bash
# Configures and builds one preset (native, windows, ...): build.sh PRESET [TARGET...]
#
# In a git checkout the build date is the last commit's (SOURCE_DATE_EPOCH,
# unless it is set already), so that two builds of one commit are the same
# bytes. TARGETs limit the build to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: build.sh PRESET [TARGET...]"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  "") echo "$usage" >&2; exit 2 ;;
esac
preset=$1
shift
# An unknown preset (or option) gets the usage and the presets there are,
# not CMake's error.
presets=$(cmake --list-presets=configure 2>/dev/null | sed -n 's/^ *"\([^"]*\)".*/\1/p')
if ! grep -qxF -- "$preset" <<<"$presets"; then
  echo "build.sh: unknown preset: $preset" >&2
  echo "$usage" >&2
  echo "presets:" $presets >&2
  exit 2
fi
# The presets built with the mingw-w64 toolchain: without the cross compiler
# its configure fails among CMake's own errors, so say it here in one line.
case $preset in
  windows | release | bench-windows)
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || {
      echo "build.sh: the cross compiler is not installed (x86_64-w64-mingw32-g++-posix is not on the PATH):" \
        "install the Debian package mingw-w64 (scripts/install-deps.sh does)" >&2
      exit 127
    } ;;
esac
source scripts/source-date.sh
cmake --preset "$preset" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$preset" "${targets[@]}"
