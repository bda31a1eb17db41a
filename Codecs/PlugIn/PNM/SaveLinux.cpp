// The save on Linux: the policy over its leaves. The four save functions
// Platform.h declares, the target found (and found again when another save
// replaced it meanwhile), the way chosen and the image put in its place.
// Nothing here allocates but through malloc, checked, so no path can throw.
//
// The rooms of the save, from the top down (each leaf includes nothing of
// the save above it):
//   SaveLinux.cpp (here)   BeginSave: the target's lookup (FindTarget), looked
//                          up again a few times while other saves replace it;
//                          the way chosen (a new file beside the target, or
//                          the image over the target itself) and the stream
//                          opened. CommitSave: the image synced and put in
//                          place, by a rename or over the target. AbandonSave.
//                          Only this file writes a PendingSave.
//   SaveTargetLinux        the path resolved as the kernel resolves it (a
//                          link followed only where the kernel would) and
//                          the name found that the target is known by.
//   SaveNewFileLinux       the replacement, this save's new file beside the
//                          target: made, held as live, named or dropped; its
//                          temporary names and the sweep of killed saves'.
//   SaveIdentityLinux      the target's owner, group, extended attributes
//                          and mode given to the replacement.
//   SaveInPlaceLinux       the whole image put over the target itself: room
//                          made sure of, cloned where the file system can,
//                          else copied, cut and synced.
// Opening files for reading and the system's figures are PlatformLinux.cpp's.
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "PlatformShared.h"
#include "SaveIdentityLinux.h"
#include "SaveInPlaceLinux.h"
#include "SaveNewFileLinux.h"
#include "SaveTargetLinux.h"
#include "Text.h"

using namespace linux_save;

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

}  // namespace

struct PendingSave {
  std::FILE* stream;
  SaveWay way;
  bool targetExists;
  bool folderReadable;  // opened for reading, so it can be synced; else only for names in it
  bool scratchFirst;    // in place, the image made whole in a new file first
  int folder;           // the target's folder, for every name made in it
  NewFile replacement;  // the new file (in place, the scratch file), its owner and temporary name
  dev_t device;         // the existing target as the kernel found it by the path
  ino_t inode;
  std::uint64_t length;       // the bytes the image takes, as its writer announced
  const char* leaf;           // the target's name in `folder`, inside `target`
  char target[PATH_MAX];      // the end of a chain of symbolic links, not the link
  char pathBuffer[PATH_MAX];  // link text and the folder's path while the save begins
  char buffer[platform_shared::kSaveBufferSize];
};

namespace {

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
  ExaminedFile,      // that very file, which this process may write
  AnotherSavesFile,  // another regular file, or that one caught mid-rename
                     // with no name left: another save replaced it meanwhile
  Refused,           // a link, a non-file, nothing, or a file it may not write
};

