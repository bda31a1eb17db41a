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
#   check-release.sh unreleased SOURCE_DIR
#     with an entry under [Unreleased] in CHANGELOG.md: release.sh refuses
#     and names --development; with --development the zip, its README.txt
#     and the version blocks' texts bear the version with a development
#     mark (+dev.DATE), the blocks' pre-release flag is set, and a second
#     run gives the same bytes.
#   check-release.sh signed SOURCE_DIR WINE_RUNNER WINE_BUILD_DIR
#     signed with a throw-away certificate made here: the unsigned zip is
#     the same bytes as without signing, the signed programs verify, and the
#     signed host loads the signed DLL under Wine and decodes a file as the
#     unsigned pair does; a certificate that cannot be used ends the run with
#     release.sh's own line naming the step and the unsigned zip as
#     complete. Skipped (77) without osslsigncode or openssl.
#
# OBJDUMP names mingw-w64's objdump for check-dll.sh.
set -euo pipefail

usage="usage: check-release.sh version-bump SOURCE_DIR
       check-release.sh unreleased SOURCE_DIR
       check-release.sh signed SOURCE_DIR WINE_RUNNER WINE_BUILD_DIR"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  version-bump | unreleased) [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; } ;;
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

# Runs the copy's release script with the option or the environment given;
# its output is shown only when it fails.
release() {
  local tree=$1 options=()
  shift
  [ "${1:-}" != --development ] || { options=(--development); shift; }
  if ! env "$@" "$tree/scripts/release.sh" "${options[@]}" >"$work/release.log" 2>&1; then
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
  # Built with the placeholder web address, it says so.
  grep -q "warning: the web address is the placeholder" "$work/release.log" ||
    fail "a release with the placeholder web address gave no warning"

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

check_unreleased() {
  local tree=$work/tree
  copy_tree "$tree"
  local version
  version=$(project_version "$tree")
  # An entry of a change not yet released, as a branch adds one.
  sed -i 's/^## \[Unreleased\]$/&\n\n### Fixed\n\n- A change not yet released./' "$tree/CHANGELOG.md"
  if "$tree/scripts/release.sh" >"$work/refused.log" 2>&1; then
    fail "release.sh made a release of a tree with unreleased changes"
  fi
  grep -q -- "--development" "$work/refused.log" || fail "the refusal does not name --development: $(cat "$work/refused.log")"
  tail -1 "$work/refused.log" | grep -q '^release.sh: failed while checking the tree (status 1); complete: nothing$' ||
    fail "the refusal's last line is not release.sh's own: $(tail -1 "$work/refused.log")"
  [ -z "$(ls "$tree/dist" 2>/dev/null)" ] || fail "the refused release left files in dist/: $(ls "$tree/dist")"

  release "$tree" --development
  local mark
  mark=+dev.$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y%m%dT%H%M%S)
  local name=QEL_PNM-$version$mark-win64
  if [ "$(ls "$tree/dist")" != "$(printf '%s\n' "$name.zip" "$name.zip.sha256")" ]; then
    fail "dist/ holds '$(ls "$tree/dist" | tr '\n' ' ')', want only $name.zip and its .sha256"
    return
  fi
  cp "$tree/dist/$name.zip" "$work/first.zip"
  unpack "$tree/dist/$name.zip" "$work/unpacked"
  head -1 "$work/unpacked/README.txt" | grep -qF "QEL PNM Codec $version$mark " ||
    fail "README.txt does not open with the development version: $(head -1 "$work/unpacked/README.txt")"
  local header=$tree/build/release/Codecs/PlugIn/PNM/generated/PnmVersion.h
  grep -qx "#define PNM_VERSION_SUFFIX \"$mark\"" "$header" || fail "the version header does not carry the mark $mark"
  # The version blocks' texts with the mark and their pre-release flag.
  bash "$source_dir/tests/check-dll.sh" "$work/unpacked/QEL_PNM.dll" "$tree/Codecs/PlugIn/PNM/QEL_PNM.def" "$header" \
    "$work/unpacked/PlugInHost.exe" || fail "check-dll.sh on the development build"
  release "$tree" --development
  cmp -s "$work/first.zip" "$tree/dist/$name.zip" || fail "two development builds of one tree differ"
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
  # Signing is checked on a release: the entries that a tree under work has
  # under [Unreleased] are dropped from the copy, which else is refused.
  sed -i '/^## \[Unreleased\]$/,/^## \[[0-9]/{/^## \[/!{/^$/!d}}' "$tree/CHANGELOG.md"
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

  # A certificate osslsigncode cannot use: the run fails on release.sh's own
  # last line, which names the step and the unsigned zip as complete.
  echo "not a certificate" >"$work/signer/broken.pem"
  if PNM_SIGN_CERT="$work/signer/broken.pem" PNM_SIGN_KEY="$work/signer/key.pem" \
       "$tree/scripts/release.sh" >"$work/broken.log" 2>&1; then
    fail "release.sh signed with a broken certificate"
  fi
  tail -1 "$work/broken.log" |
    grep -q "^release.sh: failed while signing the programs (status [0-9]*); complete: dist/$name.zip and its .sha256\$" ||
    fail "a failed signing does not end on release.sh's own line: $(tail -3 "$work/broken.log")"
}

case $mode in
  version-bump) check_version_bump ;;
  unreleased) check_unreleased ;;
  signed) check_signed "$3" "$4" ;;
esac
if [ $failures -ne 0 ]; then
  echo "release check ($mode): $failures failed"
  exit 1
fi
echo "release check ($mode): passed"
