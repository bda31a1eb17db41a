#!/usr/bin/env bash
# Checks the built QEL_PNM.dll as a file, the way the host and Windows see it:
# its kind, export table, imports and resources. Runs on the build machine
# with binutils for mingw-w64, file and icoutils; no Wine.
#
# usage: check-dll.sh QEL_PNM.dll QEL_PNM.def PnmVersion.h
# (the version header the build generated)
set -uo pipefail

usage="usage: $0 DLL DEF VERSION_HEADER"
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "$usage"
  exit 0
fi
if [ $# -ne 3 ]; then
  echo "$usage" >&2
  exit 2
fi
dll=$1
def=$2
version_header=$3
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
strings=${STRINGS:-x86_64-w64-mingw32-strings}

# Each tool with the Debian package that has it.
for tool_package in "$objdump:mingw-w64" "$strings:mingw-w64" file:file wrestool:icoutils icotool:icoutils; do
  tool=${tool_package%:*}
  package=${tool_package##*:}
  command -v "$tool" >/dev/null ||
    { echo "dll check: $tool is not installed: install the Debian package $package (scripts/install-deps.sh does)" >&2; exit 2; }
done
[ -f "$dll" ] || { echo "dll check: no such file: $dll" >&2; exit 2; }
[ -f "$def" ] || { echo "dll check: no such file: $def" >&2; exit 2; }
[ -f "$version_header" ] || { echo "dll check: no such file: $version_header" >&2; exit 2; }
# The version the build carried into the module: major, minor and the text.
version_field() { sed -n "s/^#define PNM_VERSION_$1 *//p" "$version_header" | tr -d '"'; }
major=$(version_field MAJOR)
minor=$(version_field MINOR)
version_text=$(version_field TEXT)
if ! [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ && -n $version_text ]]; then
  echo "dll check: $version_header does not define the version" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
# Each check prints its reasons and returns non-zero on failure.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
  fi
}

"$objdump" -p "$dll" >"$work/headers" 2>"$work/objdump.err" || {
  echo "dll check: $objdump cannot read $dll:" >&2
  cat "$work/objdump.err" >&2
  exit 1
}

# A 32-bit or an executable image would not load into the 64-bit host.
check_kind() {
  local kind
  kind=$(file -b "$dll")
  if [[ $kind != *"PE32+ executable (DLL)"* || $kind != *x86-64* ]]; then
    echo "  expected a PE32+ DLL for x86-64, file says: $kind"
    return 1
  fi
}

# The export directory carries the module's own name; the host's loader
# and its list of plug-in files go by it.
check_module_name() {
  local name
  name=$(awk '/^The Export Tables/ { table = 1 } table && $1 == "Name" { print $3; exit }' "$work/headers")
  if [ "$name" != "QEL_PNM.dll" ]; then
    echo "  the export directory names the module '${name:-(no export directory)}', expected 'QEL_PNM.dll'"
    return 1
  fi
}

# The exports are exactly the names of the .def file: plain, undecorated and
# none missing or extra, so the host finds each by its name.
check_exports() {
  # Names after EXPORTS, without comments, ordinals or keywords such as DATA.
  sed -e 's/;.*//' -e 's/"//g' "$def" | awk '
    toupper($1) == "EXPORTS" { in_exports = 1; next }
    toupper($1) ~ /^(LIBRARY|NAME|SECTIONS|IMPORTS|HEAPSIZE|STACKSIZE|VERSION|DESCRIPTION)$/ { in_exports = 0 }
    in_exports && NF { split($1, word, /[=@]/); print word[1] }
  ' | sort >"$work/expected"
  awk '
    /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
    table && NF == 0 { exit }
    table { print $NF }
  ' "$work/headers" | sort >"$work/actual"

  local ok=0
  if [ ! -s "$work/expected" ]; then
    echo "  $def lists no exports"
    ok=1
  fi
  local missing extra
  missing=$(comm -23 "$work/expected" "$work/actual")
  extra=$(comm -13 "$work/expected" "$work/actual")
  if [ -n "$missing" ]; then
    echo "  not exported, though listed in the .def file:" $missing
    ok=1
  fi
  if [ -n "$extra" ]; then
    echo "  exported, though not listed in the .def file:" $extra
    ok=1
  fi
  # An export without a name could only be reached by ordinal.
  local addresses
  addresses=$(awk '$1 == "Export" && $2 == "Address" && $3 == "Table" && NF == 4 { print $4; exit }' "$work/headers")
  if [ -n "$addresses" ] && [ $((16#$addresses)) -ne "$(wc -l <"$work/actual")" ]; then
    echo "  $((16#$addresses)) exported addresses but $(wc -l <"$work/actual") exported names"
    ok=1
  fi
  return $ok
}

# Only DLLs every Windows has: the toolchain's runtime libraries must be
# linked in, or the host fails to load the plug-in on a clean machine.
check_imports() {
  local ok=0 seen=0 dll_name
  while read -r dll_name; do
    seen=1
    shopt -s nocasematch
    case $dll_name in
      kernel32.dll | msvcrt.dll | api-ms-win-*.dll) ;;
      *) echo "  imports from $dll_name, which is not a system DLL"; ok=1 ;;
    esac
    shopt -u nocasematch
  done < <(awk '$1 == "DLL" && $2 == "Name:" { print $3 }' "$work/headers")
  if [ $seen -eq 0 ]; then
    echo "  no import directory found"
    ok=1
  fi
  return $ok
}

# Icon group 101 with its six images, and each image readable.
check_icon() {
  local groups ok=0
  groups=$(wrestool -l --type=14 "$dll" 2>/dev/null | sed -n 's/.*--name=\([^ ]*\).*/\1/p' | tr '\n' ' ')
  if [ "$groups" != "101 " ]; then
    echo "  icon groups: '${groups% }', expected exactly '101'"
    ok=1
  fi
  if ! wrestool -x --type=14 --name=101 "$dll" >"$work/icon.ico" 2>/dev/null || [ ! -s "$work/icon.ico" ]; then
    echo "  icon group 101 cannot be extracted"
    return 1
  fi
  printf '%s\n' 48x48x8 32x32x8 16x16x8 48x48x32 32x32x24 16x16x32 | sort >"$work/icons.expected"
  icotool -l "$work/icon.ico" 2>/dev/null |
    sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\) --bit-depth=\([0-9]*\).*/\1x\2x\3/p' |
    sort >"$work/icons.actual"
  if ! cmp -s "$work/icons.expected" "$work/icons.actual"; then
    echo "  icon group 101 holds (width x height x bits):" $(cat "$work/icons.actual")
    echo "  expected:" $(cat "$work/icons.expected")
    ok=1
  fi
  mkdir "$work/png"
  icotool -x -o "$work/png" "$work/icon.ico" 2>"$work/icotool.err"
  local decoded
  decoded=$(find "$work/png" -name '*.png' | wc -l)
  if [ "$decoded" -ne 6 ] || [ -s "$work/icotool.err" ]; then
    echo "  $decoded of the images of icon group 101 decode, expected 6"
    sed 's/^/    /' "$work/icotool.err"
    ok=1
  fi
  return $ok
}

