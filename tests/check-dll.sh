#!/usr/bin/env bash
# Checks the built QEL_PNM.dll as a file, the way the host and Windows see it:
# its kind, export table, imports and resources. Runs on the build machine
# with binutils for mingw-w64, file and icoutils; no Wine.
#
# usage: check-dll.sh QEL_PNM.dll QEL_PNM.def PnmVersion.h [PlugInHost.exe]
# (the version header the build generated); with the host, its version
# block too.
set -uo pipefail

usage="usage: $0 DLL DEF VERSION_HEADER [HOST_EXE]"
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "$usage"
  exit 0
fi
if [ $# -ne 3 ] && [ $# -ne 4 ]; then
  echo "$usage" >&2
  exit 2
fi
dll=$1
def=$2
version_header=$3
host=${4:-}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# Each tool with the Debian package that has it.
for tool_package in "$objdump:mingw-w64" file:file wrestool:icoutils icotool:icoutils python3:python3; do
  tool=${tool_package%:*}
  package=${tool_package##*:}
  command -v "$tool" >/dev/null ||
    { echo "dll check: $tool is not installed: install the Debian package $package (scripts/install-deps.sh does)" >&2; exit 2; }
done
[ -f "$dll" ] || { echo "dll check: no such file: $dll" >&2; exit 2; }
[ -f "$def" ] || { echo "dll check: no such file: $def" >&2; exit 2; }
[ -z "$host" ] || [ -f "$host" ] || { echo "dll check: no such file: $host" >&2; exit 2; }
[ -f "$version_header" ] || { echo "dll check: no such file: $version_header" >&2; exit 2; }
# The version the build carried into the module: major, minor and the text.
version_field() { sed -n "s/^#define PNM_VERSION_$1  *//p" "$version_header" | tr -d '"'; }
major=$(version_field MAJOR)
minor=$(version_field MINOR)
patch=$(version_field PATCH)
version_text=$(version_field TEXT)
# A development build's pre-release part and commit (-dev.DATE+COMMIT), empty for a release.
suffix=$(version_field SUFFIX)
if ! [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ && $patch =~ ^[0-9]+$ && -n $version_text ]]; then
  echo "dll check: $version_header does not define the version (major, minor, patch and text)" >&2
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

# The manifest with resource id ID (type 24) of FILE, on one line.
manifest_of() {
  wrestool -x --raw --type=24 --name="$2" "$1" 2>/dev/null | tr '\n\r\t' '   '
}

# asInvoker without UI access in MANIFEST.
requests_as_invoker() {
  local element
  element=$(grep -o '<requestedExecutionLevel[^>]*>' <<<"$1")
  if ! grep -Eq "level *= *[\"']asInvoker[\"']" <<<"$element" ||
     ! grep -Eq "uiAccess *= *[\"']false[\"']" <<<"$element"; then
    echo "  the manifest does not request level asInvoker with uiAccess false: ${element:-(no requestedExecutionLevel)}"
    return 1
  fi
}

# The DLL's own manifest (type 24, id 2) keeps its request for no elevation
# and no UI access, and none of a program's settings, which Windows reads
# only from a program's manifest: naming them here would promise what the
# DLL cannot do.
check_manifest() {
  local manifest ok=0
  manifest=$(manifest_of "$dll" 2)
  if [ -z "$manifest" ]; then
    echo "  no manifest resource (type 24, id 2)"
    return 1
  fi
  requests_as_invoker "$manifest" || ok=1
  local setting
  for setting in longPathAware supportedOS dpiAware dpiAwareness activeCodePage; do
    if grep -q "<$setting" <<<"$manifest"; then
      echo "  the DLL's manifest names $setting, which only a program's manifest can set"
      ok=1
    fi
  done
  [ -z "$(manifest_of "$dll" 1)" ] || { echo "  the DLL carries a program's manifest (id 1)"; ok=1; }
  return $ok
}

# The host's manifest (type 24, id 1, which Windows reads when a program
# starts): no elevation, paths past 260 characters, and Windows 7, 8, 8.1
# and 10 (which covers 11) as the systems it is meant for.
check_host_manifest() {
  local manifest ok=0 id
  manifest=$(manifest_of "$host" 1)
  if [ -z "$manifest" ]; then
    echo "  no program manifest resource (type 24, id 1)"
    return 1
  fi
  requests_as_invoker "$manifest" || ok=1
  if ! grep -Eq '<longPathAware[^>]*> *true *</longPathAware>' <<<"$manifest"; then
    echo "  the manifest does not declare longPathAware true"
    ok=1
  fi
  for id in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
            1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    if ! grep -qi "<supportedOS *Id *= *[\"']{$id}[\"']" <<<"$manifest"; then
      echo "  the manifest does not name the supported system {$id}"
      ok=1
    fi
  done
  return $ok
}

# The version block, as Explorer's Properties show it: what the file is,
# whose it is, and the build's version, in the fixed part (the numbers
# Windows compares) and in the texts, which read as the numbers do.
expected_strings() {
  local description=$1 name=$2 file=$3
  cat <<EOF
CompanyName=Tovelmar
FileDescription=$description
FileVersion=$major.$minor.$patch.0$suffix
InternalName=$name
LegalCopyright=Copyright © 2026 Tovelmar
OriginalFilename=$file
ProductName=QEL PNM Codec
ProductVersion=$major.$minor.$patch.0$suffix
EOF
}
dll_strings() { expected_strings "PNM image codec plug-in" QEL_PNM QEL_PNM.dll; }
host_strings() { expected_strings "Command-line host for codec plug-ins" PlugInHost PlugInHost.exe; }

# Prints the VERSIONINFO resource one field a line: "fixed FILE PRODUCT",
# "fixed-fields" (the fixed part's other words in hex: structure version,
# flags mask, flags, OS, type, subtype, date high and low), "table
# LANGCODEPAGE", "string KEY=VALUE", "translation LANG CODEPAGE".
# Every node is a length, a value length, a type, a zero-terminated UTF-16
# key, then the value and the children, each on a 32-bit boundary.
dump_version_block() {
  python3 - "$1" <<'PY'
import struct, sys

data = open(sys.argv[1], "rb").read()
sys.stdout.reconfigure(encoding="utf-8")

def align(offset):
    return (offset + 3) & ~3

def text_at(offset, end):
    chars = []
    while offset + 1 < end:
        (unit,) = struct.unpack_from("<H", data, offset)
        offset += 2
        if unit == 0:
            break
        chars.append(unit)
    return struct.pack("<%dH" % len(chars), *chars).decode("utf-16-le"), offset

def node(offset, path):
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key, cursor = text_at(offset + 6, end)
    cursor = align(cursor)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[cursor:cursor + value_bytes]
    if key == "VS_VERSION_INFO":
        words = struct.unpack_from("<13I", value)
        if words[0] != 0xFEEF04BD:
            sys.exit("no VS_FIXEDFILEINFO signature")
        def dotted(high, low):
            return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
        print("fixed", dotted(words[2], words[3]), dotted(words[4], words[5]))
        print("fixed-fields", " ".join("%08x" % word for word in (words[1],) + words[6:]))
    elif path == ["VS_VERSION_INFO", "StringFileInfo"]:
        print("table", key)
    elif path[:2] == ["VS_VERSION_INFO", "StringFileInfo"] and len(path) == 3:
        print("string %s=%s" % (key, text_at(cursor, end)[0]))
    elif key == "Translation":
        for i in range(0, len(value) - 3, 4):
            print("translation %04x %d" % struct.unpack_from("<HH", value, i))
    cursor = align(cursor + value_bytes)
    while cursor < end:
        (child_length,) = struct.unpack_from("<H", data, cursor)
        if child_length == 0:
            break
        node(cursor, path + [key])
        cursor = align(cursor + child_length)

node(0, [])
PY
}

# check_version FILE FILE_TYPE STRINGS: FILE_TYPE the fixed part's type
# word (VFT_DLL 2, VFT_APP 1), STRINGS the function that lists its texts.
check_version() {
  local file=$1 file_type=$2 strings=$3 ok=0
  if ! wrestool -x --raw --type=16 "$file" >"$work/version" 2>/dev/null || [ ! -s "$work/version" ]; then
    echo "  no VERSIONINFO resource"
    return 1
  fi
  if ! dump_version_block "$work/version" >"$work/version.txt" 2>"$work/version.err"; then
    echo "  the VERSIONINFO resource cannot be read:" "$(cat "$work/version.err")"
    return 1
  fi
  if [ "$version_text" != "$major.$minor.$patch" ]; then
    echo "  the version text '$version_text' is not major.minor.patch ($major.$minor.$patch)"
    ok=1
  fi
  local fixed want="$major.$minor.$patch.0"
  fixed=$(sed -n 's/^fixed //p' "$work/version.txt")
  if [ "$fixed" != "$want $want" ]; then
    echo "  the fixed file and product versions are '${fixed:-(none)}', expected $want for both"
    ok=1
  fi
  # The rest of the fixed part: structure version 1.0, the usual flags mask
  # (VS_FFI_FILEFLAGSMASK) with no flag set (no debug or private build) but
  # the pre-release flag for a development build, a DLL or a program for
  # 32-bit Windows NT and later (VOS_NT_WINDOWS32, which 64-bit Windows uses
  # too), no subtype, no date.
  local flags=00000000
  [ -z "$suffix" ] || flags=00000002
  local fields want_fields="00010000 0000003f $flags 00040004 0000000$file_type 00000000 00000000 00000000"
  fields=$(sed -n 's/^fixed-fields //p' "$work/version.txt")
  if [ "$fields" != "$want_fields" ]; then
    echo "  the fixed part's other fields are '${fields:-(none)}', expected '$want_fields'"
    ok=1
  fi
  # One table of texts, US English in UTF-16, and the translation naming it.
  local tables translations
  tables=$(sed -n 's/^table //p' "$work/version.txt" | tr '\n' ' ')
  translations=$(sed -n 's/^translation //p' "$work/version.txt" | tr '\n' ' ')
  if [ "$tables" != "040904B0 " ] || [ "$translations" != "0409 1200 " ]; then
    echo "  string tables '${tables% }' and translations '${translations% }', expected 040904B0 and 0409 1200"
    ok=1
  fi
  local want_line key value
  while IFS= read -r want_line; do
    key=${want_line%%=*}
    value=$(sed -n "s/^string $key=//p" "$work/version.txt")
    if [ "$value" != "${want_line#*=}" ]; then
      echo "  $key is '${value:-(missing)}', expected '${want_line#*=}'"
      ok=1
    fi
  done < <("$strings")
  # No text beyond those: Explorer would show it as well.
  local extra
  extra=$(comm -13 <("$strings" | sed 's/=.*//' | sort) \
                   <(sed -n 's/^string \([^=]*\)=.*/\1/p' "$work/version.txt" | sort) | tr '\n' ' ')
  if [ -n "$extra" ]; then
    echo "  texts not expected in the version block: ${extra% }"
    ok=1
  fi
  return $ok
}

# The registration's version text is the one hosts know the plug-in by,
# whatever the file's version.
check_registration_version() {
  local format="QEL PNM Codec 1.2 (%s)"
  if ! python3 -c '
import sys
text = (sys.argv[2] + "\0").encode("utf-16-le")
sys.exit(0 if text in open(sys.argv[1], "rb").read() else 1)' "$dll" "$format"; then
    echo "  the module does not carry the version text '$format'"
    return 1
  fi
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
check "version information" check_version "$dll" 2 dll_strings
[ -z "$host" ] || check "the host's version information" check_version "$host" 1 host_strings
[ -z "$host" ] || check "the host's manifest" check_host_manifest
check "registration version text" check_registration_version

echo "dll check: $passed passed, $failed failed"
[ $failed -eq 0 ]
