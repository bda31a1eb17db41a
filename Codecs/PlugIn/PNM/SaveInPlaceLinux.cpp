// The image put over the target itself on Linux (room, snapshot, clone or
// copy, cut and sync): see SaveInPlaceLinux.h.
#include "SaveInPlaceLinux.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace linux_save {

int OpenTargetItself(int folder, const char* leaf, dev_t device, ino_t inode, std::uint64_t& oldLength) {
  const int descriptor = openat(folder, leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor == -1) return -1;
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || status.st_dev != device || status.st_ino != inode ||
      !S_ISREG(status.st_mode)) {
    close(descriptor);
    return -1;
  }
  oldLength = static_cast<std::uint64_t>(status.st_size);
  return descriptor;
}

// Forces the written bytes to the disk. A file system that cannot (some
// network and user-space ones) has nothing better to offer and is no error.
bool SyncToDisk(int descriptor) {
  return fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS;
}

// Cuts the target written in place to the image's `length`, forces it to
// the disk and checks that it holds that length: a file of the kernel's own
// (in /proc or /sys) takes the writes but keeps no such bytes. A target
// that has its length already is not cut: a cut inside a block zeroes the
// rest of it, which where the block is shared with a clone takes a new one
// (XFS failed so on a full disk, with the image already in place).
bool FinishInPlace(int descriptor, off_t length) {
  struct stat written {};
  return length >= 0 && fstat(descriptor, &written) == 0 &&
         (written.st_size == length || ftruncate(descriptor, length) == 0) && SyncToDisk(descriptor) &&
         fstat(descriptor, &written) == 0 && written.st_size == length;
}

