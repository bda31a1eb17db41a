#!/usr/bin/env bash
# Makes the release (scripts/release.sh) from a copy of the source tree and
# checks what a user would get:
#
#   check-release.sh version-bump SOURCE_DIR
#     with the patch number of the project line raised by one: the zip is
#     named after the new version, its programs are stripped, the DLL and
#     the host in it carry that version in every field of their version
#     blocks (tests/check-dll.sh), while the registration's version text
#     stays as it was.
#   check-release.sh signed SOURCE_DIR WINE_RUNNER WINE_BUILD_DIR
#     signed with a throw-away certificate made here: the unsigned zip is
#     the same bytes as without signing, the signed programs verify, and the
#     signed host loads the signed DLL under Wine and decodes a file as the
#     unsigned pair does. Skipped (77) without osslsigncode or openssl.
#
# OBJDUMP names mingw-w64's objdump for check-dll.sh.
set -euo pipefail

usage="usage: check-release.sh version-bump SOURCE_DIR
       check-release.sh signed SOURCE_DIR WINE_RUNNER WINE_BUILD_DIR"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  version-bump) [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; } ;;
  signed) [ $# -eq 4 ] || { echo "$usage" >&2; exit 2; } ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
mode=$1
source_dir=$(cd "$2" && pwd)

if [ "$mode" = signed ]; then
  for tool in osslsigncode openssl; do
    if ! command -v "$tool" >/dev/null; then
      echo "signed release: skipped, $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The copy is no git checkout, so the release takes its date from here.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1798070400}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The sources as they are, without what builds and releases left in them.
copy_tree() {
  mkdir -p "$1"
  tar -C "$source_dir" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# Runs the copy's release script with the environment given; its output
# is shown only when it fails.
release() {
  local tree=$1
  shift
  if ! env "$@" "$tree/scripts/release.sh" >"$work/release.log" 2>&1; then
    cat "$work/release.log"
    echo "FAILED: scripts/release.sh"
    exit 1
  fi
}

unpack() {
  mkdir -p "$2"
  python3 -m zipfile -e "$1" "$2"
}

project_version() {
  sed -n 's/^project(QEL_PNM VERSION \([0-9][0-9.]*\) .*/\1/p' "$1/CMakeLists.txt"
}

check_version_bump() {
  local tree=$work/tree
  copy_tree "$tree"
  local old major minor patch new
  old=$(project_version "$tree")
  IFS=. read -r major minor patch <<<"$old"
  [[ $patch =~ ^[0-9]+$ ]] || { fail "no MAJOR.MINOR.PATCH in the project line of CMakeLists.txt: '$old'"; return; }
  new=$major.$minor.$((patch + 1))
  # What a patch release changes: the project line and a changelog section.
  sed -i "s/^project(QEL_PNM VERSION $old /project(QEL_PNM VERSION $new /" "$tree/CMakeLists.txt"
  sed -i "s/^## \[Unreleased\]\$/&\n\n## [$new] - $(date -u -d "@$SOURCE_DATE_EPOCH" +%F)\n\n- A patch release./" \
    "$tree/CHANGELOG.md"
  release "$tree"

  local zip=$tree/dist/QEL_PNM-$new-win64.zip
  if [ ! -f "$zip" ]; then
    fail "no zip named after version $new:" "$(ls "$tree/dist")"
    return
  fi
  unpack "$zip" "$work/unpacked"
  # Both programs ship without symbols or debugging sections.
  local program
  for program in QEL_PNM.dll PlugInHost.exe; do
    if ! "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -t "$work/unpacked/$program" | grep -qx 'no symbols' ||
       "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -h "$work/unpacked/$program" | grep -q '\.debug'; then
      fail "$program in the zip is not stripped"
    fi
  done
  local header=$tree/build/release/Codecs/PlugIn/PNM/generated/PnmVersion.h
  grep -qx "#define PNM_VERSION_PATCH $((patch + 1))" "$header" || fail "the version header does not carry patch $((patch + 1))"
  grep -qx "#define PNM_VERSION_TEXT \"$new\"" "$header" || fail "the version header does not carry the text $new"
  # Every field of the version block against the bumped version, and the
  # registration's text still naming major and minor only.
  bash "$source_dir/tests/check-dll.sh" "$work/unpacked/QEL_PNM.dll" "$tree/Codecs/PlugIn/PNM/QEL_PNM.def" "$header" \
    "$work/unpacked/PlugInHost.exe" ||
    fail "check-dll.sh on the DLL of version $new"
}

# The test PPM: 2 x 1 pixels, red and blue, so that a swapped channel shows.
write_sample() {
  printf 'P6\n2 1\n255\n\377\000\000\000\000\377' >"$1"
}

# Loads the package's DLL with the package's host under Wine, from inside
# the package's folder as a user would, and decodes the sample.
run_package() {
  local folder=$1 runner=$2
  write_sample "$folder/sample.ppm"
  (cd "$folder" && "$runner" PlugInHost.exe QEL_PNM.dll info >info.txt 2>&1) ||
    { fail "PlugInHost.exe info in $folder:" "$(cat "$folder/info.txt")"; return; }
  grep -q '^module files: *QEL_PNM.dll' "$folder/info.txt" || fail "PlugInHost.exe info in $folder printed: $(cat "$folder/info.txt")"
  (cd "$folder" && "$runner" PlugInHost.exe QEL_PNM.dll decode sample.ppm sample.bmp >decode.txt 2>&1) ||
    { fail "PlugInHost.exe decode in $folder:" "$(cat "$folder/decode.txt")"; return; }
  # The BMP's one row, blue-green-red: red, then blue.
  python3 - "$folder/sample.bmp" <<'PY' || fail "the decoded sample in $folder shows other pixels"
import struct, sys
data = open(sys.argv[1], "rb").read()
(offset,) = struct.unpack_from("<I", data, 10)
sys.exit(0 if data[offset:offset + 6] == b"\0\0\xff\xff\0\0" else 1)
PY
}

check_signed() {
  local runner=$1
  export PNM_WINE_BUILD_DIR=$2
  local tree=$work/tree
  copy_tree "$tree"
  local name
  name=QEL_PNM-$(project_version "$tree")-win64

  release "$tree"
  cp "$tree/dist/$name.zip" "$work/plain.zip"

  # A throw-away code-signing certificate, valid for a day.
  mkdir "$work/signer"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=QEL PNM throw-away test signer" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/signer/key.pem" -out "$work/signer/cert.pem" 2>/dev/null
  release "$tree" PNM_SIGN_CERT="$work/signer/cert.pem" PNM_SIGN_KEY="$work/signer/key.pem"
  # Without a time-stamp server the signatures expire with the certificate.
  grep -q "warning: no PNM_SIGN_TIMESTAMP_URL" "$work/release.log" ||
    fail "signing without a time-stamp server gave no warning"

  cmp -s "$work/plain.zip" "$tree/dist/$name.zip" || fail "signing changed the unsigned zip"
  [ -f "$tree/dist/$name-signed.zip" ] || { fail "no $name-signed.zip"; return; }
  (cd "$tree/dist" && sha256sum --quiet -c "$name-signed.zip.sha256") || fail "the signed zip's checksum"

  local unsigned="$work/unsigned package" signed="$work/signed package" file
  unpack "$tree/dist/$name.zip" "$unsigned"
  unpack "$tree/dist/$name-signed.zip" "$signed"
  [ "$(ls "$unsigned")" = "$(ls "$signed")" ] || fail "the two zips hold different files"
  for file in CHANGELOG.md LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt; do
    cmp -s "$unsigned/$file" "$signed/$file" || fail "$file differs between the signed and the unsigned zip"
  done
  for file in QEL_PNM.dll PlugInHost.exe; do
    osslsigncode verify -CAfile "$work/signer/cert.pem" -in "$signed/$file" >"$work/verify.txt" 2>&1 ||
      fail "the signature of $file does not verify:" "$(tail -3 "$work/verify.txt")"
    if osslsigncode verify -in "$unsigned/$file" >/dev/null 2>&1; then
      fail "the unsigned zip's $file carries a signature"
    fi
  done

  run_package "$unsigned" "$runner"
  run_package "$signed" "$runner"
  cmp -s "$unsigned/sample.bmp" "$signed/sample.bmp" || fail "the signed DLL decodes the sample differently"
}

case $mode in
  version-bump) check_version_bump ;;
  signed) check_signed "$3" "$4" ;;
esac
if [ $failures -ne 0 ]; then
  echo "release check ($mode): $failures failed"
  exit 1
fi
echo "release check ($mode): passed"
