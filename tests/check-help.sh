#!/usr/bin/env bash
# Every script of the tree, run as a user would run it, answers --help with
# its usage and exit status 0, and an option it does not know (--bogus)
# with its usage on standard error and exit status 2, having done nothing:
#   check-help.sh SOURCE_DIR
# Scripts are found by their first line ("#!") or their .sh name, so that a
# new one is checked without being listed here; one that cannot be run (not
# executable, a sourced file without a usage) fails like one that errs.
set -u
case ${1:-} in
  -h | --help) echo "usage: check-help.sh SOURCE_DIR"; exit 0 ;;
  "") echo "usage: check-help.sh SOURCE_DIR" >&2; exit 2 ;;
esac
cd "$1" || exit 2
mapfile -t candidates < <(find .ci scripts cmake tests bench fuzz Codecs Tools -type f \
  -not -path 'fuzz/regressions/*' 2>/dev/null | sort)
top=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
checked=0
failed=0
for file in "${candidates[@]}"; do
  case $file in
    *.sh) ;;
    *) [ "$(head -c 2 "$file" | tr -d '\0')" = "#!" ] || continue ;;
  esac
  checked=$((checked + 1))
  # Bounded, should a broken script start its real work instead.
  output=$(timeout 60 "./$file" --help </dev/null 2>&1)
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "$file --help: have exit status $status, want 0: ${output:0:200}"
    failed=$((failed + 1))
  elif [ -z "$output" ]; then
    echo "$file --help: have no output, want its usage"
    failed=$((failed + 1))
  fi
  # Run from an empty folder of its own: a script that took the option for
  # a file or folder name would leave it there.
  rm -rf "$scratch" && mkdir "$scratch"
  errors=$(cd "$scratch" && timeout 60 "$top/$file" --bogus </dev/null 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 2 ]; then
    echo "$file --bogus: have exit status $status, want 2: ${errors:0:200}"
    failed=$((failed + 1))
  elif ! grep -qi usage <<<"$errors"; then
    echo "$file --bogus: have no usage on standard error: ${errors:0:200}"
    failed=$((failed + 1))
  elif [ -n "$(ls -A "$scratch")" ]; then
    echo "$file --bogus: left files behind: $(ls -A "$scratch" | head -3 | tr '\n' ' ')"
    failed=$((failed + 1))
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "check-help.sh: no script found under $1"
  exit 1
fi
[ "$failed" -eq 0 ] && echo "every script answers --help and --bogus ($checked checked)"
[ "$failed" -eq 0 ]
