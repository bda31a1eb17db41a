#!/usr/bin/env bash
# Makes the package a Windows user drops in:
#   dist/QEL_PNM-<version>-win64.zip  (QEL_PNM.dll, PlugInHost.exe, README.txt,
#                                      LICENSE.txt, CHANGELOG.md, SECURITY.md,
#                                      THIRD-PARTY-NOTICES.txt)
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
# One build per version: a tree is release X.Y.Z (the project line's
# version) only in a clone with its history, with no uncommitted changes,
# nothing under CHANGELOG.md's [Unreleased], and at the commit that dated
# X.Y.Z's section (scripts/release-history.sh) or a later one that changed
# nothing shipped (anything but the files listed in `unshipped` below);
# every dated section must read as it did in its release commit. Anything
# else is refused, with every reason. The release prints the tag to make,
# vX.Y.Z, on that commit.
#
# --development makes a development build of any tree: a pre-release of the
# next version (the project line's if it has no dated section yet, else its
# next patch, or minor where [Unreleased] has entries other than Fixed and
# Security), -dev.<the commit's date and time, UTC> and the commit,
# +<12 hex digits>, with .dirty for uncommitted changes:
# QEL_PNM-1.3.1-dev.20270104T120000+0123456789ab-win64.zip, in the zip's
# name, the documents and the version blocks' texts, their pre-release flag
# set. It is reproducible as a release is. --check says what the tree is and
# builds nothing (exit 0 for a release, 1 otherwise).
#
# The maker's addresses, from the environment; a release needs both, a
# development build goes without them:
#   PNM_WEB_ADDRESS         the web address (a bare host name) that the
#                           registration shows and saved files link to; not
#                           the placeholder www.example.com
#   PNM_REPOSITORY_ADDRESS  the repository the zip is published from
#                           (https://...), whose issue tracker and private
#                           vulnerability reporting README.txt sends users to
#
# Signing (optional, with osslsigncode), from the environment:
#   PNM_SIGN_CERT           the code-signing certificate with its chain (PEM or DER)
#   PNM_SIGN_KEY            its private key (PEM or DER)
#   PNM_SIGN_PASS_FILE      a file holding the key's passphrase, if it has one
#   PNM_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server, so that the
#                           signature outlives the certificate
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: release.sh [--development | --check]  (writes the zip and its .sha256 into dist/)
  without an option: the release of a committed tree that is its version, with
    PNM_WEB_ADDRESS=HOST-NAME PNM_REPOSITORY_ADDRESS=https://... set to the maker's own;
  --development: a development build of any tree, a pre-release of the next version;
  --check: says whether the tree is a release and why, and builds nothing;
  PNM_SIGN_CERT and PNM_SIGN_KEY add a signed zip, see the script's head"
mode=release
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  --development) mode=development ;;
  --check) mode=check ;;
  "") ;;
  *) echo "release.sh: unknown option: $1" >&2; echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }

# Whatever ends the script, its last line says so: on a failure, the step
# that failed and what in dist/ is complete all the same.
step="checking the tree"
complete=()
finish() {
  local status=$?
  [ $status -eq 0 ] && return
  [ "$mode" != check ] || return
  local done="nothing"
  [ ${#complete[@]} -eq 0 ] || done="${complete[*]}"
  echo "release.sh: failed while $step (status $status); complete: $done" >&2
}
trap finish EXIT

# What a commit after a release may change and still build that release:
# the files no build of the zip reads. Everything else ships (the sources,
# the build files, the packaging, the documents in the zip, this script).
unshipped=(tests fuzz bench docs .ci README.md CONTRIBUTING.md .clang-format .editorconfig .gitignore
           scripts/bench.sh scripts/bench-tables.py scripts/build.sh scripts/check-format.sh
           scripts/check-reproducible.sh scripts/fuzz.sh scripts/main-job.sh scripts/make-samples.py
           scripts/test-all.sh)

source scripts/source-date.sh
source scripts/release-history.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "release.sh: this is not a git checkout, so the date of the sources is unknown;" >&2
  echo "set SOURCE_DATE_EPOCH (seconds since 1970) to it for a development build: a release is made from a clone" >&2
  exit 2
fi
checkout=0
if command -v git >/dev/null && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ] &&
   git rev-parse -q --verify HEAD >/dev/null; then
  checkout=1
fi

# The version from the project line, and whether the changelog has released it.
version=$(sed -n 's/^project(QEL_PNM VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "release.sh: no MAJOR.MINOR.PATCH version in the project line of CMakeLists.txt" >&2; exit 1; }
# The lines under [Unreleased] that are neither blank nor a heading of kind,
# each after the heading it stands under.
unreleased=$(awk '/^## \[Unreleased\]/ { inside = 1; next } /^## / { inside = 0 }
  inside && /^### / { kind = $2; next } inside && NF { print (kind == "" ? "-" : kind) ": " $0 }' CHANGELOG.md)
dated=0
grep -Eq "^## \[${version//./\\.}\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" CHANGELOG.md && dated=1
changes=
[ $checkout -eq 0 ] || changes=$(git status --porcelain --untracked-files=normal)

# Every reason this tree is not release $version.
refusals=()
refuse() { refusals+=("$*"); }
# The first five of the lines on stdin, on one line, and how many more.
first_names() {
  awk 'NR <= 5 { printf "%s%s", (NR > 1 ? ", " : ""), $0 } END { if (NR > 5) printf " and %d more", NR - 5 }'
}
release_commit=
if [ $checkout -eq 0 ]; then
  refuse "this tree is no git checkout (an archive or a copy), so nothing shows which commit it is; a release is made from a clone of the repository"
elif [ "$(git rev-parse --is-shallow-repository)" = true ]; then
  refuse "this clone is shallow: its history cannot show which commit dated $version (git fetch --unshallow)"
fi
if [ -n "$unreleased" ]; then
  refuse "CHANGELOG.md has changes under [Unreleased]: to release them, raise the version in CMakeLists.txt and move them into its dated section"
fi
if [ $dated -eq 0 ]; then
  refuse "CHANGELOG.md has no section '## [$version] - YYYY-MM-DD' for the project's version"
fi
if [ -n "$changes" ]; then
  refuse "the tree has uncommitted changes: $(cut -c4- <<<"$changes" | first_names); commit them first"
fi
if [ $checkout -eq 1 ] && [ "$(git rev-parse --is-shallow-repository)" = false ]; then
  if [ $dated -eq 1 ]; then
    release_commit=$(release_commit "$version")
    if [ -z "$release_commit" ]; then
      refuse "no commit of this history dated $version's section (commit it first)"
    else
      shipped=$(git diff --name-only "$release_commit" HEAD -- . "${unshipped[@]/#/:(exclude)}")
      if [ -n "$shipped" ]; then
        refuse "commit ${release_commit:0:12} is release $version, and later commits changed what ships:" \
          "$(first_names <<<"$shipped"); release them as a new version"
      fi
      tagged=$(git rev-parse -q --verify "refs/tags/v$version^{commit}" || true)
      if [ -n "$tagged" ] && [ "$tagged" != "$release_commit" ]; then
        refuse "the tag v$version names commit ${tagged:0:12}, not the release commit ${release_commit:0:12}"
      fi
    fi
  fi
  if ! sections=$(check_dated_sections); then
    refuse "a dated section of CHANGELOG.md reads otherwise than in its release commit:" \
      "$(grep -v ': as in its release commit' <<<"$sections" | tr '\n' ' ')"
  fi
fi
# The maker's addresses, which a release carries to every user.
web_address=${PNM_WEB_ADDRESS:-www.example.com}
if [ "$web_address" = www.example.com ]; then
  refuse "the web address is the placeholder www.example.com, which the registration would show and every saved file link to: set PNM_WEB_ADDRESS to the maker's own host name"
fi
if [ -z "${PNM_REPOSITORY_ADDRESS:-}" ]; then
  refuse "no repository address, so README.txt could not say where to report a fault or a vulnerability: set PNM_REPOSITORY_ADDRESS to the address of the repository the zip is published from"
fi

# A development build's version: a pre-release of the next version, which
# sorts after the last release and before the next.
development_version() {
  local major minor patch next
  IFS=. read -r major minor patch <<<"$version"
  if [ $dated -eq 0 ]; then
    next=$version
  elif [ -n "$unreleased" ] && grep -qv '^\(Fixed\|Security\): ' <<<"$unreleased"; then
    next=$major.$((minor + 1)).0
  else
    next=$major.$minor.$((patch + 1))
  fi
  local build=
  if [ $checkout -eq 1 ]; then
    build=+$(git rev-parse HEAD | cut -c1-12)
    [ -z "$changes" ] || build=$build.dirty
  fi
  echo "$next-dev.$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y%m%dT%H%M%S)$build"
}

development=
case $mode in
  check)
    if [ ${#refusals[@]} -eq 0 ]; then
      echo "release $version: commit $release_commit; its tag: v$version"
      exit 0
    fi
    echo "not release $version:"
    printf '  %s\n' "${refusals[@]}"
    echo "a development build: $(development_version)"
    exit 1
    ;;
  release)
    if [ ${#refusals[@]} -ne 0 ]; then
      echo "release.sh: this tree is not release $version:" >&2
      printf '  %s\n' "${refusals[@]}" >&2
      echo "  for a build to try out, run release.sh --development" >&2
      exit 1
    fi
    # The release commit's date, also from a later commit that changed
    # nothing shipped: one version, one build.
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$release_commit")
    export SOURCE_DATE_EPOCH
    ;;
  development)
    development=$(development_version)
    echo "release.sh: a development build, $development" >&2
    ;;
esac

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
configure=(-DPNM_DEVELOPMENT_VERSION="$development" -DPNM_WEB_ADDRESS="$web_address"
           -DPNM_REPOSITORY_ADDRESS="${PNM_REPOSITORY_ADDRESS:-}")
cmake --preset release --fresh "${configure[@]}" >/dev/null
step="building the DLL and the host"
cmake --build --preset release --target QEL_PNM PlugInHost
step="gathering the files"
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null

name=QEL_PNM-${development:-$version}-win64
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
expected = ["CHANGELOG.md", "LICENSE.txt", "PlugInHost.exe", "QEL_PNM.dll", "README.txt", "SECURITY.md",
            "THIRD-PARTY-NOTICES.txt"]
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
if [ -z "$development" ]; then
  echo "== release $version is commit $release_commit; once it is published, tag it:"
  echo "   git tag -a v$version -m \"QEL PNM Codec $version\" $release_commit && git push origin v$version"
fi
