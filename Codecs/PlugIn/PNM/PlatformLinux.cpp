// Files on Linux: opening by UTF-16 path and saving by replacement. Nothing here allocates but through malloc, checked,
// so no path can throw.
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdint>

#include "PlatformShared.h"
#include "Text.h"

using namespace platform_shared;

namespace {

// How the image reaches the target.
enum class SaveWay {
  // Written to a file without a name in the target's folder, which gets a
  // name only when complete and then replaces the target in one step: a
  // save that fails or is killed leaves nothing behind.
  Unnamed,
  // The same under a temporary name, where the file system has no unnamed
  // files.
  Named,
  // Written over the target itself: where a new file would lose what the
  // target has (its owner, its other names, its extended attributes) or
  // cannot be made. Where the folder takes a new file, the image is made
  // whole in one first (unnamed, or named as above) and copied over the
  // target at the end; else it goes straight over the target, its final
  // length reserved first.
  InPlace,
};

constexpr std::size_t kTemporaryNameSize = kTemporaryNameLength + 1;
// The access ACL is an extended attribute that a new file may inherit from
// its folder's default ACL; a replacement must not keep one the target lacks.
constexpr char kAccessAcl[] = "system.posix_acl_access";

}  // namespace

struct PendingSave {
  std::FILE* stream;
  SaveWay way;
  bool targetExists;
  bool folderReadable;  // opened for reading, so it can be synced; else only for names in it
  bool noRoom;          // no room for the image, in place or even for a new file: the save fails
  bool scratchFirst;    // in place, the image made whole in a new file first
  bool lookAgain;       // another save replaced the target while this one began
  int folder;           // the target's folder, for every name made in it
  uid_t newOwner;       // whose the new file will be, which picks its temporary names
  dev_t device;         // the existing target as the kernel found it by the path
  ino_t inode;
  std::uint64_t length;                // the bytes the image takes, as its writer announced
  const char* leaf;                    // the target's name in `folder`, inside `target`
  char target[PATH_MAX];               // the end of a chain of symbolic links, not the link
  char pathBuffer[PATH_MAX];           // link text and the folder's path while the save begins
  char temporary[kTemporaryNameSize];  // empty while the new file has no name
  char buffer[kSaveBufferSize];
};

namespace {

// A host path short enough converts on the stack; longer ones in a block
// of their own.
constexpr std::size_t kShortName = 512;

// The system's name for a host path: strict UTF-8, so that an unpaired
// surrogate names no file rather than a look-alike one. Uses `shortName`
// when it fits, else a block the caller frees (`allocated`). Null on failure.
char* NativeName(const Utf16Char* path, char (&shortName)[kShortName], char*& allocated) {
  allocated = nullptr;
  if (path == nullptr || path[0] == 0) return nullptr;
  const std::size_t length = Utf16ToUtf8(path, shortName, sizeof shortName);
  if (length == kUnpairedSurrogate) return nullptr;
  if (length < sizeof shortName) return shortName;
  allocated = static_cast<char*>(malloc(length + 1));
  if (allocated != nullptr) Utf16ToUtf8(path, allocated, length + 1);
  return allocated;
}

// Not blocking: opening a FIFO would otherwise wait for a writer, and a
// terminal or device must not become the process's own.
int OpenWithoutWaiting(const char* name, int flags) {
  return open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
}

// Keeps `descriptor` only if it is a regular file; else closes it.
bool KeepRegularFile(int descriptor, std::uint64_t& length) {
  struct stat status {};
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    length = static_cast<std::uint64_t>(status.st_size);
    return true;
  }
  close(descriptor);
  return false;
}

// Makes the descriptor's reads and writes wait again as a file's should.
// O_NONBLOCK is the only status flag OpenWithoutWaiting sets, so clearing
// them all clears it in one call instead of a read and a write of the flags.
bool WaitAsAFile(int descriptor) { return fcntl(descriptor, F_SETFL, 0) == 0; }

std::FILE* StreamOfDescriptor(int descriptor, const char* mode) {
  std::FILE* stream = fdopen(descriptor, mode);
  if (stream == nullptr) close(descriptor);
  return stream;
}

bool CopyName(char (&to)[PATH_MAX], const char* folderEnd, const char* from, const char* text) {
  const std::size_t folderLength = static_cast<std::size_t>(folderEnd - from);
  const std::size_t textLength = strlen(text);
  if (folderLength + textLength >= sizeof to) return false;
  memmove(to, from, folderLength);
  memmove(to + folderLength, text, textLength + 1);
  return true;
}

