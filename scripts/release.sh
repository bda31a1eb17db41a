#!/usr/bin/env bash
# Makes the package a Windows user drops in:
#   dist/QEL_PNM-<version>-win64.zip  (QEL_PNM.dll, README.md, LICENSE, CHANGELOG.md)
#   dist/QEL_PNM-<version>-win64.zip.sha256
#
# A fresh configuration of the release preset builds only the DLL; the
# install rules gather the files; the zip is written with every time stamp
# set to SOURCE_DATE_EPOCH (the last commit's date in a git checkout), the
# entries in name order and fixed permissions, so that two runs on one
# commit, in any folders, give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h | --help) echo "usage: release.sh  (no arguments; writes the zip and its .sha256 into dist/)"; exit 0 ;;
  ?*) echo "usage: release.sh  (no arguments)" >&2; exit 2 ;;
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
scripts/install-deps.sh

build=build/release
cmake --preset release --fresh >/dev/null
cmake --build --preset release --target QEL_PNM
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
name=QEL_PNM-$version-win64
mkdir -p dist
rm -f "dist/$name.zip" "dist/$name.zip.sha256"

# CPack's ZIP (cpack --config build/release/CPackConfig.cmake) holds the
# same files, and on CMake 3.25 it takes its times from SOURCE_DATE_EPOCH,
# but it is reproducible only for one user: libarchive stores each file's
# owner (uid and gid) in an extra field, and the permissions as the umask
# left them in the staging folder. Python's zipfile writes only what it is
# given. (The compressed bytes follow zlib, as the DLL follows the
# compilers: the same Debian release gives the same package.)
python3 - "$stage" "dist/$name.zip" <<'PY'
import os, sys, time, zipfile
stage, target = sys.argv[1], sys.argv[2]
# A zip's time stamps start in 1980.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
names = sorted(os.listdir(stage))
expected = ["CHANGELOG.md", "LICENSE", "QEL_PNM.dll", "README.md"]
if names != expected:
    sys.exit("release.sh: the install rules gave %s, expected %s" % (names, expected))
with zipfile.ZipFile(target, "w") as archive:
    for name in names:
        path = os.path.join(stage, name)
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 3  # Unix, so the permissions below are read
        entry.external_attr = (0o755 if name.endswith(".dll") else 0o644) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as source:
            archive.writestr(entry, source.read(), compresslevel=9)
PY
(cd dist && sha256sum "$name.zip" >"$name.zip.sha256")
echo "== dist/$name.zip"
python3 -m zipfile -l "dist/$name.zip"
cat "dist/$name.zip.sha256"
