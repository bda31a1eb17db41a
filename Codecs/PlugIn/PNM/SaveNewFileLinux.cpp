// The save's new file on Linux, its temporary names and the sweep: see
// SaveNewFileLinux.h.
#include "SaveNewFileLinux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

using namespace platform_shared;

namespace linux_save {

namespace {

// The first names a save tries are fixed for the new file's owner, so that
// a later save finds what a killed one left by looking up a few names rather
// than listing the folder (SweepOrphanedTemporaries); the rest are random, for
// when all of those are taken (many saves at once, or names others hold).
std::uint64_t TemporaryNumber(uid_t owner, int attempt) {
  if (attempt < kFixedTemporaryNames)
    return SplitMix64(SplitMix64(owner ^ 0x514E4D50u) + static_cast<std::uint64_t>(attempt));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto thread = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&now));  // its stack
  return SplitMix64((static_cast<std::uint64_t>(getpid()) << 40) ^ thread ^
                    SplitMix64(static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                               static_cast<std::uint64_t>(now.tv_nsec) + static_cast<std::uint64_t>(attempt)));
}

void NameTemporary(char (&name)[kTemporaryNameSize], uid_t owner, int attempt) {
  WriteTemporaryName(name, TemporaryNumber(owner, attempt));
  name[kTemporaryNameLength] = 0;
}

constexpr int kNamesTried = kFixedTemporaryNames + kRandomTemporaryNames;

// Gives the new file the access time that tells a sweep a save left it
// (kUnfinishedAccessSeconds); a write does not change it. The modification
// time is set too, to the present, as the new file's is anyway: exfat-fuse
// ignores an access time set alone. A file system that keeps no time set
// so has its leftovers kept rather than a user's file taken.
void MarkUnfinished(int descriptor) {
  const timespec times[2] = {{static_cast<time_t>(kUnfinishedAccessSeconds), 0}, {0, UTIME_NOW}};
  futimens(descriptor, times);
}

}  // namespace

// Once the new file has the target's name it is no save's leftover: its
// access time becomes the present, as any new file's is.
void MarkFinished(int descriptor) {
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  futimens(descriptor, times);
}

