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
# A tree is a release when CHANGELOG.md's [Unreleased] section is empty and
# the project's version has its dated section: then the zip bears that
# version. A tree with unreleased entries is refused, or, with
# --development, made as a development build: the version followed by
# +dev.<the commit's date and time, UTC>, in the zip's name, the documents
# and the version blocks' texts, with their pre-release flag set. Both are
# reproducible.
#
# PNM_WEB_ADDRESS sets the maker's web address (a bare host name) that the
# registration shows and saved files link to; a published release is built
# with its maker's own, and without it release.sh warns.
#
# Signing (optional, with osslsigncode), from the environment:
#   PNM_SIGN_CERT           the code-signing certificate with its chain (PEM or DER)
#   PNM_SIGN_KEY            its private key (PEM or DER)
#   PNM_SIGN_PASS_FILE      a file holding the key's passphrase, if it has one
#   PNM_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server, so that the
#                           signature outlives the certificate
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: release.sh [--development]  (writes the zip and its .sha256 into dist/;
  --development makes a development build of a tree with unreleased changes;
  PNM_WEB_ADDRESS sets the maker's web address; PNM_SIGN_CERT and
  PNM_SIGN_KEY add a signed zip, see the script's head)"
development=0
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  --development) development=1; [ $# -eq 1 ] || { echo "$usage" >&2; exit 2; } ;;
  "") ;;
  *) echo "release.sh: unknown option: $1" >&2; echo "$usage" >&2; exit 2 ;;
esac

# Whatever ends the script, its last line says so: on a failure, the step
# that failed and what in dist/ is complete all the same.
step="checking the tree"
complete=()
finish() {
  local status=$?
  [ $status -eq 0 ] && return
  local done="nothing"
  [ ${#complete[@]} -eq 0 ] || done="${complete[*]}"
  echo "release.sh: failed while $step (status $status); complete: $done" >&2
}
trap finish EXIT

source scripts/source-date.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "release.sh: this is not a git checkout, so the release date is unknown;" >&2
  echo "set SOURCE_DATE_EPOCH (seconds since 1970) to the date of the sources" >&2
  exit 2
fi
if git rev-parse --show-toplevel >/dev/null 2>&1 && [ -n "$(git status --porcelain -- . 2>/dev/null)" ]; then
  echo "release.sh: warning: the tree has uncommitted changes; the package will not match the last commit" >&2
fi

# The version from the project line, and whether the changelog has released it.
version=$(sed -n 's/^project(QEL_PNM VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no version in the project line of CMakeLists.txt" >&2; exit 1; }
# The lines under [Unreleased] that are neither blank nor a heading of kind.
unreleased=$(awk '/^## \[Unreleased\]/ { inside = 1; next } /^## / { inside = 0 }
  inside && NF && !/^### / { print }' CHANGELOG.md)
suffix=
if [ -n "$unreleased" ]; then
  if [ $development -eq 0 ]; then
    echo "release.sh: CHANGELOG.md has changes under [Unreleased], so this tree is not release $version:" >&2
    echo "  to release them, raise the version in CMakeLists.txt and move them into its dated section;" >&2
    echo "  for a build to try out, run release.sh --development" >&2
    exit 1
  fi
  # The commit's date makes the mark: the same commit gives the same bytes.
  suffix=+dev.$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y%m%dT%H%M%S)
  echo "release.sh: a development build, $version$suffix: CHANGELOG.md has unreleased changes" >&2
fi
# The zip's changelog speaks of the version it carries.
if ! grep -Eq "^## \[$version\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" CHANGELOG.md; then
  echo "release.sh: CHANGELOG.md has no section '## [$version] - YYYY-MM-DD' for this version" >&2
  exit 1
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
step="installing the tools"
scripts/install-deps.sh

step="configuring the release build"
build=build/release
configure=(-DPNM_VERSION_SUFFIX="$suffix")
[ -z "${PNM_WEB_ADDRESS:-}" ] || configure+=(-DPNM_WEB_ADDRESS="$PNM_WEB_ADDRESS")
cmake --preset release --fresh "${configure[@]}" >/dev/null
web_address=$(sed -n 's/^PNM_WEB_ADDRESS:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$web_address" = www.example.com ]; then
  echo "release.sh: warning: the web address is the placeholder www.example.com; a published release is built" \
    "with its maker's own: PNM_WEB_ADDRESS=HOST-NAME scripts/release.sh" >&2
fi
step="building the DLL and the host"
cmake --build --preset release --target QEL_PNM PlugInHost
step="gathering the files"
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null

name=QEL_PNM-$version$suffix-win64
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

step="writing dist/$name.zip"
write_zip "$stage" "dist/$name.zip"
complete+=("dist/$name.zip and its .sha256")
if [ $signing -eq 1 ]; then
  step="signing the programs"
  sign_programs "$stage" "$build/stage-signed"
  step="writing dist/$name-signed.zip"
  write_zip "$build/stage-signed" "dist/$name-signed.zip"
  complete+=("dist/$name-signed.zip and its .sha256")
fi
