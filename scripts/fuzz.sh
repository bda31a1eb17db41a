#!/usr/bin/env bash
# Runs the fuzz targets: fuzz.sh SECONDS [TARGET...]
#
# Builds the "fuzz" preset (clang, libFuzzer, ASan and UBSan), writes the seed
# corpus of each target into build/fuzz/corpus/TARGET (the corpus grows there,
# outside the repository) and runs every target for SECONDS, all at once.
# Without TARGETs it runs every target the build has. FUZZ_JOBS=N runs N
# workers per target. A crash leaves its input as build/fuzz/crash-*; replay
# it with: build/fuzz/bin/TARGET build/fuzz/crash-...
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz.sh SECONDS [TARGET...]}
shift
scripts/install-deps.sh
scripts/build.sh fuzz >/dev/null

build=$PWD/build/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for candidate in fuzz_decode fuzz_header fuzz_encode; do
    [ -x "$build/bin/$candidate" ] && targets+=("$candidate")
  done
fi

# The targets' per-process input files; a worker that does not exit
# normally leaves its file here rather than in the system's folder.
export TMPDIR=$build/tmp
mkdir -p "$TMPDIR"

jobs=${FUZZ_JOBS:-1}
pids=()
for target in "${targets[@]}"; do
  [ -x "$build/bin/$target" ] || { echo "no such fuzz target: $target" >&2; exit 2; }
  corpus=$build/corpus/$target
  python3 fuzz/make-seeds.py "$target" "$corpus"
  rm -rf "$build/logs/$target"
  mkdir -p "$build/logs/$target"
  options=(-max_total_time="$seconds" -dict="$PWD/fuzz/pnm.dict" -timeout=10 -rss_limit_mb=2048
           -artifact_prefix="$build/crash-$target-" -print_final_stats=1)
  [ "$jobs" -gt 1 ] && options+=(-jobs="$jobs" -workers="$jobs")
  echo "== $target: ${seconds}s, corpus $corpus"
  (cd "$build/logs/$target" && exec "$build/bin/$target" "${options[@]}" "$corpus") \
    >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  log=$build/logs/$target.log
  # With workers the figures are in each worker's own log (the main log
  # repeats them).
  logs=("$build/logs/$target"/fuzz-*.log)
  [ ${#logs[@]} -gt 0 ] || logs=("$log")
  runs=$(cat "${logs[@]}" | awk '/stat::number_of_executed_units:/ {s += $2} END {print s + 0}')
  echo "== $target: $result, $runs runs, corpus $(ls "$build/corpus/$target" | wc -l) files (log $log)"
  [ "$result" = ok ] || tail -n 40 "$log"
done
exit $status
