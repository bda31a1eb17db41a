#!/usr/bin/env bash
# Runs a command while FOLDER, a memory-backed file system of its own that
# holds image.ppm and has no inode left, takes not even an empty new file
# (its creation fails with ENOSPC); then unmounts and removes the folder:
#   full-folder.sh FOLDER COMMAND [ARGUMENTS...]
# The command finds the folder in PNM_FULL_FOLDER. Exits 77, which the test
# takes as skipped, where the folder cannot be made so (not root).
set -u
case ${1:-} in
  -h | --help | "")
    echo "usage: full-folder.sh FOLDER COMMAND [ARGUMENTS...]"
    [ -n "${1:-}" ]
    exit $?
    ;;
  -*)
    # Not a folder: it would reach mount and rm as an option.
    echo "full-folder.sh: unknown option: $1" >&2
    echo "usage: full-folder.sh FOLDER COMMAND [ARGUMENTS...]" >&2
    exit 2
    ;;
esac
folder=$1
shift
cleanup() {
  mountpoint -q "$folder" && umount "$folder"
  rm -rf "$folder"
}
cleanup
trap cleanup EXIT
mkdir -p "$folder" || exit 1
# Two inodes: the folder's own and the image's.
if ! mount -t tmpfs -o size=256k,nr_inodes=2 tmpfs "$folder" 2>/dev/null ||
  ! printf 'P5 1 1 255\n\177' >"$folder/image.ppm" || : 2>/dev/null >"$folder/probe"; then
  echo "full-folder.sh: cannot mount a file system with no inode left at $folder (needs root): skipped"
  exit 77
fi
PNM_FULL_FOLDER=$folder "$@"
status=$?
[ $status -eq 0 ] || echo "full-folder.sh: $1 ended with status $status"
exit $status