namespace {

// The file systems that write an overwrite to new blocks (copy-on-write or
// log-structured), by their statfs type: btrfs, ZFS, bcachefs, F2FS, NILFS.
// There rewriting a file takes as much new room as is written, however
// long the file was before.
bool RewriteNeedsNewRoom(const struct statfs& system) {
  constexpr std::uint32_t kTypes[] = {0x9123683Eu, 0x2FC12FC1u, 0xCA451A4Eu, 0xF2F52010u, 0x3434u};
  const auto type = static_cast<std::uint32_t>(system.f_type);
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// An overlay's statfs type, which hides the kind of its upper layer.
constexpr std::uint32_t kOverlayType = 0x794C7630u;

// Whether bytes can be written over the file `descriptor` without running
// out of room midway. Where overwrites go to new blocks, those are found
// only as the bytes arrive: no room can be claimed for them, and neither
// the free room (an estimate) nor anything an unprivileged process can
// read counts a quota group's limit, so nothing is written over such a
// file. The same on an overlay, whose upper layer could be such a file
// system, unless a refused clone has shown that it shares no blocks
// (`sharesNoBlocks`). Elsewhere an overwrite takes no new room but for the
// growth, the holes and the blocks shared with a clone, which ReserveLength
// claims.
bool MayRewriteInPlace(int descriptor, bool sharesNoBlocks) {
  struct statfs system {};
  if (fstatfs(descriptor, &system) != 0) return true;
  if (static_cast<std::uint32_t>(system.f_type) == kOverlayType) return sharesNoBlocks;
  return !RewriteNeedsNewRoom(system);
}

}  // namespace

// Whether a failed fallocate says the room is not there, rather than that
// the file system cannot claim it so (which leaves the write to find out).
bool IsShortOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Makes room for `length` bytes in the target before a byte of it changes,
// so that a full disk or a file-size limit fails here, with the old file
// whole, also when the image is not longer than the old file: the old
// bytes' blocks are claimed too, as a hole in a sparse file or a block it
// shares with a clone takes new room when written (XFS unshares them first).
// Where the file system cannot reserve, growing the file at least meets the
// size limit. Whatever a failed attempt grew is cut off again.
bool ReserveLength(int descriptor, std::uint64_t wanted, std::uint64_t oldLength, bool sharesNoBlocks) {
  if (wanted > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (!MayRewriteInPlace(descriptor, sharesNoBlocks)) return false;
  const auto overwritten = static_cast<off_t>(std::min(wanted, oldLength));
  if (overwritten > 0 &&
      ((fallocate(descriptor, FALLOC_FL_UNSHARE_RANGE, 0, overwritten) != 0 && IsShortOfRoom(errno)) ||
       (fallocate(descriptor, 0, 0, overwritten) != 0 && IsShortOfRoom(errno))))
    return false;
  if (wanted <= oldLength) return true;
  const auto length = static_cast<off_t>(wanted);
  // Only the growth: the old bytes are claimed above, and where the system
  // has no fallocate, glibc's stand-in reads the range below the old end,
  // which a target opened for writing only refuses (ntfs-3g, exfat-fuse).
  const auto old = static_cast<off_t>(oldLength);
  const int refused = posix_fallocate(descriptor, old, length - old);
  if (refused == 0) return true;
  if ((refused == EOPNOTSUPP || refused == EINVAL || refused == ENOSYS) && ftruncate(descriptor, length) == 0)
    return true;
  // Should even the cut fail, the old bytes are whole with zeros after them.
  const bool cutBack = ftruncate(descriptor, static_cast<off_t>(oldLength)) == 0;
  static_cast<void>(cutBack);
  return false;
}

namespace {

// Copies the bytes from `start` to `length` of `from` to the same place in
// `to`, in the kernel where it can, else through `buffer`.
bool CopyBytes(int from, int to, off_t start, off_t length, char* buffer, std::size_t bufferSize) {
  if (lseek(to, start, SEEK_SET) != start) return false;
  off_t done = start;
  while (done < length) {
    const auto chunk = static_cast<std::size_t>(length - done);
    ssize_t sent = sendfile(to, from, &done, chunk);
    if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
      const std::size_t size = chunk < bufferSize ? chunk : bufferSize;
      sent = pread(from, buffer, size, done);
      if (sent > 0) sent = pwrite(to, buffer, static_cast<std::size_t>(sent), done);
      if (sent > 0) done += sent;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
  }
  return true;
}

// Whether a refused clone left the target as it was and the bytes may be
// copied instead: a file system without clones (ext4, tmpfs, FUSE), two
// file systems (a target mounted from elsewhere), files the file system
// will not let share blocks, or a range it takes only in whole blocks.
bool IsCloneRefusal(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS || error == EXDEV || error == EINVAL ||
         error == EBADF || error == EPERM || error == ETXTBSY || error == EISDIR;
}

enum class Clone { Done, Unsupported, Refused, Failed };

// Makes the target share the blocks of the complete image in `scratch`
// (FICLONE, as btrfs and XFS do), so that no byte is written over it and
// no data room is taken: a write over shared blocks needs new ones, which
// a full disk or a quota can refuse midway. A target longer than the image
// takes the clone only in whole blocks (the system puts no partial block in
// the middle of a file): then those are cloned, the target cut after them
// (a cut on a block boundary frees room and takes none) and the image's
// last partial block cloned onto the end. Refused with the target as it was
// where the file system does not clone; Unsupported where it has no clones
// for these files at all.
Clone CloneInto(int scratch, int target, off_t length, off_t oldLength) {
  if (ioctl(target, FICLONE, scratch) == 0) return Clone::Done;
  if (!IsCloneRefusal(errno)) return Clone::Failed;
  if (errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS) return Clone::Unsupported;
  struct stat status {};
  if (errno != EINVAL || length >= oldLength || fstat(target, &status) != 0 || status.st_blksize <= 0)
    return Clone::Refused;
  const off_t whole = length - length % status.st_blksize;
  file_clone_range range{};
  range.src_fd = scratch;
  range.src_length = static_cast<std::uint64_t>(whole);
  if (whole != 0 && ioctl(target, FICLONERANGE, &range) != 0)
    return IsCloneRefusal(errno) ? Clone::Refused : Clone::Failed;
  range.src_offset = static_cast<std::uint64_t>(whole);
  range.src_length = 0;  // to the image's end
  range.dest_offset = static_cast<std::uint64_t>(whole);
  return ftruncate(target, whole) == 0 && ioctl(target, FICLONERANGE, &range) == 0 ? Clone::Done : Clone::Failed;
}

// What a snapshot of the target came to.
enum class Snapshot { Made, NoRoom, None };

// A file of the saver's own, without a name, that shares every block of
// the target (a reflink snapshot), made before a clone changes the target:
// the file system reserves a clone's bookkeeping extent by extent, so one
// can be refused after its first step, and the snapshot is then cloned
// back (RestoreFrom). It takes no room for data. NoRoom where even its
// bookkeeping has none (the save fails with the target untouched); None
// where the file system does not clone, or the target cannot be read
// through /proc, or the folder has no unnamed files: the clone goes on
// without it.
Snapshot SnapshotOf(int folder, int target, int& snapshot) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", target);
  const int readable = open(self, O_RDONLY | O_CLOEXEC);
  snapshot = readable == -1 ? -1 : openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool made = snapshot != -1 && ioctl(snapshot, FICLONE, readable) == 0;
  const bool noRoom = !made && IsShortOfRoom(errno);
  if (readable != -1) close(readable);
  if (!made && snapshot != -1) close(snapshot);
  if (!made) snapshot = -1;
  return made ? Snapshot::Made : noRoom ? Snapshot::NoRoom : Snapshot::None;
}

// The target as the snapshot holds it: the snapshot cloned over it whole
// (which also gives back a length the clone cut). Never cut first: a clone
// refused at its first step changed nothing, and a restore refused midway
// only leaves old bytes over old bytes, so no step of it can cost what the
// target still holds.
void RestoreFrom(int snapshot, int target) {
  const int restored = ioctl(target, FICLONE, snapshot);
  static_cast<void>(restored);
}

}  // namespace

// Puts the complete image in `scratch` over the target, where it is not
// to be replaced or could not be: cloned where the file system can, a
// snapshot of the target taken first and cloned back should a later step
// of the clone fail; else copied, room for it made first; then the file is
// cut to its length. A failure before the copy leaves the target as it
// was; an I/O error or a crash during a copy or a clone costs the old file.
bool WriteInPlace(int folder, int target, std::uint64_t oldLength, int scratch) {
  struct stat image {};
  if (fstat(scratch, &image) != 0) return false;
  int snapshot = -1;
  if (SnapshotOf(folder, target, snapshot) == Snapshot::NoRoom) return false;
  // Small, so that the stack stays small: sendfile nearly always does the work.
  char buffer[1024];
  const Clone clone = CloneInto(scratch, target, image.st_size, static_cast<off_t>(oldLength));
  if (clone == Clone::Failed && snapshot != -1) RestoreFrom(snapshot, target);
  if (snapshot != -1) close(snapshot);
  const bool written = clone == Clone::Done || (clone != Clone::Failed &&
                                                ReserveLength(target, static_cast<std::uint64_t>(image.st_size),
                                                              oldLength, clone == Clone::Unsupported) &&
                                                CopyBytes(scratch, target, 0, image.st_size, buffer, sizeof buffer));
  return written && FinishInPlace(target, image.st_size);
}

}  // namespace linux_save
