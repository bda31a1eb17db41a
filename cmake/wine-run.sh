#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix private to the build tree.
# The prefix is made once (wineboot -i), under a lock, so that parallel
# tests and test discovery share it.
set -euo pipefail
here=$(pwd)
build=${PNM_WINE_BUILD_DIR:-}
if [ -z "$build" ]; then
  # Walk up to the build tree's root, recognised by its CMakeCache.txt.
  dir=$here
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$here
  build=$dir
fi
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
(
  flock 9
  if [ ! -f "$WINEPREFIX/.initialised" ]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.initialised"
  fi
) 9>"$build/.wineprefix.lock"
exec wine "$@"
