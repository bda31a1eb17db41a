#!/usr/bin/env bash
# Checks that the C++ files under Codecs/, Tools/, tests/, fuzz/ and bench/
# are laid out as .clang-format says; lists each file that is not, with the
# number of lines the formatter would change, and fails if there is one.
#   check-format.sh         check
#   check-format.sh --fix   format those files in place
# clang-format 14 is the one the layout was tuned with (CLANG_FORMAT picks
# another).
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: check-format.sh [--fix]"
fix=0
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  --fix) fix=1 ;;
  "") ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
formatter=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$formatter" ]; then
  echo "check-format.sh: clang-format is not installed (Debian package clang-format)" >&2
  exit 2
fi

folders=(Codecs Tools tests fuzz bench)
if git rev-parse --show-toplevel >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}" | sort)
else
  mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi

unformatted=0
changed_lines=0
for file in "${files[@]}"; do
  lines=$("$formatter" --style=file "$file" | diff "$file" - | grep -c '^<' || true)
  [ "$lines" -eq 0 ] && continue
  unformatted=$((unformatted + 1))
  changed_lines=$((changed_lines + lines))
  if [ $fix -eq 1 ]; then
    "$formatter" --style=file -i "$file"
    echo "formatted: $file"
  else
    echo "not formatted: $file ($lines lines would change)"
  fi
done

if [ $unformatted -eq 0 ]; then
  echo "format: all ${#files[@]} C++ files are formatted"
elif [ $fix -eq 1 ]; then
  echo "format: formatted $unformatted of ${#files[@]} files"
else
  echo "format: $unformatted of ${#files[@]} C++ files are not formatted ($changed_lines lines would change);" \
       "scripts/check-format.sh --fix formats them"
  exit 1
fi