// Whether the kernel follows the symbolic link `name` for this process, by
// its own rules (`fs.protected_symlinks` among them: in a sticky folder that
// anyone may write, only a link of this user's or of the folder's owner),
// to a name that is missing as the link leads there.
bool KernelFollowsToNothing(const char* name) {
  const int found = open(name, O_PATH | O_CLOEXEC);
  if (found == -1) return errno == ENOENT;
  close(found);  // a file appeared meanwhile: the path is not what was examined
  return false;
}

// Follows the chain of symbolic links at `save.target` to the name the save
// replaces or creates, so that each link stays a link; a link's relative
// text counts from the link's folder, so the path stays as short as the
// links make it. The kernel has found where the path leads before (see
// ResolveTarget); this only finds the name it found it by. Where the chain
// ends at nothing, each link is one the kernel follows.
TargetState FindName(PendingSave& save, bool missing) {
  struct stat status {};
  for (int hop = 0; hop < 40; ++hop) {  // the system's own limit on a chain
    if (lstat(save.target, &status) != 0) {
      // Gone since the kernel found it: another save is replacing it.
      save.lookAgain = !missing && errno == ENOENT;
      return missing && errno == ENOENT ? TargetState::Missing : TargetState::Refused;
    }
    if (!S_ISLNK(status.st_mode)) {
      // A file where the kernel found none a moment before: another save
      // put it there (ntfs-3g's rename leaves the name empty for a while).
      save.lookAgain = missing && S_ISREG(status.st_mode);
      return missing ? TargetState::Refused : TargetState::RegularFile;
    }
    if (missing && !KernelFollowsToNothing(save.target)) return TargetState::Refused;
    const ssize_t length = readlink(save.target, save.pathBuffer, sizeof save.pathBuffer - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof save.pathBuffer - 1) return TargetState::Refused;
    save.pathBuffer[length] = 0;
    const char* slash = strrchr(save.target, '/');
    const char* folderEnd = save.pathBuffer[0] == '/' || slash == nullptr ? save.target : slash + 1;
    if (!CopyName(save.target, folderEnd, save.target, save.pathBuffer)) return TargetState::Refused;
  }
  return TargetState::Refused;
}

// Lets the kernel resolve the path, links and all, as an open by this
// process would, and notes the file it reaches; then finds the name that
// file is known by (FindName). Only a regular file is ever replaced or
// written, so that a save never replaces a device with a file.
TargetState ResolveTarget(PendingSave& save) {
  const int examined = open(save.target, O_PATH | O_CLOEXEC);
  if (examined == -1) return errno == ENOENT ? FindName(save, true) : TargetState::Refused;
  struct stat status {};
  const bool examinedFile = fstat(examined, &status) == 0;
  // ntfs-3g answers so for a file another save's rename just removed.
  save.lookAgain = !examinedFile && errno == ENOENT;
  const bool regular = examinedFile && S_ISREG(status.st_mode);
  close(examined);
  if (!regular) return TargetState::Refused;
  save.device = status.st_dev;
  save.inode = status.st_ino;
  return FindName(save, false);
}

// Opens the target's folder, through which every name of the save is made:
// a temporary name then never lengthens the path past what the system takes.
// For reading where this process may, so that it can be synced.
bool OpenFolder(PendingSave& save) {
  const char* slash = strrchr(save.target, '/');
  save.leaf = slash == nullptr ? save.target : slash + 1;
  const char* folder = ".";
  if (slash != nullptr) {
    const auto length = static_cast<std::size_t>(slash == save.target ? 1 : slash - save.target);
    memcpy(save.pathBuffer, save.target, length);
    save.pathBuffer[length] = 0;
    folder = save.pathBuffer;
  }
  save.folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  save.folderReadable = save.folder != -1;
  if (save.folder == -1 && errno == EACCES) save.folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return save.folder != -1;
}

// What the name in the folder holds, against the file the kernel found by
// the path a moment before.
enum class NameHolds {
  ExaminedFile,  // that very file, which this process may write
  Replacement,   // another regular file, or that one caught mid-rename
                 // with no name left: another save replaced it meanwhile
  Refused,       // a link, a non-file, nothing, or a file it may not write
};

