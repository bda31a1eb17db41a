#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named
# as arguments, if one is missing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 file
  googletest                       # sources, built for both targets
  mingw-w64 wine wine64            # the Windows DLL (and its objdump) and running it
  icoutils                         # wrestool, icotool: checking the DLL's resources
  netpbm imagemagick               # peers that read and write PNM files
  clang libclang-rt-14-dev         # sanitizers and fuzzing
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
