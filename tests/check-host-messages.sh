#!/usr/bin/env bash
# The host's messages as a user meets them, one case a row: what a command
# prints and its exit status for a missing file, a folder, a PNG, an empty
# file, files cut off in the header and in the pixels, outputs that cannot
# be written (a missing folder, a folder in the file's place, a name
# Windows keeps for a device, no name), files that end before their image
# does (each kind's missing part), a PAM file, headers too large for the
# records, compare with one file, modules that are missing or no module,
# and a bare or dotted module name while another module of that name lies
# beside the host:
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
printf '\0P6 1 1 255\n\0\0\0' >zero.ppm
printf '\211PNG\r\n\032\n\0\0\0\rIHDR' >photo.png
printf 'P6\n2 1\n255\n\377\0\0\0\0\377' >ok.ppm
printf 'P6\n2 2\n255\n\377\0\0' >cut-pixels.ppm
printf 'P6\n2 ' >cut-header.ppm
# Files that end before their image does, one a kind of missing part: raw
# lines of bytes (their rows keep the buffer's bytes), raw samples of two
# bytes and plain samples (they repeat the last one), plain bitmaps (white);
# and a plain file whose last number has no white space after it, which
# therefore does not count.
printf 'P6\n2 3\n255\n\1\2\3\4\5\6\7' >cut-line.ppm
printf 'P4\n8 3\n\1' >cut-rows.pbm
printf 'P5\n2 2\n65535\n\1\2\3\4\5' >cut-wide.pgm
printf 'P3\n1 2\n255\n10 20 30\n' >cut-plain.ppm
printf 'P1\n4 2\n1 0\n' >cut-plain.pbm
printf 'P2\n2 1\n255\n7 8' >unended.pgm
printf 'P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n' >photo.pam
printf 'P6\n70000 70000\n255\n' >huge.ppm
printf 'P5 4294967200 1 255\n' >wide.pgm
printf 'P6 200000000 1 255\n' >wide.ppm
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
case_ "zero byte first" 1 "^error: zero\.ppm: not a PNM file, or its header is damaged or cut short \(200\)$" -- "$module" decode zero.ppm x.bmp
case_ "empty file" 1 "^error: empty\.ppm: not a PNM file: the file is empty \(200\)$" -- "$module" decode empty.ppm x.bmp
case_ "cut off in the header" 1 "^error: cut-header\.ppm: not a PNM file, or its header is damaged or cut short \(200\)$" -- "$module" decode cut-header.ppm x.bmp
# A file cut off in the pixels opens; probe and decode say how much of it
# came from the file and what the rest shows (README.txt says so too).
ends="the file ends before its image does: it holds"
case_ "cut off in the pixels" 0 "^warning: cut-pixels\.ppm: $ends 0 of its 2 lines in full, and part of line 1; the rest keep what the buffer held$" -- "$module" decode cut-pixels.ppm cut.bmp
case_ "cut off in a line, probed" 0 "^cut-line\.ppm: P6 2 x 3, 24 bpp; $ends 1 of its 3 lines in full, and part of line 2; the rest keep what the buffer held$" -- "$module" probe cut-line.ppm
case_ "cut off in a line" 0 "^warning: cut-line\.ppm: $ends 1 of its 3 lines in full, and part of line 2; the rest keep what the buffer held$" -- "$module" decode cut-line.ppm x.bmp
case_ "raw bitmap cut off" 0 "^cut-rows\.pbm: P4 8 x 3, 1 bpp; $ends 1 of its 3 lines in full; the rest keep what the buffer held$" -- "$module" probe cut-rows.pbm
case_ "two-byte samples cut off" 0 "^cut-wide\.pgm: P5 2 x 2, 8 bpp; $ends 1 of its 2 lines in full, and part of line 2; the missing samples repeat the last one read$" -- "$module" probe cut-wide.pgm
case_ "plain samples cut off" 0 "^warning: cut-plain\.ppm: $ends 1 of its 2 lines in full; the missing samples repeat the last one read$" -- "$module" decode cut-plain.ppm x.bmp
case_ "plain bitmap cut off" 0 "^cut-plain\.pbm: P1 4 x 2, 1 bpp; $ends 0 of its 2 lines in full, and part of line 1; the missing pixels are white$" -- "$module" probe cut-plain.pbm
case_ "last number unended" 0 "^unended\.pgm: P2 2 x 1, 8 bpp; $ends 0 of its 1 line in full, and part of line 1; the missing samples repeat the last one read$" -- "$module" probe unended.pgm
case_ "whole file, probed" 0 "^ok\.ppm: P6 2 x 1, 24 bpp$" -- "$module" probe ok.ppm
case_ "whole file, decoded" 0 "^$" -- "$module" decode ok.ppm x.bmp
case_ "PAM file" 1 "^photo\.pam: not a PNM file: it is a PAM file \(P7\), a format this plug-in does not read \(200\)$" -- "$module" probe photo.pam
case_ "PAM file, decoded" 1 "^error: photo\.pam: not a PNM file: it is a PAM file \(P7\), a format this plug-in does not read \(200\)$" -- "$module" decode photo.pam x.bmp
case_ "image too large" 1 "^huge\.ppm: the image is too large for the application: 70000 x 70000 at 24 bits takes 14700000000 bytes, and its records hold at most 4294967295 \(4 GiB less one\) \(200\)$" -- "$module" probe huge.ppm
case_ "image too large, decoded" 1 "^error: huge\.ppm: the image is too large for the application: 70000 x 70000 at 24 bits takes 14700000000 bytes" -- "$module" decode huge.ppm x.bmp
case_ "lines too long" 1 "^wide\.ppm: the image is too large for the application: 200000000 x 1 at 24 bits has lines of 4800000000 bits, and its records hold lines of at most 4294967264 bits \(200\)$" -- "$module" probe wide.ppm
# A width the header's 32 bits wrap is reported as the module reads it.
case_ "width beyond 32 bits" 0 "^wide\.pgm: P5 -96 x 1, 8 bpp$" -- "$module" probe wide.pgm
case_ "decode into a missing folder" 1 "^error: cannot write nodir/x\.bmp: there is no folder nodir$" -- "$module" decode ok.ppm nodir/x.bmp
case_ "decode onto a folder" 1 "^error: cannot write afolder: it is a folder, not a file$" -- "$module" decode ok.ppm afolder
case_ "save into a missing folder" 1 "^error: nodir/x\.ppm: cannot make the file: there is no folder nodir; a file of that name is kept as it was \(104\)$" -- "$module" encode ok.bmp nodir/x.ppm
case_ "save onto a folder" 1 "^error: afolder: cannot make the file: it is a folder, not a file; a file of that name is kept as it was \(104\)$" -- "$module" encode ok.bmp afolder
case_ "save under no name" 1 '^error: "": cannot make the file: the name is empty \(104\)$' -- "$module" encode ok.bmp ""
# Names Windows keeps for devices, in any case and with any extension; an
# ordinary name elsewhere.
if [[ $module == *.dll ]]; then
  for name in nul.ppm NUL aux.ppm con.ppm Prn.pgm com1.ppm LPT9 "nul .ppm" nul.tar.gz; do
    device=$(tr '[:lower:]' '[:upper:]' <<<"${name%%.*}" | tr -d ' ')
    case_ "save as $name" 1 "^error: ${name//./\\.}: cannot make the file: $device is a name Windows keeps for a device, with any extension; choose another name \(104\)$" -- "$module" encode ok.bmp "$name"
  done
else
  case_ "save as nul.ppm" 0 "^$" -- "$module" encode ok.bmp nul.ppm
fi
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
