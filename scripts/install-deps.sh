#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if one is
# missing, and any named as arguments. Runs apt-get as root, or through sudo.
#
#   install-deps.sh [--clang] [PACKAGE...]
#
# --clang adds clang and its sanitizer runtimes, which only the fuzz targets
# need (the sanitizer presets build with g++).
set -euo pipefail

usage="usage: install-deps.sh [--clang] [PACKAGE...]
  installs what the build and the tests need; --clang adds clang for the fuzz targets"
packages=(
  cmake ninja-build g++ python3 file git
  googletest                       # sources, built for both targets
  mingw-w64 wine wine64            # the Windows DLL (and its objdump) and running it
  icoutils                         # wrestool, icotool: checking the DLL's resources
  netpbm imagemagick               # peers that read and write PNM files
  strace                           # the read calls' check (tests/check-read-calls.sh)
  clang-format                     # the format check
  osslsigncode openssl             # signing a release; a throw-away certificate for its test
  # the file systems the save is tried on, mounted from files (e2fsprogs and
  # mount, for ext4, tmpfs and overlay, come with every Debian system)
  btrfs-progs xfsprogs ntfs-3g exfatprogs exfat-fuse fuse3
)
for argument in "$@"; do
  case $argument in
    -h | --help) echo "$usage"; exit 0 ;;
    # libclang-rt-dev follows Debian's default clang, as the clang package does.
    --clang) packages+=(clang libclang-rt-dev) ;;
    -*) echo "install-deps.sh: unknown option $argument" >&2; echo "$usage" >&2; exit 2 ;;
    *) packages+=("$argument") ;;
  esac
done

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps.sh: this is not a Debian system (no dpkg-query). Install these packages," >&2
  echo "or what your system calls them, with its package manager: ${packages[*]}" >&2
  exit 1
fi
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "install-deps.sh: these Debian packages are missing and there is no apt-get: ${missing[*]}" >&2
  echo "Install them, or what your system calls them, with its package manager." >&2
  exit 1
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}), or install sudo." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
