#!/usr/bin/env bash
# Checks that the release is reproducible: makes it twice (scripts/release.sh
# --development, which builds only the DLL and the host), in two clones of
# the committed tree in two temporary folders of different names and depths,
# and compares the SHA-256 of the two QEL_PNM.dll files, of the two
# PlugInHost.exe files and of the two zips. Uncommitted changes are not part
# of the check. A development build carries the commit and its date, so the
# copies are clones, not archives; it needs no maker's address, so the check
# runs wherever the tests do.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h | --help) echo "usage: check-reproducible.sh  (no arguments; needs a git checkout)"; exit 0 ;;
  ?*) echo "usage: check-reproducible.sh  (no arguments)" >&2; exit 2 ;;
esac
if ! git rev-parse --verify -q HEAD >/dev/null; then
  echo "check-reproducible.sh: needs a git checkout with a commit" >&2
  exit 2
fi
head=$(git rev-parse HEAD)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copies=("$work/one" "$work/second/copy-of-the-tree")
for copy in "${copies[@]}"; do
  mkdir -p "$(dirname "$copy")"
  # The commit itself, whatever branch or worktree this is.
  git clone -q --no-checkout . "$copy"
  git -C "$copy" fetch -q origin HEAD
  git -C "$copy" checkout -q --detach "$head"
  echo "== development build in $copy"
  "$copy/scripts/release.sh" --development >"$copy.log" 2>&1 || { cat "$copy.log"; exit 1; }
done

status=0
for file in build/release/bin/QEL_PNM.dll build/release/bin/PlugInHost.exe "dist/*.zip"; do
  sums=()
  for copy in "${copies[@]}"; do
    # shellcheck disable=SC2086  # the zip's name is matched
    sums+=("$(cd "$copy" && sha256sum $file)")
  done
  if [ "${sums[0]}" = "${sums[1]}" ]; then
    echo "same: ${sums[0]}"
  else
    echo "DIFFERENT: ${sums[0]}"
    echo "           ${sums[1]}"
    status=1
  fi
done
[ $status -eq 0 ] && echo "== the release is reproducible" || echo "== the two releases differ"
exit $status
