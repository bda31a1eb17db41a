#!/usr/bin/env bash
# Makes the package a Windows user drops in:
#   dist/QEL_PNM-<version>-win64.zip  (QEL_PNM.dll, PlugInHost.exe, README.txt,
#                                      LICENSE.txt, CHANGELOG.md, THIRD-PARTY-NOTICES.txt)
#   dist/QEL_PNM-<version>-win64.zip.sha256
# and, when a signing certificate is given (see below), the same package with
# QEL_PNM.dll and PlugInHost.exe signed:
#   dist/QEL_PNM-<version>-win64-signed.zip and its .sha256
#
# A fresh configuration of the release preset builds only the DLL and the
# host; the install rules gather the files; the zip is written with every
# time stamp set to SOURCE_DATE_EPOCH (the last commit's date in a git
# checkout), the entries in name order and fixed permissions, so that two
# runs on one commit, in any folders, give the same bytes. A signature holds
# the time of signing, so only the unsigned package is reproducible.
#
# Signing (optional, with osslsigncode), from the environment:
#   PNM_SIGN_CERT           the code-signing certificate with its chain (PEM or DER)
#   PNM_SIGN_KEY            its private key (PEM or DER)
#   PNM_SIGN_PASS_FILE      a file holding the key's passphrase, if it has one
#   PNM_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server, so that the
#                           signature outlives the certificate
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: release.sh  (no arguments; writes the zip and its .sha256 into dist/;
  PNM_SIGN_CERT and PNM_SIGN_KEY add a signed zip, see the script's head)"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  ?*) echo "$usage" >&2; exit 2 ;;
esac

source scripts/source-date.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "release.sh: this is not a git checkout, so the release date is unknown;" >&2
  echo "set SOURCE_DATE_EPOCH (seconds since 1970) to the date of the sources" >&2
  exit 2
fi
if git rev-parse --show-toplevel >/dev/null 2>&1 && [ -n "$(git status --porcelain -- . 2>/dev/null)" ]; then
  echo "release.sh: warning: the tree has uncommitted changes; the package will not match the last commit" >&2
fi

signing=0
if [ -n "${PNM_SIGN_CERT:-}${PNM_SIGN_KEY:-}" ]; then
  if [ -z "${PNM_SIGN_CERT:-}" ] || [ -z "${PNM_SIGN_KEY:-}" ]; then
    echo "release.sh: signing needs both PNM_SIGN_CERT and PNM_SIGN_KEY" >&2
    exit 2
  fi
  for file in "$PNM_SIGN_CERT" "$PNM_SIGN_KEY" ${PNM_SIGN_PASS_FILE:+"$PNM_SIGN_PASS_FILE"}; do
    [ -r "$file" ] || { echo "release.sh: cannot read $file" >&2; exit 2; }
  done
  signing=1
  if [ -z "${PNM_SIGN_TIMESTAMP_URL:-}" ]; then
    echo "release.sh: warning: no PNM_SIGN_TIMESTAMP_URL: the signatures carry no time stamp, so Windows" \
      "stops trusting them when the certificate expires; set it to an RFC 3161 time-stamp server" >&2
  fi
fi
scripts/install-deps.sh

build=build/release
cmake --preset release --fresh >/dev/null
cmake --build --preset release --target QEL_PNM PlugInHost
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
name=QEL_PNM-$version-win64
# The zip's changelog speaks of the version it carries.
if ! grep -Eq "^## \[$version\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" CHANGELOG.md; then
  echo "release.sh: CHANGELOG.md has no section '## [$version] - YYYY-MM-DD' for this version" >&2
  exit 1
fi
mkdir -p dist
rm -f "dist/$name.zip" "dist/$name.zip.sha256" "dist/$name-signed.zip" "dist/$name-signed.zip.sha256"

# CPack's ZIP (cpack --config build/release/CPackConfig.cmake) holds the
# same files, and on CMake 3.25 it takes its times from SOURCE_DATE_EPOCH,
# but it is reproducible only for one user: libarchive stores each file's
# owner (uid and gid) in an extra field, and the permissions as the umask
# left them in the staging folder. Python's zipfile writes only what it is
# given. (The compressed bytes follow zlib, as the DLL follows the
# compilers: the same Debian release gives the same package.)
write_zip() {
  python3 - "$1" "$2" <<'PY'
import os, sys, time, zipfile
stage, target = sys.argv[1], sys.argv[2]
# A zip's time stamps start in 1980.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
names = sorted(os.listdir(stage))
expected = ["CHANGELOG.md", "LICENSE.txt", "PlugInHost.exe", "QEL_PNM.dll", "README.txt", "THIRD-PARTY-NOTICES.txt"]
if names != expected:
    sys.exit("release.sh: the install rules gave %s, expected %s" % (names, expected))
with zipfile.ZipFile(target, "w") as archive:
    for name in names:
        path = os.path.join(stage, name)
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 3  # Unix, so the permissions below are read
        entry.external_attr = (0o755 if name.endswith((".dll", ".exe")) else 0o644) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as source:
            archive.writestr(entry, source.read(), compresslevel=9)
PY
  (cd "$(dirname "$2")" && sha256sum "$(basename "$2")" >"$(basename "$2").sha256")
  echo "== $2"
  python3 -m zipfile -l "$2"
  cat "$2.sha256"
}

# Authenticode signatures on the two programs, into a copy of the stage: the
# unsigned files stay as they were built.
sign_programs() {
  local from=$1 to=$2 program
  local options=(-certs "$PNM_SIGN_CERT" -key "$PNM_SIGN_KEY" -h sha256 -n "QEL PNM Codec")
  [ -n "${PNM_SIGN_PASS_FILE:-}" ] && options+=(-readpass "$PNM_SIGN_PASS_FILE")
  [ -n "${PNM_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$PNM_SIGN_TIMESTAMP_URL")
  rm -rf "$to"
  cp -R "$from" "$to"
  for program in QEL_PNM.dll PlugInHost.exe; do
    rm -f "$to/$program"
    osslsigncode sign "${options[@]}" -in "$from/$program" -out "$to/$program" >/dev/null
  done
}

write_zip "$stage" "dist/$name.zip"
if [ $signing -eq 1 ]; then
  sign_programs "$stage" "$build/stage-signed"
  write_zip "$build/stage-signed" "dist/$name-signed.zip"
fi
