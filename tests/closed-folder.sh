#!/usr/bin/env bash
# Runs a command while FOLDER, a file system of its own of 256 KiB, takes no
# new file but the file image.ppm in it stays writable (the immutable
# attribute, which root obeys too); then clears the attribute, unmounts and
# removes the folder:
#   closed-folder.sh FOLDER COMMAND [ARGUMENTS...]
# The command finds the folder in PNM_CLOSED_FOLDER. Exits 77, which the
# test takes as skipped, where the folder cannot be made so (not root).
set -u
case ${1:-} in
  -h | --help | "")
    echo "usage: closed-folder.sh FOLDER COMMAND [ARGUMENTS...]"
    [ -n "${1:-}" ]
    exit $?
    ;;
  -*)
    # Not a folder: it would reach mount and rm as an option.
    echo "closed-folder.sh: unknown option: $1" >&2
    echo "usage: closed-folder.sh FOLDER COMMAND [ARGUMENTS...]" >&2
    exit 2
    ;;
esac
folder=$1
shift
cleanup() {
  chattr -i "$folder" 2>/dev/null
  mountpoint -q "$folder" && umount "$folder"
  rm -rf "$folder"
}
cleanup
trap cleanup EXIT
mkdir -p "$folder" || exit 1
if ! mount -t tmpfs -o size=256k tmpfs "$folder" 2>/dev/null || ! : >"$folder/image.ppm" ||
  ! chattr +i "$folder" 2>/dev/null; then
  echo "closed-folder.sh: cannot mount a small file system at $folder and make it immutable (needs root): skipped"
  exit 77
fi
PNM_CLOSED_FOLDER=$folder "$@"
status=$?
[ $status -eq 0 ] || echo "closed-folder.sh: $1 ended with status $status"
exit $status
