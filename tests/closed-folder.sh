#!/usr/bin/env bash
# Runs a command while FOLDER takes no new file but the file image.ppm in it
# stays writable (the immutable attribute, which root obeys too), then
# clears the attribute and removes the folder:
#   closed-folder.sh FOLDER COMMAND [ARGUMENTS...]
# The command finds the folder in PNM_CLOSED_FOLDER. Exits 77, which the
# test takes as skipped, where the attribute cannot be set.
set -u
case ${1:-} in
  -h | --help | "")
    echo "usage: closed-folder.sh FOLDER COMMAND [ARGUMENTS...]"
    [ -n "${1:-}" ]; exit $? ;;
esac
folder=$1
shift
chattr -i "$folder" 2>/dev/null
rm -rf "$folder"
mkdir -p "$folder" && : >"$folder/image.ppm" || exit 1
if ! chattr +i "$folder" 2>/dev/null; then
  echo "closed-folder.sh: cannot make $folder immutable (chattr +i needs root and ext4 or the like): skipped"
  rm -rf "$folder"
  exit 77
fi
PNM_CLOSED_FOLDER=$folder "$@"
status=$?
chattr -i "$folder"
rm -rf "$folder"
exit $status
