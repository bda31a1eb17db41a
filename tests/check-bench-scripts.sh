#!/usr/bin/env bash
# The benchmark's scripts refuse what they cannot do before doing any of it:
#   check-bench-scripts.sh SOURCE_DIR
# - an unknown option: bench.sh (before it builds anything), bench-tables.py
#   and compare-tables.py print their usage, name the option and exit 2;
# - bench-tables.py --write from a partial run names every table it lacks
#   and leaves the document as it was; from a full run it replaces what
#   lies between the marks and nothing else.
set -u
case ${1:-} in
  -h | --help) echo "usage: check-bench-scripts.sh SOURCE_DIR"; exit 0 ;;
  "" | -*)
    [ -n "${1:-}" ] && echo "check-bench-scripts.sh: unknown option: $1" >&2
    echo "usage: check-bench-scripts.sh SOURCE_DIR" >&2
    exit 2
    ;;
esac
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$1"; failed=1; }

for command in "scripts/bench.sh" "scripts/bench-tables.py" "bench/compare-tables.py"; do
  output=$(cd "$work" && timeout 60 "$source_dir/$command" --bogus 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "$command --bogus: have exit status $status, want 2"
  case $output in *--bogus*) ;; *) fail "$command --bogus: have no mention of --bogus: ${output:0:200}" ;; esac
  case $output in *usage*) ;; *) fail "$command --bogus: have no usage: ${output:0:200}" ;; esac
done

# One run's outputs: a small table of every kind and state a full run gives,
# for the programs and storages named.
make_outputs() {
  local folder=$1
  shift
  mkdir -p "$folder"
  for output in "$@"; do
    {
      for memory in fresh warm; do
        for cache in cold warm; do
          kinds="Reading Writing"
          case $output in *-memory) kinds="Reading Writing Fill" ;; esac
          for kind in $kinds; do
            [ "$kind" = Writing ] && [ "$memory$cache" != freshcold ] && continue
            [ "$kind" = Fill ] && kind="Fill rows"
            printf '\n%s, MB/s of file size, median (slowest-fastest) of 3 rounds, memory %s, caches %s:\n\n' \
              "$kind" "$memory" "$cache"
            printf '| case | floor | page | page / floor | worst / floor |\n|---|---:|---:|---:|---:|\n'
            printf '| P6 4096x4096 maxval 255 | 100 (90-110) | 95 (90-99) | 0.95 | 0.95 |\n'
          done
        done
      done
    } >"$folder/$output.txt"
  done
}

document="$work/performance.md"
printf 'before\n%s\nold tables\n%s\nafter\n' \
  "<!-- bench tables: begin (scripts/bench-tables.py --write replaces everything up to the end mark) -->" \
  "<!-- bench tables: end -->" >"$document"
cp "$document" "$work/original.md"

make_outputs "$work/partial" native-memory
output=$("$source_dir/scripts/bench-tables.py" --write --into "$document" "$work/partial" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "--write from a partial run: have exit status $status, want 1"
for lacking in native-disk.txt windows-memory.txt windows-disk.txt; do
  case $output in *"$lacking"*) ;; *) fail "--write from a partial run: have no mention of $lacking: ${output:0:300}" ;; esac
done
cmp -s "$document" "$work/original.md" || fail "--write from a partial run: have the document changed, want it kept"

make_outputs "$work/no-fresh-cold" native-memory native-disk windows-memory windows-disk
python3 - "$work/no-fresh-cold/windows-disk.txt" <<'PYTHON'
import sys
path = sys.argv[1]
text = open(path).read().split("\n\n")
kept = [part for part in text if "memory fresh, caches cold" not in part]
open(path, "w").write("\n\n".join(kept))
PYTHON
output=$("$source_dir/scripts/bench-tables.py" --write --into "$document" "$work/no-fresh-cold" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "--write without one table: have exit status $status, want 1"
case $output in
  *"windows-disk.txt: reading, memory fresh, caches cold"*) ;;
  *) fail "--write without one table: have no mention of it: ${output:0:300}" ;;
esac
cmp -s "$document" "$work/original.md" || fail "--write without one table: have the document changed, want it kept"

make_outputs "$work/full" native-memory native-disk windows-memory windows-disk
output=$("$source_dir/scripts/bench-tables.py" --write --into "$document" "$work/full" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "--write from a full run: have exit status $status, want 0: ${output:0:300}"
grep -q "old tables" "$document" && fail "--write from a full run: have the old tables, want them replaced"
[ "$(head -n 1 "$document")" = before ] && [ "$(tail -n 1 "$document")" = after ] ||
  fail "--write from a full run: have the text around the marks changed, want it kept"
grep -q "The DLL under Wine, files in the disk file system's page cache, reading, fresh memory, caches cold" \
  "$document" || fail "--write from a full run: have no table of the DLL from the disk cache, fresh and cold"

[ "$failed" -eq 0 ] && echo "the benchmark's scripts refuse unknown options and partial runs"
[ "$failed" -eq 0 ]