# The DLL's own manifest (type 24, id 2) asks for no elevation and no UI access.
check_manifest() {
  local manifest element
  manifest=$(wrestool -x --raw --type=24 --name=2 "$dll" 2>/dev/null | tr '\n\r\t' '   ')
  if [ -z "$manifest" ]; then
    echo "  no manifest resource (type 24, id 2)"
    return 1
  fi
  element=$(grep -o '<requestedExecutionLevel[^>]*>' <<<"$manifest")
  if ! grep -Eq "level *= *[\"']asInvoker[\"']" <<<"$element" ||
     ! grep -Eq "uiAccess *= *[\"']false[\"']" <<<"$element"; then
    echo "  the manifest does not request level asInvoker with uiAccess false: ${element:-(no requestedExecutionLevel)}"
    return 1
  fi
}

# The version block: the build's version in the fixed part and in the
# texts, and the format name and author that the registration shows as well.
check_version() {
  local ok=0
  if ! wrestool -x --raw --type=16 "$dll" >"$work/version" 2>/dev/null || [ ! -s "$work/version" ]; then
    echo "  no VERSIONINFO resource"
    return 1
  fi
  # VS_FIXEDFILEINFO: signature, structure version, file version (high,
  # low), product version (high, low); major.minor.0.0 is major << 16 |
  # minor, then 0.
  local fixed high
  fixed=$(od -An -v -tx4 "$work/version" | tr -s ' \n' '\n\n' |
          awk '$1 == "feef04bd" { found = 1 } found && n < 6 { printf "%s ", $1; n++ }')
  high=$(printf '%04x%04x' "$major" "$minor")
  if [[ $fixed != "feef04bd "????????" $high 00000000 $high 00000000 " ]]; then
    echo "  the fixed file and product versions are not $major.$minor.0.0 (words: ${fixed:-(none)})"
    ok=1
  fi
  # The texts follow their keys, one UTF-16 string per line.
  "$strings" -el -n 3 "$work/version" >"$work/version.txt"
  local key value want
  for want in "FileVersion=$version_text" "ProductVersion=$version_text" \
              "FileDescription=PNM - Portable Any Map" "CompanyName=Tovelmar"; do
    key=${want%%=*}
    value=$(awk -v key="$key" 'found { print; exit } $0 == key { found = 1 }' "$work/version.txt")
    if [ "$value" != "${want#*=}" ]; then
      echo "  version text $key is '${value}', expected '${want#*=}'"
      ok=1
    fi
  done
  return $ok
}

# No build time in the file: the COFF header's and the export directory's
# time stamps are 0, so that two builds of one commit are the same bytes.
check_no_time_stamp() {
  local pe stamp export_stamp ok=0
  pe=$(od -An -v -tu4 -j 60 -N 4 "$dll" | tr -d ' ')
  stamp=$(od -An -v -tu4 -j $((pe + 8)) -N 4 "$dll" | tr -d ' ')
  if [ "$stamp" != 0 ]; then
    echo "  the COFF header carries the time stamp $stamp"
    ok=1
  fi
  export_stamp=$(awk '$1 == "Time/Date" && $2 == "stamp" { print $3; exit }' "$work/headers")
  if [ "$export_stamp" != 0 ]; then
    echo "  the export directory carries the time stamp ${export_stamp:-(none found)}"
    ok=1
  fi
  return $ok
}

check "PE32+ DLL for x86-64" check_kind
check "no build time stamp" check_no_time_stamp
check "module name in the export directory" check_module_name
check "exports match $(basename "$def")" check_exports
check "imports only from system DLLs" check_imports
check "icon group 101" check_icon
check "manifest" check_manifest
check "version information" check_version

echo "dll check: $passed passed, $failed failed"
[ $failed -eq 0 ]
