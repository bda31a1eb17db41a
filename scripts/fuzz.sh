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
known=(fuzz_decode fuzz_header fuzz_encode)
usage="usage: fuzz.sh SECONDS [TARGET...]
  runs each TARGET (default: all of ${known[*]}) for SECONDS, all at once"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
esac
# Checked before anything is built: a forgotten SECONDS would otherwise
# start every target without a limit.
if ! [[ ${1:-} =~ ^[0-9]+$ ]] || [ "${1:-0}" -eq 0 ]; then
  echo "fuzz.sh: SECONDS must be a whole number above 0, not '${1:-}'" >&2
  echo "$usage" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
for target in "${targets[@]}"; do
  if [[ " ${known[*]} " != *" $target "* ]]; then
    echo "fuzz.sh: no such fuzz target: $target (the targets are ${known[*]})" >&2
    exit 2
  fi
done
[ ${#targets[@]} -gt 0 ] || targets=("${known[@]}")
jobs=${FUZZ_JOBS:-1}
if ! [[ $jobs =~ ^[0-9]+$ ]] || [ "$jobs" -eq 0 ]; then
  echo "fuzz.sh: FUZZ_JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi

scripts/install-deps.sh --clang
scripts/build.sh fuzz "${targets[@]}" >/dev/null

build=$PWD/build/fuzz

# The targets' per-process input files; a worker that does not exit
# normally leaves its file here rather than in the system's folder.
export TMPDIR=$build/tmp
mkdir -p "$TMPDIR"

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
  # Stored findings are read as a second corpus: new inputs go to the
  # first folder only, so the repository's copy never grows.
  corpora=("$corpus")
  [ -d "fuzz/regressions/$target" ] && corpora+=("$PWD/fuzz/regressions/$target")
  echo "== $target: ${seconds}s, corpus $corpus"
  (cd "$build/logs/$target" && exec "$build/bin/$target" "${options[@]}" "${corpora[@]}") \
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
