#!/usr/bin/env bash
# Builds the module in Release together with the benchmark and runs it:
# natively against the rival PNM libraries, then the Windows DLL under Wine
# against stb_image, once with the files in memory-backed storage and once
# in the disk file system's page cache. The benchmark's own options go to
# every run, e.g. one case, natively, from memory-backed storage:
#   scripts/bench.sh --native-only --storage memory --memory warm --cache cold --only 'P6 4096x4096'
# PNM_BENCH_DIR picks one folder for the generated files instead.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/bench.sh [--native-only | --wine-only] [--storage KIND] [BENCHMARK OPTIONS]
  --native-only   only the native table (the module against netpbm, stb_image, libvips, OpenCV)
  --wine-only     only the Windows table (the DLL under Wine against stb_image)
  --storage KIND  where the files are read from: memory (memory-backed storage, /dev/shm),
                  disk (a folder under build/, in the disk file system's page cache), or both
                  (default), one run of each benchmark program per kind
  --help          this text
Benchmark options, passed to every run:
  --rounds N      timed runs of every contender per case (default 7)
  --only TEXT     only the cases whose label contains TEXT ("P6 4096x4096" is one case;
                  "P6", "batch", "encode", "fill" are several); given again, those of either
  --memory MODE   fresh, warm or both (default): the memory every contender decodes into
  --cache STATE   cold, warm or both (default): the processor's caches flushed before every
                  timed call, or as the last call left them
  --keep-files    leave the generated files in the folder
PNM_BENCH_DIR=FOLDER reads from that folder only (one Wine can reach), instead of --storage.
TEXT
}

# Every option is checked here, before anything is built.
wrong() {
  echo "bench.sh: $1" >&2
  usage >&2
  exit 2
}
native=1
wine=1
storage=both
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --native-only) wine=0 ;;
    --wine-only) native=0 ;;
    --help | -h) usage; exit 0 ;;
    --storage | --rounds | --only | --memory | --cache)
      [ $# -ge 2 ] || wrong "$1 needs a value"
      case "$1=$2" in
        --storage=memory | --storage=disk | --storage=both) storage=$2 ;;
        --storage=*) wrong "--storage takes memory, disk or both, not '$2'" ;;
        --rounds=*[!0-9]* | --rounds= | --rounds=0) wrong "--rounds takes a positive number, not '$2'" ;;
        --memory=fresh | --memory=warm | --memory=both | --cache=cold | --cache=warm | --cache=both) args+=("$1" "$2") ;;
        --memory=*) wrong "--memory takes fresh, warm or both, not '$2'" ;;
        --cache=*) wrong "--cache takes cold, warm or both, not '$2'" ;;
        *) args+=("$1" "$2") ;;
      esac
      shift
      ;;
    --keep-files) args+=("$1") ;;
    *) wrong "unknown option '$1'" ;;
  esac
  shift
done
if [ $native -eq 0 ] && [ $wine -eq 0 ]; then
  wrong "--native-only and --wine-only exclude each other"
fi

# Only what the chosen tables need: natively the rivals (OpenCV is
# optional, and only its codecs are needed); the Windows build compiles
# stb_image from the same package's header and has no other rival.
deps=(libstb-dev)
[ $native -eq 0 ] || deps+=(pkg-config libnetpbm-dev libvips-dev libopencv-imgcodecs-dev)
scripts/install-deps.sh "${deps[@]}"

[ $native -eq 0 ] || scripts/build.sh bench
[ $wine -eq 0 ] || scripts/build.sh bench-windows

# The folders the files are read from. Memory-backed storage keeps the
# writers from measuring the disk's write-back; the disk file system's
# page cache is where a user's files are, and the kernel copies out of it
# at another speed.
folders=()
labels=()  # memory, disk or chosen, for the names of the kept outputs
made=()
cleanup() { [ ${#made[@]} -eq 0 ] || rm -rf "${made[@]}"; }
trap cleanup EXIT
if [ -n "${PNM_BENCH_DIR:-}" ]; then
  mkdir -p "$PNM_BENCH_DIR"
  folders+=("$(realpath "$PNM_BENCH_DIR")")
  labels+=(chosen)
else
  if [ "$storage" != disk ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
      made+=("$(mktemp -d /dev/shm/pnm-bench.XXXXXX)")
      folders+=("${made[-1]}")
      labels+=(memory)
    else
      echo "bench.sh: no memory-backed storage (/dev/shm) here; skipping that kind" >&2
    fi
  fi
  if [ "$storage" != memory ]; then
    mkdir -p build
    made+=("$(mktemp -d "$PWD/build/bench-files.XXXXXX")")
    folders+=("${made[-1]}")
    labels+=(disk)
  fi
fi

# Each run's output is kept in build/bench-results/, and where both programs
# ran on one storage the DLL's ratios are set against the native module's.
results=build/bench-results
mkdir -p "$results"
for i in "${!folders[@]}"; do
  folder=${folders[$i]}
  kind=$(stat -f -c %T "$folder")
  native_out="$results/native-${labels[$i]}.txt"
  windows_out="$results/windows-${labels[$i]}.txt"
  if [ $native -eq 1 ]; then
    echo "== native: build/bench/bin/QEL_PNM.so, files in $folder ($kind)"
    build/bench/bin/pnm_bench --dir "$folder" "${args[@]}" | tee "$native_out"
    echo
  fi
  if [ $wine -eq 1 ]; then
    echo "== Windows under Wine: build/bench-windows/bin/QEL_PNM.dll, files in $folder ($kind)"
    # Wine sees the machine's root folder as drive Z:; its prefix stays in
    # the build folder.
    PNM_WINE_BUILD_DIR="$PWD/build/bench-windows" cmake/wine-run.sh build/bench-windows/bin/pnm_bench.exe \
      --dir "Z:${folder//\//\\}" "${args[@]}" | tee "$windows_out"
    echo
  fi
  if [ $native -eq 1 ] && [ $wine -eq 1 ]; then
    echo "== the DLL against the native module, files in $folder ($kind)"
    python3 bench/compare-tables.py "$native_out" "$windows_out"
    echo
  fi
done
echo "== outputs kept in $results; scripts/bench-tables.py --write puts a full run's tables into docs/performance.md"
