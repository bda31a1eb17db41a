#!/usr/bin/env bash
# The host's messages as a user meets them, one case a row: what a command
# prints and its exit status for a missing file, a folder, a PNG, an empty
# file, files cut off in the header and in the pixels, outputs that cannot
# be written (a missing folder, a folder in the file's place), compare with
# one file, modules that are missing or no module, and a bare or dotted
# module name while another module of that name lies beside the host:
#   check-host-messages.sh HOST MODULE [RUNNER...]
# HOST and MODULE are copied into a folder of their own; RUNNER (the Wine
# runner for the Windows build) runs the host. PNM_NEEDS_ABSENT_DLL, when
# set, names a module that imports from a DLL no system has.
set -uo pipefail
usage="usage: check-host-messages.sh HOST MODULE [RUNNER...]"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
esac
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
host_file=$1
module_file=$2
shift 2
runner=("$@")
[ -f "$host_file" ] && [ -f "$module_file" ] || { echo "check-host-messages.sh: no such host or module" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host=$(basename "$host_file")
module=$(basename "$module_file")
# The host in a folder of its own with a "module" beside it that is no
# module at all, as a stale or foreign copy would be; the user works in
# another folder, which holds the real one.
mkdir "$work/host" "$work/user" "$work/user/afolder"
cp "$host_file" "$work/host/$host"
echo "not a module" >"$work/host/$module"
cp "$module_file" "$work/user/$module"
cd "$work/user" || exit 2
: >empty.ppm
printf '\211PNG\r\n\032\n\0\0\0\rIHDR' >photo.png
printf 'P6\n2 1\n255\n\377\0\0\0\0\377' >ok.ppm
printf 'P6\n2 2\n255\n\377\0\0' >cut-pixels.ppm
printf 'P6\n2 ' >cut-header.ppm
# Long enough for the system to read its header and refuse it.
printf 'A text file, not a module.%.0s\n' {1..10} >text.dll

run() { "${runner[@]}" "../host/$host" "$@"; }
# A first call, so that a Wine prefix being made is not timed against a case.
run --help >/dev/null 2>&1
run "$module" decode ok.ppm ok.bmp >/dev/null 2>&1 || { echo "check-host-messages.sh: the host cannot decode ok.ppm"; exit 1; }

failed=0
# case NAME STATUS PATTERN -- ARGUMENTS: the output (both streams, line ends
# as Unix has them) must match the extended regular expression PATTERN.
case_() {
  local name=$1 want_status=$2 pattern=$3
  shift 4
  local output status
  output=$(run "$@" 2>&1 | tr -d '\r')
  status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "FAILED: $name: have status $status and:"
    sed 's/^/    /' <<<"$output"
    echo "  want status $want_status and a line matching: $pattern"
    failed=$((failed + 1))
  fi
}
separator='[/\\]'
case_ "missing file" 1 "^error: nothere\.ppm: cannot open or read the file: there is no such file \(103\)$" -- "$module" decode nothere.ppm x.bmp
case_ "folder" 1 "^afolder: cannot open or read the file: it is a folder, not a file \(103\)$" -- "$module" probe afolder
case_ "PNG, probed" 1 "^photo\.png: not a PNM file: it does not start with P and a digit$" -- "$module" probe photo.png
case_ "PNG, decoded" 1 "^error: photo\.png: not a PNM file, or its header is damaged or cut short \(200\)$" -- "$module" decode photo.png x.bmp
case_ "empty file" 1 "^error: empty\.ppm: not a PNM file: the file is empty \(200\)$" -- "$module" decode empty.ppm x.bmp
case_ "cut off in the header" 1 "^error: cut-header\.ppm: not a PNM file, or its header is damaged or cut short \(200\)$" -- "$module" decode cut-header.ppm x.bmp
# A file cut off in its pixels opens, the rest filled (README.txt says so).
case_ "cut off in the pixels" 0 "^$" -- "$module" decode cut-pixels.ppm cut.bmp
case_ "decode into a missing folder" 1 "^error: cannot write nodir/x\.bmp: there is no folder nodir$" -- "$module" decode ok.ppm nodir/x.bmp
case_ "decode onto a folder" 1 "^error: cannot write afolder: it is a folder, not a file$" -- "$module" decode ok.ppm afolder
case_ "save into a missing folder" 1 "^error: nodir/x\.ppm: cannot make the file: there is no folder nodir; a file of that name is kept as it was \(104\)$" -- "$module" encode ok.bmp nodir/x.ppm
case_ "save onto a folder" 1 "^error: afolder: cannot make the file: it is a folder, not a file; a file of that name is kept as it was \(104\)$" -- "$module" encode ok.bmp afolder
# A read-only file stops only Windows's saves here: natively the tests run
# as root, who writes any file.
if [[ $module == *.dll ]]; then
  echo "an old file" >read-only.ppm
  chmod a-w read-only.ppm
  case_ "save onto a read-only file" 1 "^error: read-only\.ppm: cannot make the file: the file is read-only; a file of that name is kept as it was \(104\)$" -- "$module" encode ok.bmp read-only.ppm
fi
case_ "save from a missing BMP" 1 "^error: cannot read nothere\.bmp: there is no such file$" -- "$module" encode nothere.bmp x.ppm
case_ "compare with one file" 2 "^error: compare takes A\.bmp B\.bmp \(the two BMP files to compare\); have 1 argument$" -- compare ok.bmp
case_ "missing module" 1 "^error: cannot load the module .*${separator}user${separator}nothere\.dll: there is no such file$" -- nothere.dll info
case_ "module that is a folder" 1 "^error: cannot load the module .*${separator}afolder: it is a folder, not a file$" -- afolder info
case "$module" in
  *.dll) text_refusal="the file is not a 64-bit Windows DLL: a 32-bit one, another kind of file, or a damaged copy \(error 193\)" ;;
  *) text_refusal="invalid ELF header" ;;
esac
case_ "module that is a text file" 1 "^error: cannot load the module .*${separator}user${separator}text\.dll: .*$text_refusal" -- text.dll info
if [ -n "${PNM_NEEDS_ABSENT_DLL:-}" ]; then
  cp "$PNM_NEEDS_ABSENT_DLL" needs-absent.dll
  case_ "module that needs a missing DLL" 1 "^error: cannot load the module .*${separator}needs-absent\.dll: the system found no module there, or not a DLL that it needs \(error 126\)$" -- needs-absent.dll info
fi
# The module the user names, not the one beside the host, is the one loaded
# and printed.
case_ "bare module name" 0 "^module path: +.*${separator}user${separator}$module$" -- "$module" info
case_ "dotted module name" 0 "^module path: +.*${separator}user${separator}$module$" -- "./$module" info
case "$module" in
  *.dll) version="^file version: +[0-9]+\.[0-9]+\.[0-9]+( \(.*\))?$" ;;
  *) version="^file version: +none \(the module carries no version block\)$" ;;
esac
case_ "file version" 0 "$version" -- "$module" info

if [ $failed -ne 0 ]; then
  echo "host messages: $failed failed"
  exit 1
fi
echo "host messages: every case as expected"