// What the name holds, its status in `status`. A name found missing is one
// that another save is replacing where the file system's rename is not one
// step (ntfs-3g removes the old file first).
NameHolds WhatNameHolds(const PendingSave& save, struct stat& status) {
  if (fstatat(save.folder, save.leaf, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NameHolds::Replacement : NameHolds::Refused;
  if (!S_ISREG(status.st_mode)) return NameHolds::Refused;
  if (status.st_dev != save.device || status.st_ino != save.inode || status.st_nlink == 0)
    return NameHolds::Replacement;
  if (faccessat(save.folder, save.leaf, W_OK, AT_EACCESS) == 0) return NameHolds::ExaminedFile;
  return errno == ENOENT ? NameHolds::Replacement : NameHolds::Refused;
}

// Whether the target was replaced since the save examined it.
bool ReplacedMeanwhile(const PendingSave& save) {
  struct stat status {};
  return WhatNameHolds(save, status) == NameHolds::Replacement;
}

// How often a save looks its target up again when other saves keep
// replacing it, before it gives up with the name it could not pin down.
constexpr int kTargetLookups = 16;

// Waits a little longer before each new lookup (at most about 34 ms in
// all): where a rename is many requests to a file system in user space
// (ntfs-3g, exfat-fuse), saves that look again at once keep landing in
// the middle of another's rename while it is still being served.
void WaitBeforeLookup(int lookup) {
  const timespec pause{0, 250000L * (lookup + 1)};
  nanosleep(&pause, nullptr);
}

// The first names a save tries are fixed for the new file's owner, so that
// a later save finds what a killed one left by looking up a few names rather
// than listing the folder (SweepDeadTemporaries); the rest are random, for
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

// Once the new file has the target's name it is no save's leftover: its
// access time becomes the present, as any new file's is.
void MarkFinished(int descriptor) {
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  futimens(descriptor, times);
}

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
// holding one dead file at once could both find it named, and the second
// removal would take the name of a new file a save made there after the
// first. A file the sweep may only read (the owner's file, given a mode
// without the owner's write) gets a lock other sweeps share, as before.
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
Swept RemoveIfDead(int folder, const char* name, uid_t owner) {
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
void SweepListedTemporaries(const PendingSave& save, uid_t owner) {
  const int listed = openat(save.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed == -1) return;
  DIR* folder = fdopendir(listed);
  if (folder == nullptr) {
    close(listed);
    return;
  }
  for (int looked = 0; looked < kListedEntries; ++looked) {
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    if (IsTemporaryName(entry->d_name) && MaySweep(save.folder, entry->d_name, owner))
      RemoveIfDead(save.folder, entry->d_name, owner);
  }
  closedir(folder);
}

// Removes what killed saves left under the owner's fixed temporary names:
// only what IsLeftBySave says a save leaves, that no live save holds. A
// user's own file that merely looks like a temporary one is kept. Where any
// fixed name holds something else (another user's file, a link, a FIFO, a
// folder, a user's file), a killed save may have left its file under a
// random name, so only then is the folder listed: nobody can switch the
// owner's clean-up off by taking the owner's names.
void SweepDeadTemporaries(const PendingSave& save, uid_t owner) {
  char name[kTemporaryNameSize];
  bool held = false;
  for (int attempt = 0; attempt < kFixedTemporaryNames; ++attempt) {
    NameTemporary(name, owner, attempt);
    struct stat status {};
    if (fstatat(save.folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!MaySweep(save.folder, name, owner) || RemoveIfDead(save.folder, name, owner) == Swept::Kept) held = true;
  }
  if (held) SweepListedTemporaries(save, owner);
}

// Makes `name` in the folder a name of the unnamed file `descriptor`:
// through /proc, which any process may, else by the descriptor itself,
// which needs a privilege.
int LinkUnnamed(int descriptor, const PendingSave& save, const char* name) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
  if (linkat(AT_FDCWD, self, save.folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return linkat(descriptor, "", save.folder, name, AT_EMPTY_PATH);
}

// The new file in the target's folder, readable and writable by this
// process only while the target's identity is given to it (a missing
// target's new file gets what any new file would, as nobody can open it
// before it is complete). -1 with errno set when none could be made.
int CreateReplacement(PendingSave& save) {
  const mode_t mode = save.targetExists ? 0600 : 0666;
  // An unnamed file gets its name through /proc (a chroot may lack it).
  if (access("/proc/self/fd", X_OK) == 0) {
    save.way = SaveWay::Unnamed;
    const int descriptor = openat(save.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // Held from before it has a name: no sweep can take it once it has one.
    if (descriptor != -1) HoldAsLive(descriptor);
    if (descriptor != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return descriptor;
  }
  // A file system without unnamed files, or no /proc: a named one, which a
  // killed save leaves behind until the next save in the folder sweeps it.
  // Created as narrowly, so that nobody else opens it.
  save.way = SaveWay::Named;
  // Made writable only, a mode no user gives an empty file, so that a save
  // killed before its mark leaves what a sweep can tell as its own.
  const mode_t made = save.targetExists ? kJustMadeMode : mode;
  int named = -1;
  const NameAttempt outcome = FindFreeName(kNamesTried, [&](int attempt) {
    NameTemporary(save.temporary, save.newOwner, attempt);
    named = openat(save.folder, save.temporary, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, made);
    // A sweep may take the file in the instant before it is held: then the
    // name is gone or the sweep holds it, and another name is tried.
    if (named != -1 && HoldAsLive(named) && StillNamed(save.folder, save.temporary, named)) {
      // Marked now, so readable by its owner again (where the file system
      // keeps modes; the target's mode follows in any case).
      if (made != mode) static_cast<void>(fchmod(named, mode));
      return NameAttempt::Made;
    }
    save.temporary[0] = 0;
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
// dead, and a name removed after that could be another save's new file at
// the same fixed name. Where the file system cannot remove the name of an
// open file (ntfs-3g moves it to a hidden name, which a full disk has no
// room for), the name stays for ReleaseSave to remove once it is closed.
void DropTemporaryName(PendingSave& save) {
  if (save.temporary[0] != 0 && unlinkat(save.folder, save.temporary, 0) == 0) save.temporary[0] = 0;
}

// What DropTemporaryName could not remove, once the file is closed.
void DropClosedTemporaryName(PendingSave& save) {
  if (save.temporary[0] != 0) unlinkat(save.folder, save.temporary, 0);
  save.temporary[0] = 0;
}

void DropReplacement(PendingSave& save, int descriptor) {
  DropTemporaryName(save);
  close(descriptor);
  DropClosedTemporaryName(save);
}

// Copies one extended attribute of the target onto the replacement, unless
// the replacement has it already as it is (a security label the system gives
// every new file, which only a privilege may set).
bool CopyAttribute(int target, const char* name, int descriptor) {
  const ssize_t size = fgetxattr(target, name, nullptr, 0);
  if (size < 0) return false;
  const std::size_t bytes = size == 0 ? 1 : static_cast<std::size_t>(size);
  char* value = static_cast<char*>(malloc(2 * bytes));
  if (value == nullptr) return false;
  char* present = value + bytes;
  bool copied = fgetxattr(target, name, value, static_cast<std::size_t>(size)) == size;
  if (copied && (fgetxattr(descriptor, name, present, static_cast<std::size_t>(size)) != size ||
                 memcmp(value, present, static_cast<std::size_t>(size)) != 0))
    copied = fsetxattr(descriptor, name, value, static_cast<std::size_t>(size), 0) == 0;
  free(value);
  return copied;
}

// Gives the replacement every extended attribute the open target has (its
// access ACL among them) and no ACL it lacks. False when any cannot be
// read or set (another user's private attributes, a security label only a
// privilege sets, a shortage).
bool CopyAttributes(int target, int descriptor) {
  ssize_t size = flistxattr(target, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) return false;
  bool hasAcl = false;
  if (size > 0) {
    char* names = static_cast<char*>(malloc(static_cast<std::size_t>(size)));
    if (names == nullptr) return false;
    size = flistxattr(target, names, static_cast<std::size_t>(size));
    bool copied = size >= 0;
    for (const char* name = names; copied && name < names + size; name += strlen(name) + 1) {
      hasAcl = hasAcl || strcmp(name, kAccessAcl) == 0;
      copied = CopyAttribute(target, name, descriptor);
    }
    free(names);
    if (!copied) return false;
  }
  return hasAcl || fremovexattr(descriptor, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Opens the file at the target's name to read its identity from, never
// through a link: for reading, else (a file its group may write but not
// read) for writing, which changes nothing without a write. Another
// regular file with one name found there is another save's replacement
// (or one another user exchanged in), and, as a fresh look at the name
// would, becomes the target (`adopted`); -1 with errno ENOENT when the name
// leads to anything else, or to nothing, so that the target is looked up
// again.
int OpenToExamine(PendingSave& save, struct stat& status, bool& adopted) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  adopted = false;
  int examined = openat(save.folder, save.leaf, O_RDONLY | kFlags);
  if (examined == -1 && errno == EACCES) examined = openat(save.folder, save.leaf, O_WRONLY | kFlags);
  if (examined == -1) {
    // A link or a FIFO put at the name meanwhile is refused when the target
    // is looked up again, not written in place.
    const int refusal = errno;
    errno = WhatNameHolds(save, status) == NameHolds::ExaminedFile ? refusal : ENOENT;
    return -1;
  }
  if (fstat(examined, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    close(examined);
    errno = ENOENT;
    return -1;
  }
  adopted = status.st_dev != save.device || status.st_ino != save.inode;
  save.device = status.st_dev;
  save.inode = status.st_ino;
  return examined;
}

// Whether the open target still has the owner, group and mode `before`
// showed: one changed while its attributes were copied (an ACL set changes
// the mode's group bits too) may leave the copy half old, half new. (Its
// status-change time would tell more, but every rename and every other
// save's replacement moves it too.)
bool UnchangedSince(int examined, const struct stat& before) {
  struct stat after {};
  return fstat(examined, &after) == 0 && after.st_uid == before.st_uid && after.st_gid == before.st_gid &&
         after.st_mode == before.st_mode;
}

// Gives the replacement the target's owner, group, extended attributes and
// mode, before a byte of the image is in it and before it has a name, all
// read from the one open file the save examined, never by its name, which
// another user may point at a file of his meanwhile. Owner and group are
// given apart, so that a group this process may give is not lost with an
// owner it may not; the mode comes last, because a change of owner clears
// the set-user-ID bits. False when the replacement would not be the same
// file to its users: it is then written in place instead; errno is ENOENT
// only when the target could not be pinned down (its name led to nothing,
// a link or a non-file meanwhile, its owner, group or mode changed while
// it was read, or a file adopted from another save could not give it).
bool GiveIdentity(int descriptor, PendingSave& save) {
  struct stat target {};
  bool adopted = false;
  const int examined = OpenToExamine(save, target, adopted);
  if (examined == -1) return false;
  struct stat made {};
  bool given = fstat(descriptor, &made) == 0;
  given = given && (made.st_uid == target.st_uid || fchown(descriptor, target.st_uid, static_cast<gid_t>(-1)) == 0);
  given = given && (made.st_gid == target.st_gid || fchown(descriptor, static_cast<uid_t>(-1), target.st_gid) == 0);
  given = given && CopyAttributes(examined, descriptor) && fchmod(descriptor, target.st_mode & 07777) == 0;
  // The system may drop a bit it does not let this process set (set-group-ID
  // for a group it is not in).
  given = given && fstat(descriptor, &made) == 0 && made.st_uid == target.st_uid && made.st_gid == target.st_gid &&
          (made.st_mode & 07777) == (target.st_mode & 07777);
  const bool unchanged = UnchangedSince(examined, target);
  close(examined);
  // A file adopted is never written in place: it is looked up first.
  if (!unchanged || (!given && adopted)) errno = ENOENT;
  return given && unchanged;
}

// Opens the target itself for writing, with its length before: never
// through a link, and only if it is the very file the path led to when the
// save began, so that nothing put at the name meanwhile is written.
int OpenTargetItself(const PendingSave& save, std::uint64_t& oldLength) {
  const int descriptor = openat(save.folder, save.leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor == -1) return -1;
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || status.st_dev != save.device || status.st_ino != save.inode) {
    close(descriptor);
    return -1;
  }
  return KeepRegularFile(descriptor, oldLength) ? descriptor : -1;
}

bool ReserveLength(int descriptor, std::uint64_t length, std::uint64_t oldLength, bool sharesNoBlocks);
bool IsShortOfRoom(int error);

// Where the image is written: a new file that will replace the target or
// be copied over it, or the target itself, with room for the whole image
// made first. -1 when none can be had; then `noRoom` tells a target that
// cannot take the image from one that cannot be opened, and `lookAgain` a
// target another save replaced meanwhile.
int OpenDestination(PendingSave& save, const struct stat& status) {
  bool folderTakesNewFiles = true;
  // A file with other names would be split from them by a replacement.
  if (!save.targetExists || status.st_nlink == 1) {
    const int descriptor = CreateReplacement(save);
    if (descriptor != -1) errno = 0;
    if (descriptor != -1 && (!save.targetExists || GiveIdentity(descriptor, save))) return descriptor;
    if (descriptor != -1) {
      // The target could not be pinned down while its identity was read:
      // its name led to nothing or to another file for a moment (another
      // save's rename was under way), or it changed meanwhile. ntfs-3g's is
      // many steps, and a number of a file it removed may be given to the
      // next one at once, so the name can hold a new file by the old number
      // by the time it is looked at again.
      const bool nameLedToNothing = errno == ENOENT;
      DropReplacement(save, descriptor);
      // Its identity could not be read from a file that another save's
      // rename took away.
      save.lookAgain = nameLedToNothing || ReplacedMeanwhile(save);
      if (save.lookAgain) return -1;
    } else if (IsShortOfRoom(errno)) {
      // No room for even an empty file (an inode, a folder entry): the
      // disk is full, not closed to the user.
      save.noRoom = true;
      return -1;
    } else if ((errno != EACCES && errno != EPERM && errno != ENAMETOOLONG) || !save.targetExists) {
      return -1;
    } else {
      // A folder that takes no new file, or no name as long as the
      // temporary one (a file system of short names).
      folderTakesNewFiles = false;
    }
  }
  // The existing file is written in place; first, where it can be, into a
  // new file of this process's own, so that the target changes only during
  // the copy at the end and no copy of the image is held in memory.
  if (folderTakesNewFiles) {
    save.newOwner = geteuid();
    const int scratch = CreateReplacement(save);
    save.way = SaveWay::InPlace;
    save.scratchFirst = scratch != -1;
    if (scratch != -1) return scratch;
    if (IsShortOfRoom(errno)) {
      save.noRoom = true;
      return -1;
    }
  }
  save.way = SaveWay::InPlace;
  std::uint64_t oldLength = 0;
  const int descriptor = OpenTargetItself(save, oldLength);
  // An overlay copies a file of its lower layer up at this open, which a
  // full upper layer refuses.
  save.noRoom = descriptor == -1 && IsShortOfRoom(errno);
  if (descriptor == -1 && !save.noRoom) save.lookAgain = ReplacedMeanwhile(save);
  if (descriptor == -1 || ReserveLength(descriptor, save.length, oldLength, false)) return descriptor;
  close(descriptor);
  save.noRoom = true;
  return -1;
}

// Forces the written bytes to the disk. A file system that cannot (some
// network and user-space ones) has nothing better to offer and is no error.
bool SyncToDisk(int descriptor) {
  return fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS;
}

// Makes a name made or replaced durable: it is on the disk only once its
// folder is. A folder this process may not read cannot be opened to be
// synced, which leaves the name to the system as before.
bool SyncFolder(const PendingSave& save) { return !save.folderReadable || SyncToDisk(save.folder); }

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

// The file systems that write an overwrite to new blocks (copy-on-write or
// log-structured), by their statfs type: btrfs, ZFS, bcachefs, F2FS, NILFS.
// There rewriting a file takes as much new room as is written, however
// long the file was before.
bool WritesOverwritesToNewBlocks(const struct statfs& system) {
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
  return !WritesOverwritesToNewBlocks(system);
}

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
Snapshot SnapshotOf(const PendingSave& save, int target, int& snapshot) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", target);
  const int readable = open(self, O_RDONLY | O_CLOEXEC);
  snapshot = readable == -1 ? -1 : openat(save.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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

// Puts the complete image in `scratch` over the target, where it is not
// to be replaced or could not be: cloned where the file system can, a
// snapshot of the target taken first and cloned back should a later step
// of the clone fail; else copied, room for it made first; then the file is
// cut to its length. A failure before the copy leaves the target as it
// was; an I/O error or a crash during a copy or a clone costs the old file.
bool WriteInPlace(PendingSave& save, int scratch) {
  struct stat image {};
  if (fstat(scratch, &image) != 0) return false;
  std::uint64_t oldLength = 0;
  const int descriptor = OpenTargetItself(save, oldLength);
  if (descriptor == -1) return false;
  int snapshot = -1;
  if (SnapshotOf(save, descriptor, snapshot) == Snapshot::NoRoom) {
    close(descriptor);
    return false;
  }
  // Small, so that the stack stays small: sendfile nearly always does the work.
  char buffer[1024];
  const Clone clone = CloneInto(scratch, descriptor, image.st_size, static_cast<off_t>(oldLength));
  if (clone == Clone::Failed && snapshot != -1) RestoreFrom(snapshot, descriptor);
  if (snapshot != -1) close(snapshot);
  bool written = clone == Clone::Done || (clone != Clone::Failed &&
                                          ReserveLength(descriptor, static_cast<std::uint64_t>(image.st_size),
                                                        oldLength, clone == Clone::Unsupported) &&
                                          CopyBytes(scratch, descriptor, 0, image.st_size, buffer, sizeof buffer));
  written = written && FinishInPlace(descriptor, image.st_size);
  written = close(descriptor) == 0 && written;
  return written;
}

// Gives the complete replacement the target's name in one step. A missing
// target is linked straight under its name; an existing one is replaced by
// renaming over it. Where the system refuses to replace it (a file mounted
// over the target, as containers do; a rule of the folder), the image is
// written in place instead.
bool GiveTargetsName(PendingSave& save, int descriptor) {
  if (save.way == SaveWay::Unnamed) {
    if (!save.targetExists && LinkUnnamed(descriptor, save, save.leaf) == 0) return SyncFolder(save);
    const NameAttempt linked = FindFreeName(kNamesTried, [&](int attempt) {
      NameTemporary(save.temporary, save.newOwner, attempt);
      if (LinkUnnamed(descriptor, save, save.temporary) == 0) return NameAttempt::Made;
      return errno == EEXIST ? NameAttempt::Taken : NameAttempt::Failed;
    });
    if (linked != NameAttempt::Made) {
      save.temporary[0] = 0;
      return false;
    }
  }
  if (renameat(save.folder, save.temporary, save.folder, save.leaf) == 0) {
    save.temporary[0] = 0;
    return SyncFolder(save);
  }
  const bool refused = errno == EBUSY || errno == EXDEV || errno == EPERM;
  DropTemporaryName(save);
  return refused && save.targetExists && WriteInPlace(save, descriptor);
}

// The new file is closed by now.
void ReleaseSave(PendingSave* save) {
  DropClosedTemporaryName(*save);
  if (save->folder != -1) close(save->folder);
  free(save);
}

}  // namespace

// Left without waiting: a regular file's reads ignore O_NONBLOCK, so the
// codec's reads need no call to clear it (ReadInputFile clears it should a
// file system say otherwise).
InputFile OpenInputFile(const Utf16Char* path) {
  char shortName[kShortName];
  char* allocated = nullptr;
  const char* name = NativeName(path, shortName, allocated);
  const int descriptor = name == nullptr ? -1 : OpenWithoutWaiting(name, O_RDONLY);
  free(allocated);
  // A directory opens on Linux but not on Windows; the host must see the
  // same "cannot open" on both, and the same for every other non-file.
  InputFile file{kNoInputHandle, 0};
  if (descriptor != -1 && KeepRegularFile(descriptor, file.length)) file.handle = descriptor;
  return file;
}

std::size_t ReadInputFile(const InputFile& file, std::uint8_t* destination, std::size_t size, bool& failed) {
  const int descriptor = static_cast<int>(file.handle);
  bool waits = false;
  for (;;) {
    const ssize_t got = read(descriptor, destination, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // A file system that lets a regular file's read refuse to wait (as the
    // old mandatory locks did) gets the flag cleared once and is asked again.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !waits && WaitAsAFile(descriptor)) {
      waits = true;
      continue;
    }
    failed = true;
    return 0;
  }
}

void CloseInputFile(const InputFile& file) { close(static_cast<int>(file.handle)); }

std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length) {
  const InputFile file = OpenInputFile(path);
  if (!IsOpen(file)) return nullptr;
  const int descriptor = static_cast<int>(file.handle);
  if (!WaitAsAFile(descriptor)) {
    close(descriptor);
    return nullptr;
  }
  length = file.length;
  return StreamOfDescriptor(descriptor, "rb");
}

std::FILE* OpenFileForWriting(const Utf16Char* path) {
  char shortName[kShortName];
  char* allocated = nullptr;
  const char* name = NativeName(path, shortName, allocated);
  std::FILE* stream = name == nullptr ? nullptr : std::fopen(name, "wb");
  free(allocated);
  return stream;
}

bool RemoveFile(const Utf16Char* path) {
  char shortName[kShortName];
  char* allocated = nullptr;
  const char* name = NativeName(path, shortName, allocated);
  const bool removed = name != nullptr && std::remove(name) == 0;
  free(allocated);
  return removed;
}

PendingSave* BeginSave(const Utf16Char* path, std::uint64_t length, bool& noRoom) {
  noRoom = false;
  if (path == nullptr || path[0] == 0) return nullptr;
  auto* save = static_cast<PendingSave*>(malloc(sizeof(PendingSave)));
  if (save == nullptr) return nullptr;
  save->stream = nullptr;
  save->folder = -1;
  save->folderReadable = false;
  save->length = length;
  save->temporary[0] = 0;
  int descriptor = -1;
  // Another save may replace the target while this one examines it (the
  // last rename wins): then it is looked up again, a few times at most. A
  // link or a non-file found at the name is refused as ever.
  for (int lookup = 0; lookup < kTargetLookups; ++lookup) {
    if (save->folder != -1) close(save->folder);
    save->folder = -1;
    save->noRoom = false;
    save->scratchFirst = false;
    save->lookAgain = false;
    const std::size_t converted = Utf16ToUtf8(path, save->target, sizeof save->target);
    const TargetState state = converted < sizeof save->target ? ResolveTarget(*save) : TargetState::Refused;
    save->targetExists = state == TargetState::RegularFile;
    if (state == TargetState::Refused && save->lookAgain) {
      WaitBeforeLookup(lookup);
      continue;
    }
    if (state == TargetState::Refused || !OpenFolder(*save)) break;
    struct stat status {};
    if (save->targetExists) {
      const NameHolds holds = WhatNameHolds(*save, status);
      if (holds == NameHolds::Replacement) {
        WaitBeforeLookup(lookup);
        continue;
      }
      if (holds == NameHolds::Refused) break;
    }
    save->newOwner = save->targetExists ? status.st_uid : geteuid();
    SweepDeadTemporaries(*save, save->newOwner);
    // A new file written in place is this user's own, and so are its names.
    if (save->newOwner != geteuid()) SweepDeadTemporaries(*save, geteuid());
    descriptor = OpenDestination(*save, status);
    if (descriptor != -1 || !save->lookAgain) break;
    WaitBeforeLookup(lookup);
  }
  noRoom = save->noRoom;
  if (descriptor != -1) {
    save->stream = fdopen(descriptor, "wb");
    if (save->stream == nullptr) DropReplacement(*save, descriptor);
  }
  if (save->stream == nullptr) {
    ReleaseSave(save);
    return nullptr;
  }
  std::setvbuf(save->stream, save->buffer, _IOFBF, sizeof save->buffer);
  return save;
}

bool CommitSave(PendingSave* save) {
  // The last bytes leave only now, so a full disk may show only here. The
  // flush is checked on its own: not every C runtime's fclose reports it.
  bool written = std::fflush(save->stream) == 0;
  if (save->way == SaveWay::InPlace) {
    const int descriptor = fileno(save->stream);
    written = written && (save->scratchFirst ? WriteInPlace(*save, descriptor)
                                             : FinishInPlace(descriptor, lseek(descriptor, 0, SEEK_CUR)));
  } else {
    const int descriptor = fileno(save->stream);
    written = written && SyncToDisk(descriptor) && GiveTargetsName(*save, descriptor);
    if (written) MarkFinished(descriptor);
  }
  // A scratch file, or a new file that could not replace the target.
  DropTemporaryName(*save);
  written = std::fclose(save->stream) == 0 && written;
  ReleaseSave(save);
  return written;
}

void AbandonSave(PendingSave* save) {
  DropTemporaryName(*save);
  std::fclose(save->stream);
  ReleaseSave(save);
}

std::FILE* SaveStream(PendingSave* save) { return save->stream; }

std::size_t LargestKeptHeapBlock() { return 32u << 20; }

bool ReadsPiecesInOneCall() { return true; }

namespace {

// The text of a small sysfs file, zero-terminated, read without an
// allocation; false when it cannot be read.
bool ReadSmallFile(const char* path, char* text, std::size_t capacity) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const ssize_t got = read(descriptor, text, capacity - 1);
  close(descriptor);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// "32768K" or "1M" in bytes; 0 when the text is no such size.
std::uint64_t CacheSizeOf(const char* text) {
  char* unit = nullptr;
  const unsigned long long value = strtoull(text, &unit, 10);
  if (unit == text) return 0;
  if (*unit == 'K') return value << 10;
  if (*unit == 'M') return value << 20;
  return *unit == '\n' || *unit == '\0' ? value : 0;
}

}  // namespace

// The first processor's caches by the kernel's own account (under a
// hypervisor, what it passes on; glibc's sysconf reads the processor's
// identification instead and reported a whole chip's 384 MiB for a virtual
// machine's 32): the largest cache of the deepest level listed.
std::uint64_t LastLevelCacheBytes() {
  std::uint64_t bytes = 0;
  long deepest = 0;
  for (int index = 0; index < 16; ++index) {
    char path[96];
    char text[32];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
    if (!ReadSmallFile(path, text, sizeof text)) break;
    const long level = strtol(text, nullptr, 10);
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    if (level < deepest || !ReadSmallFile(path, text, sizeof text)) continue;
    const std::uint64_t size = CacheSizeOf(text);
    if (size == 0) continue;
    if (level > deepest) bytes = 0;
    deepest = level;
    bytes = std::max(bytes, size);
  }
  return bytes != 0 ? bytes : kUnreportedCacheBytes;
}

// A short count that is not the end is a signal's or a large request's,
// so it asks again for the rest; one that stops at the length the file had
// when it was opened is taken for the end without asking.
std::size_t ReadPiecesAt(const InputFile& file, std::uint64_t offset, const ReadPiece* pieces, std::size_t count,
                         bool& failed) {
  struct iovec vectors[kMaxReadPieces];
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {pieces[i].data, pieces[i].size};
    wanted += pieces[i].size;
  }
  const int descriptor = static_cast<int>(file.handle);
  struct iovec* next = vectors;
  std::size_t left = count;
  std::size_t done = 0;
  bool waits = false;
  while (done < wanted) {
    const ssize_t got = preadv(descriptor, next, static_cast<int>(left), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waits && WaitAsAFile(descriptor)) {
      waits = true;
      continue;
    }
    if (got < 0) failed = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    if (done < wanted && offset + done == file.length) break;
    for (std::size_t rest = static_cast<std::size_t>(got); rest != 0 && left != 0;) {
      const std::size_t part = std::min(rest, next->iov_len);
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + part;
      next->iov_len -= part;
      rest -= part;
      if (next->iov_len == 0) ++next, --left;
    }
  }
  return done;
}