// What the name holds, its status in `status`. A name found missing is one
// that another save is replacing where the file system's rename is not one
// step (ntfs-3g removes the old file first).
NameHolds WhatNameHolds(const PendingSave& save, struct stat& status) {
  if (fstatat(save.folder, save.leaf, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NameHolds::AnotherSavesFile : NameHolds::Refused;
  if (!S_ISREG(status.st_mode)) return NameHolds::Refused;
  if (status.st_dev != save.device || status.st_ino != save.inode || status.st_nlink == 0)
    return NameHolds::AnotherSavesFile;
  if (faccessat(save.folder, save.leaf, W_OK, AT_EACCESS) == 0) return NameHolds::ExaminedFile;
  return errno == ENOENT ? NameHolds::AnotherSavesFile : NameHolds::Refused;
}

// Whether the target was replaced since the save examined it.
bool ReplacedMeanwhile(const PendingSave& save) {
  struct stat status {};
  return WhatNameHolds(save, status) == NameHolds::AnotherSavesFile;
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

// One look at the target: the path resolved as the kernel resolves it, the
// name found, the folder opened and, for an existing target, the name seen
// to hold the very file examined (its status then in `status`).
TargetLookup FindTarget(PendingSave& save, const Utf16Char* path, struct stat& status) {
  if (save.folder != -1) close(save.folder);
  save.folder = -1;
  const std::size_t converted = Utf16ToUtf8(path, save.target, sizeof save.target);
  const TargetLookup found = converted < sizeof save.target
                                 ? ResolveTarget(save.target, save.pathBuffer, save.device, save.inode)
                                 : TargetLookup::Refused;
  save.targetExists = found == TargetLookup::Found;
  if (found == TargetLookup::Refused || found == TargetLookup::ReplacedMeanwhile) return found;
  if (!OpenFolder(save)) return TargetLookup::Refused;
  if (save.targetExists) {
    const NameHolds holds = WhatNameHolds(save, status);
    if (holds == NameHolds::AnotherSavesFile) return TargetLookup::ReplacedMeanwhile;
    if (holds == NameHolds::Refused) return TargetLookup::Refused;
  }
  return found;
}

// Opens the file at the target's name to read its identity from
// (OpenToExamine). Another regular file with one name found there is
// another save's file (or one another user exchanged in), and, as a fresh
// look at the name would, becomes the target (`adopted`); -1 with errno
// ENOENT when the name leads to anything else, or to nothing, so that the
// target is looked up again.
int OpenIdentitySource(PendingSave& save, struct stat& status, bool& adopted) {
  adopted = false;
  const int examined = OpenToExamine(save.folder, save.leaf, status);
  if (examined == -1) {
    // A link or a FIFO put at the name meanwhile is refused when the target
    // is looked up again, not written in place.
    const int refusal = errno;
    if (refusal != ENOENT) errno = WhatNameHolds(save, status) == NameHolds::ExaminedFile ? refusal : ENOENT;
    return -1;
  }
  adopted = status.st_dev != save.device || status.st_ino != save.inode;
  save.device = status.st_dev;
  save.inode = status.st_ino;
  return examined;
}

// Gives the replacement the identity of the one open file the save
// examined (CopyIdentity). False when the replacement would not be the same
// file to its users: it is then written in place instead; errno is ENOENT
// only when the target could not be pinned down (its name led to nothing, a
// link or a non-file meanwhile, its owner, group or mode changed while it
// was read, or a file adopted from another save could not give it).
bool GiveIdentity(int descriptor, PendingSave& save) {
  struct stat target {};
  bool adopted = false;
  const int examined = OpenIdentitySource(save, target, adopted);
  if (examined == -1) return false;
  const Identity identity = CopyIdentity(examined, target, descriptor);
  close(examined);
  // A file adopted is never written in place: it is looked up first.
  if (identity == Identity::Changed || (identity == Identity::Refused && adopted)) errno = ENOENT;
  return identity == Identity::Given;
}

// What an attempt at the image's destination came to.
enum class Destination {
  Opened,             // the descriptor the image is written to
  NoRoom,             // the disk or a quota has no room, or the target none that can be made sure of
  ReplacedMeanwhile,  // another save replaced the target: look it up again
  Refused,            // the target cannot be written
};

// The target itself as the destination, room for the whole image made
// first, where no new file can be had for it.
Destination OpenTargetToWriteOver(PendingSave& save, int& descriptor) {
  save.way = SaveWay::InPlace;
  std::uint64_t oldLength = 0;
  const int target = OpenTargetItself(save.folder, save.leaf, save.device, save.inode, oldLength);
  if (target == -1) {
    // An overlay copies a file of its lower layer up at this open, which a
    // full upper layer refuses.
    if (IsShortOfRoom(errno)) return Destination::NoRoom;
    return ReplacedMeanwhile(save) ? Destination::ReplacedMeanwhile : Destination::Refused;
  }
  if (!ReserveLength(target, save.length, oldLength, false)) {
    close(target);
    return Destination::NoRoom;
  }
  descriptor = target;
  return Destination::Opened;
}

// Where the image is written: a new file that will replace the target or
// be copied over it, or the target itself, with room for the whole image
// made first.
Destination OpenDestination(PendingSave& save, const struct stat& status, int& descriptor) {
  bool folderTakesNewFiles = true;
  // A file with other names would be split from them by a replacement.
  if (!save.targetExists || status.st_nlink == 1) {
    const int made = CreateReplacement(save.folder, save.replacement, save.targetExists);
    save.way = save.replacement.unnamed ? SaveWay::Unnamed : SaveWay::Named;
    if (made != -1) errno = 0;
    if (made != -1 && (!save.targetExists || GiveIdentity(made, save))) {
      descriptor = made;
      return Destination::Opened;
    }
    if (made != -1) {
      // The target could not be pinned down while its identity was read:
      // its name led to nothing or to another file for a moment (another
      // save's rename was under way), or it changed meanwhile. ntfs-3g's is
      // many steps, and a number of a file it removed may be given to the
      // next one at once, so the name can hold a new file by the old number
      // by the time it is looked at again.
      const bool nameLedToNothing = errno == ENOENT;
      DropReplacement(save.folder, save.replacement, made);
      // Its identity could not be read from a file that another save's
      // rename took away.
      if (nameLedToNothing || ReplacedMeanwhile(save)) return Destination::ReplacedMeanwhile;
    } else if (IsShortOfRoom(errno)) {
      // No room for even an empty file (an inode, a folder entry): the
      // disk is full, not closed to the user.
      return Destination::NoRoom;
    } else if ((errno != EACCES && errno != EPERM && errno != ENAMETOOLONG) || !save.targetExists) {
      return Destination::Refused;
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
    save.replacement.owner = geteuid();
    const int scratch = CreateReplacement(save.folder, save.replacement, save.targetExists);
    save.way = SaveWay::InPlace;
    save.scratchFirst = scratch != -1;
    if (scratch != -1) {
      descriptor = scratch;
      return Destination::Opened;
    }
    if (IsShortOfRoom(errno)) return Destination::NoRoom;
  }
  return OpenTargetToWriteOver(save, descriptor);
}

// One look at the target and, where it holds still, the sweep of what
// killed saves left beside it and the image's destination opened.
Destination OpenOnce(PendingSave& save, const Utf16Char* path, int& descriptor) {
  save.scratchFirst = false;
  struct stat status {};
  const TargetLookup found = FindTarget(save, path, status);
  if (found == TargetLookup::ReplacedMeanwhile) return Destination::ReplacedMeanwhile;
  if (found == TargetLookup::Refused) return Destination::Refused;
  save.replacement.owner = save.targetExists ? status.st_uid : geteuid();
  SweepOrphanedTemporaries(save.folder, save.replacement.owner);
  // A new file written in place is this user's own, and so are its names.
  if (save.replacement.owner != geteuid()) SweepOrphanedTemporaries(save.folder, geteuid());
  return OpenDestination(save, status, descriptor);
}

// Another save may replace the target while this one examines it (the last
// rename wins): then it is looked up again, a few times at most. A link or
// a non-file found at the name is refused, not looked up again.
Destination OpenLookingAgain(PendingSave& save, const Utf16Char* path, int& descriptor) {
  for (int lookup = 0; lookup < kTargetLookups; ++lookup) {
    const Destination opened = OpenOnce(save, path, descriptor);
    if (opened != Destination::ReplacedMeanwhile) return opened;
    WaitBeforeLookup(lookup);
  }
  return Destination::Refused;
}

// Makes a name made or replaced durable: it is on the disk only once its
// folder is. A folder this process may not read cannot be opened to be
// synced, which leaves the name to the system alone.
bool SyncFolder(const PendingSave& save) { return !save.folderReadable || SyncToDisk(save.folder); }

// Puts the complete image in `scratch` over the very file the path led to.
bool PutOverTarget(const PendingSave& save, int scratch) {
  std::uint64_t oldLength = 0;
  const int target = OpenTargetItself(save.folder, save.leaf, save.device, save.inode, oldLength);
  if (target == -1) return false;
  const bool written = WriteInPlace(save.folder, target, oldLength, scratch);
  return close(target) == 0 && written;
}

// Gives the complete replacement the target's name in one step. A missing
// target is linked straight under its name; an existing one is replaced by
// renaming over it. Where the system refuses to replace it (a file mounted
// over the target, as containers do; a rule of the folder), the image is
// written in place instead.
bool GiveTargetsName(PendingSave& save, int descriptor) {
  if (save.way == SaveWay::Unnamed) {
    if (!save.targetExists && LinkUnnamed(descriptor, save.folder, save.leaf) == 0) return SyncFolder(save);
    if (!LinkAtTemporaryName(save.folder, save.replacement, descriptor)) return false;
  }
  if (RenameOverTarget(save.folder, save.replacement, save.leaf)) return SyncFolder(save);
  const bool refused = errno == EBUSY || errno == EXDEV || errno == EPERM;
  DropTemporaryName(save.folder, save.replacement);
  return refused && save.targetExists && PutOverTarget(save, descriptor);
}

// The new file is closed by now.
void ReleaseSave(PendingSave* save) {
  DropClosedTemporaryName(save->folder, save->replacement);
  if (save->folder != -1) close(save->folder);
  free(save);
}

}  // namespace

PendingSave* BeginSave(const Utf16Char* path, std::uint64_t length, bool& noRoom) {
  noRoom = false;
  if (path == nullptr || path[0] == 0) return nullptr;
  auto* save = static_cast<PendingSave*>(malloc(sizeof(PendingSave)));
  if (save == nullptr) return nullptr;
  save->stream = nullptr;
  save->folder = -1;
  save->folderReadable = false;
  save->length = length;
  save->replacement.temporary[0] = 0;
  int descriptor = -1;
  const Destination opened = OpenLookingAgain(*save, path, descriptor);
  noRoom = opened == Destination::NoRoom;
  if (opened == Destination::Opened) {
    save->stream = fdopen(descriptor, "wb");
    if (save->stream == nullptr) DropReplacement(save->folder, save->replacement, descriptor);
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
  const int descriptor = fileno(save->stream);
  if (save->way == SaveWay::InPlace) {
    written = written && (save->scratchFirst ? PutOverTarget(*save, descriptor)
                                             : FinishInPlace(descriptor, lseek(descriptor, 0, SEEK_CUR)));
  } else {
    written = written && SyncToDisk(descriptor) && GiveTargetsName(*save, descriptor);
    if (written) MarkFinished(descriptor);
  }
  // A scratch file, or a new file that could not replace the target.
  DropTemporaryName(save->folder, save->replacement);
  written = std::fclose(save->stream) == 0 && written;
  ReleaseSave(save);
  return written;
}

void AbandonSave(PendingSave* save) {
  DropTemporaryName(save->folder, save->replacement);
  std::fclose(save->stream);
  ReleaseSave(save);
}

std::FILE* SaveStream(PendingSave* save) { return save->stream; }