namespace {

// The mode a named new file of an existing target is created with, for the
// instant before its mark: the owner may write it, nobody may read it.
constexpr mode_t kJustMadeMode = 0200;

// Whether a file at a temporary name is a save's new file by its own
// marks: the access time it bears until it has the target's name, or,
// empty, the mode it was created with before it got that time.
bool BearsUnfinishedMark(const struct stat& status) {
  return (status.st_atim.tv_sec == static_cast<time_t>(kUnfinishedAccessSeconds) && status.st_atim.tv_nsec == 0) ||
         (status.st_size == 0 && (status.st_mode & 07777) == kJustMadeMode);
}

// Marks the new file as a live save's for as long as this process holds it
// open: a sweep takes only files that nobody holds so, and the system drops
// the lock with the process that dies. A lock of the open file description,
// so that two threads of one process are told apart too. False only when a
// sweep holds the file already (it is about to remove it); a file system
// without such locks has no sweep either.
bool HoldAsLive(int descriptor) {
  // The mark comes first: a sweep that took the file in the instant before
  // the lock then finds it marked and removes it, rather than keep an empty
  // file it cannot tell from a user's.
  MarkUnfinished(descriptor);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(descriptor, F_OFD_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
}

// Whether `name` in `folder` is still the file open as `descriptor`.
bool StillNamed(int folder, const char* name, int descriptor) {
  struct stat named {
  }, opened{};
  return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(descriptor, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// What a sweep made of a file at a temporary name.
enum class Swept { Removed, Live, Kept };

// Whether `descriptor` is what a save of this module leaves: a regular file
// of `owner` with no other name, bearing the mark a save's new file bears
// until it has the target's name, and empty (killed before its first
// write) or beginning with the header the writer puts first.
bool IsLeftBySave(int descriptor, uid_t owner) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner || status.st_nlink != 1 ||
      !BearsUnfinishedMark(status))
    return false;
  if (status.st_size == 0) return true;
  char start[kSaveHeaderStartLength];
  return pread(descriptor, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
         BeginsAsSaved(start, sizeof start);
}

// Opens the file at a temporary name for a sweep, for writing too where
// it may, so that the sweep's lock is one no other sweep shares: two sweeps
// holding one orphaned file at once could both find it named, and the second
// removal would take the name of a new file a save made there after the
// first. A file the sweep may only read (the owner's file, given a mode
// without the owner's write) gets a lock other sweeps share.
int OpenToSweep(int folder, const char* name, bool& writable) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int descriptor = openat(folder, name, O_RDWR | kFlags);
  // A file just made (kJustMadeMode) opens for writing alone.
  if (descriptor == -1 && errno == EACCES) descriptor = openat(folder, name, O_WRONLY | kFlags);
  writable = descriptor != -1;
  if (descriptor == -1 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
    descriptor = openat(folder, name, O_RDONLY | kFlags);
  return descriptor;
}

// Removes the file at `name` if it is what a save of `owner` leaves and no
// save holds it as live (HoldAsLive).
Swept RemoveIfOrphaned(int folder, const char* name, uid_t owner) {
  bool writable = false;
  const int descriptor = OpenToSweep(folder, name, writable);
  if (descriptor == -1) return errno == ENOENT ? Swept::Removed : Swept::Kept;
  struct flock lock {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  Swept swept = Swept::Kept;
  if (fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
    swept = errno == EAGAIN || errno == EACCES ? Swept::Live : Swept::Kept;
  } else if (IsLeftBySave(descriptor, owner) && StillNamed(folder, name, descriptor)) {
    swept = unlinkat(folder, name, 0) == 0 ? Swept::Removed : Swept::Kept;
  }
  close(descriptor);
  return swept;
}

// Whether the name holds what a sweep may look into: a regular file of
// `owner` with no other name and a save's mark (never a device, a FIFO or
// a link, nor a user's file, which are not even opened).
bool MaySweep(int folder, const char* name, uid_t owner) {
  struct stat status {};
  return fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == owner && status.st_nlink == 1 && BearsUnfinishedMark(status);
}

// Whether `name` is one that NameTemporary makes, fixed or random.
bool IsTemporaryName(const char* name) {
  if (strlen(name) != kTemporaryNameLength || strncmp(name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) != 0 ||
      strcmp(name + kTemporaryNameLength - (sizeof kTemporarySuffix - 1), kTemporarySuffix) != 0)
    return false;
  const char* digits = name + sizeof kTemporaryPrefix - 1;
  for (std::size_t i = 0; i < kTemporaryDigits; ++i)
    if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
  return true;
}

// Lists the folder once for what killed saves of `owner` left under any
// temporary name: the random ones too, which a save takes when the fixed
// ones are held. Only the first kListedEntries entries, however many names
// another user plants.
void SweepListedTemporaries(int folder, uid_t owner) {
  const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed == -1) return;
  DIR* listing = fdopendir(listed);
  if (listing == nullptr) {
    close(listed);
    return;
  }
  for (int looked = 0; looked < kListedEntries; ++looked) {
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (IsTemporaryName(entry->d_name) && MaySweep(folder, entry->d_name, owner))
      RemoveIfOrphaned(folder, entry->d_name, owner);
  }
  closedir(listing);
}

}  // namespace

// Removes what killed saves left under the owner's fixed temporary names:
// only what IsLeftBySave says a save leaves, that no live save holds. A
// user's own file that merely looks like a temporary one is kept. Where any
// fixed name holds something else (another user's file, a link, a FIFO, a
// folder, a user's file), a killed save may have left its file under a
// random name, so only then is the folder listed: nobody can switch the
// owner's clean-up off by taking the owner's names.
void SweepOrphanedTemporaries(int folder, uid_t owner) {
  char name[kTemporaryNameSize];
  bool held = false;
  for (int attempt = 0; attempt < kFixedTemporaryNames; ++attempt) {
    NameTemporary(name, owner, attempt);
    struct stat status {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!MaySweep(folder, name, owner) || RemoveIfOrphaned(folder, name, owner) == Swept::Kept) held = true;
  }
  if (held) SweepListedTemporaries(folder, owner);
}

// Makes `name` in the folder a name of the unnamed file `descriptor`:
// through /proc, which any process may, else by the descriptor itself,
// which needs a privilege.
int LinkUnnamed(int descriptor, int folder, const char* name) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
  if (linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return linkat(descriptor, "", folder, name, AT_EMPTY_PATH);
}

bool LinkAtTemporaryName(int folder, NewFile& file, int descriptor) {
  const NameAttempt linked = FindFreeName(kNamesTried, [&](int attempt) {
    NameTemporary(file.temporary, file.owner, attempt);
    if (LinkUnnamed(descriptor, folder, file.temporary) == 0) return NameAttempt::Made;
    return errno == EEXIST ? NameAttempt::Taken : NameAttempt::Failed;
  });
  if (linked == NameAttempt::Made) return true;
  file.temporary[0] = 0;
  return false;
}

bool RenameOverTarget(int folder, NewFile& file, const char* leaf) {
  if (renameat(folder, file.temporary, folder, leaf) != 0) return false;
  file.temporary[0] = 0;
  return true;
}

// The new file in the target's folder, readable and writable by this
// process only while the target's identity is given to it (a missing
// target's new file gets what any new file would, as nobody can open it
// before it is complete). -1 with errno set when none could be made.
int CreateReplacement(int folder, NewFile& file, bool ofExistingTarget) {
  const mode_t mode = ofExistingTarget ? 0600 : 0666;
  // An unnamed file gets its name through /proc (a chroot may lack it).
  if (access("/proc/self/fd", X_OK) == 0) {
    file.unnamed = true;
    const int descriptor = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // Held from before it has a name: no sweep can take it once it has one.
    if (descriptor != -1) HoldAsLive(descriptor);
    if (descriptor != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return descriptor;
  }
  // A file system without unnamed files, or no /proc: a named one, which a
  // killed save leaves behind until the next save in the folder sweeps it.
  // Created as narrowly, so that nobody else opens it.
  file.unnamed = false;
  // Made writable only, a mode no user gives an empty file, so that a save
  // killed before its mark leaves what a sweep can tell as its own.
  const mode_t made = ofExistingTarget ? kJustMadeMode : mode;
  int named = -1;
  const NameAttempt outcome = FindFreeName(kNamesTried, [&](int attempt) {
    NameTemporary(file.temporary, file.owner, attempt);
    named = openat(folder, file.temporary, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, made);
    // A sweep may take the file in the instant before it is held: then the
    // name is gone or the sweep holds it, and another name is tried.
    if (named != -1 && HoldAsLive(named) && StillNamed(folder, file.temporary, named)) {
      // Marked now, so readable by its owner again (where the file system
      // keeps modes; the target's mode follows in any case).
      if (made != mode) static_cast<void>(fchmod(named, mode));
      return NameAttempt::Made;
    }
    file.temporary[0] = 0;
    if (named == -1) return errno == EEXIST ? NameAttempt::Taken : NameAttempt::Failed;
    close(named);
    named = -1;
    return NameAttempt::Taken;
  });
  if (outcome == NameAttempt::Taken) errno = EEXIST;
  return named;
}

// Removes the new file's temporary name while the file is still open and
// so held as live: once it is closed, a sweep may take the name's file as
// orphaned, and a name removed after that could be another save's new file at
// the same fixed name. Where the file system cannot remove the name of an
// open file (ntfs-3g moves it to a hidden name, which a full disk has no
// room for), the name stays for DropClosedTemporaryName to remove once the
// file is closed.
void DropTemporaryName(int folder, NewFile& file) {
  if (file.temporary[0] != 0 && unlinkat(folder, file.temporary, 0) == 0) file.temporary[0] = 0;
}

// What DropTemporaryName could not remove, once the file is closed.
void DropClosedTemporaryName(int folder, NewFile& file) {
  if (file.temporary[0] != 0) unlinkat(folder, file.temporary, 0);
  file.temporary[0] = 0;
}

void DropReplacement(int folder, NewFile& file, int descriptor) {
  DropTemporaryName(folder, file);
  close(descriptor);
  DropClosedTemporaryName(folder, file);
}

}  // namespace linux_save
