#!/usr/bin/env bash
# The main job: builds both modules and the host, then drives each module the
# way the image application does: registration, recognition and query of
# sample images, decoding them to BMP, saving those back as PNM, and decoding
# the saved files again to see that they show the same pixels.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h | --help) echo "usage: main-job.sh  (no arguments; results in build/sample-results)"; exit 0 ;;
  ?*) echo "usage: main-job.sh  (no arguments)" >&2; exit 2 ;;
esac
scripts/install-deps.sh
# What the Windows half needs is checked before anything is built: Wine here,
# the cross compiler by the windows preset's configure, which comes first.
cmake/wine-run.sh --check
scripts/build.sh windows
scripts/build.sh native

native=build/native/bin
windows=build/windows/bin
wine_run() { PNM_WINE_BUILD_DIR="$PWD/build/windows" cmake/wine-run.sh "$@"; }

echo "== Native module: $native/QEL_PNM.so"
"$native/PlugInHost" "$native/QEL_PNM.so" info
echo
echo "== Windows module under Wine: $windows/QEL_PNM.dll"
wine_run "$windows/PlugInHost.exe" "$windows/QEL_PNM.dll" info

# The host with one module: host native|windows COMMAND ARGUMENTS...
host() {
  local target=$1
  shift
  if [ "$target" = native ]; then
    "$native/PlugInHost" "$native/QEL_PNM.so" "$@"
  else
    wine_run "$windows/PlugInHost.exe" "$windows/QEL_PNM.dll" "$@"
  fi
}
# Whether two BMPs show the same pixels; needs no module.
same_pixels() { "$native/PlugInHost" compare "$1" "$2"; }

failures=0
# Runs a step; a failing step is reported and counted, and the job goes on
# (the caller decides whether the steps that build on it still run).
step() {
  "$@" && return 0
  echo "FAILED: $*"
  failures=$((failures + 1))
  return 1
}

samples=build/samples
results=build/sample-results
rm -rf "$samples" "$results"
python3 scripts/make-samples.py "$samples"
mapfile -t files < <(find "$samples" -type f | sort)
echo
echo "== ${#files[@]} samples in $samples"

for target in native windows; do
  out=$results/$target
  mkdir -p "$out"
  echo
  echo "== Probe, $target module"
  step host "$target" probe "${files[@]}" || true
  echo
  echo "== Decode to BMP, save as PNM, decode again, $target module"
  for file in "${files[@]}"; do
    name=$(basename "$file")
    decoded=$out/$name.bmp
    saved=$out/$name.saved.pnm
    again=$out/$name.saved.bmp
    step host "$target" decode "$file" "$decoded" &&
      step host "$target" encode "$decoded" "$saved" &&
      step host "$target" decode "$saved" "$again" &&
      step same_pixels "$decoded" "$again" || true
  done
done

echo
echo "== Both modules decode every sample alike"
for file in "${files[@]}"; do
  name=$(basename "$file")
  step same_pixels "$results/native/$name.bmp" "$results/windows/$name.bmp" || true
done

echo
if [ "$failures" -ne 0 ]; then
  echo "== $failures steps failed"
  exit 1
fi
echo "== Every step passed"
