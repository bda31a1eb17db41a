#!/usr/bin/env bash
# The save's cases (FileSystem.* of the test program) on real file systems,
# each mounted for the run from a file through a loop device: ext4, XFS,
# btrfs, tmpfs, overlays as containers use over ext4, XFS and btrfs, and
# NTFS and exFAT through their FUSE drivers. Needs root; one the machine
# cannot make or mount is skipped with its name and why. Every mount and
# loop device goes on every way out, and each run mounts under a folder of
# its own. PNM_FS_SYSTEMS picks some of the systems by name and
# PNM_FS_TESTS some of the cases (a GoogleTest filter), for a run by hand.
set -euo pipefail
case ${1:-} in
  -h | --help)
    echo "usage: [PNM_FS_SYSTEMS='xfs btrfs'] [PNM_FS_TESTS='FileSystem.*'] file-systems.sh TEST-PROGRAM SAVE-CALL-SHIM"
    echo "  (as root; exit 77 when not)"
    exit 0
    ;;
esac
if [ $# -ne 2 ]; then
  echo "usage: file-systems.sh TEST-PROGRAM SAVE-CALL-SHIM" >&2
  exit 2
fi
tests=$1
shim=$2
if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting file systems from files needs root"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pnm-file-systems.XXXXXX")
# Other users reach the mounts: the in-place cases save as one.
chmod 0755 "$work"
mounts=()
loops=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

why=""
# A loop device over a new sparse file of SIZE; its name in $loop.
attach() {
  local image=$work/$1.img
  truncate -s "$2" "$image"
  if ! loop=$(losetup -f --show "$image" 2>&1); then
    why="no loop device ($loop)"
    return 1
  fi
  loops+=("$loop")
}
# Runs "$@" quietly; on failure notes its first line of output as the reason.
try() {
  local out
  if ! out=$("$@" 2>&1 </dev/null); then
    why="$1: $(printf '%s' "$out" | head -n 1)"
    return 1
  fi
}
need() {
  if ! command -v "$1" >/dev/null; then
    why="$1 is not installed"
    return 1
  fi
}
mounted() {
  mounts+=("$1")
  chmod 0755 "$1"
}

mount_block() { # TYPE SIZE MKFS...
  local type=$1 size=$2 dir=$work/$1
  shift 2
  need "$1" && attach "$type" "$size" && try "$@" "$loop" && mkdir -p "$dir" && try mount "$loop" "$dir" && mounted "$dir"
}
mount_ext4() { mount_block ext4 64M mkfs.ext4 -q -F; }
# XFS takes no file system under 300 MiB; the file stays sparse.
mount_xfs() { mount_block xfs 320M mkfs.xfs -q -f; }
mount_btrfs() { mount_block btrfs 160M mkfs.btrfs -q -f; }
mount_tmpfs() {
  mkdir -p "$work/tmpfs" && try mount -t tmpfs -o size=64m,mode=0755 tmpfs "$work/tmpfs" && mounted "$work/tmpfs"
}
# The layers on a small file system of their own, so that it can be filled:
# ext4, as containers most often have, and the two that clone, whose kind
# the overlay hides from its files. NAME SIZE MKFS...
mount_layers() {
  local name=$1 size=$2 dir=$work/$1 base=$work/$1-layers
  shift 2
  need "$1" && attach "$name" "$size" && try "$@" "$loop" && mkdir -p "$base" "$dir" &&
    try mount "$loop" "$base" && mounts+=("$base") && mkdir -p "$base/lower" "$base/upper" "$base/work" &&
    chmod 0755 "$base/lower" "$base/upper" &&
    try mount -t overlay overlay -o "lowerdir=$base/lower,upperdir=$base/upper,workdir=$base/work" "$dir" &&
    mounted "$dir"
}
mount_overlay() { mount_layers overlay 64M mkfs.ext4 -q -F; }
mount_overlay-xfs() { mount_layers overlay-xfs 320M mkfs.xfs -q -f; }
mount_overlay-btrfs() { mount_layers overlay-btrfs 160M mkfs.btrfs -q -f; }
mount_ntfs() {
  local dir=$work/ntfs
  need mkfs.ntfs && need ntfs-3g && attach ntfs 64M && try mkfs.ntfs -q -F -f "$loop" && mkdir -p "$dir" &&
    try ntfs-3g "$loop" "$dir" && mounts+=("$dir")
}
# mount.exfat-fuse takes a block device only, so through the loop device.
mount_exfat() {
  local dir=$work/exfat
  need mkfs.exfat && need mount.exfat-fuse && attach exfat 64M && try mkfs.exfat "$loop" && mkdir -p "$dir" &&
    try mount.exfat-fuse "$loop" "$dir" && mounts+=("$dir")
}

failed=()
ran=0
for system in ${PNM_FS_SYSTEMS:-ext4 xfs btrfs tmpfs overlay overlay-xfs overlay-btrfs ntfs exfat}; do
  why="it could not be mounted"
  if ! "mount_$system"; then
    echo "== $system: skipped: $why"
    continue
  fi
  echo "== $system"
  ran=$((ran + 1))
  if ! PNM_FS_FOLDER=${mounts[-1]} PNM_FS_NAME=$system LD_PRELOAD=$shim "$tests" --gtest_filter="${PNM_FS_TESTS:-FileSystem.*}"; then
    failed+=("$system")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed on: ${failed[*]}"
  exit 1
fi
if [ "$ran" -eq 0 ]; then
  echo "skipped: no file system could be mounted here"
  exit 77
fi
echo "the save's cases passed on $ran file systems"
