// The target's name on Linux, found as the kernel resolves the path: see
// SaveTargetLinux.h.
#include "SaveTargetLinux.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

namespace linux_save {

namespace {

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

// Follows the chain of symbolic links at `target` to the name the save
// replaces or creates, so that each link stays a link; a link's relative
// text counts from the link's folder, so the path stays as short as the
// links make it. The kernel has found where the path leads before (see
// ResolveTarget); this only finds the name it found it by. Where the chain
// ends at nothing, each link is one the kernel follows.
TargetLookup FindName(char (&target)[PATH_MAX], char (&pathBuffer)[PATH_MAX], bool missing) {
  struct stat status {};
  for (int hop = 0; hop < 40; ++hop) {  // the system's own limit on a chain
    if (lstat(target, &status) != 0) {
      if (errno != ENOENT) return TargetLookup::Refused;
      // Gone since the kernel found it: another save is replacing it.
      return missing ? TargetLookup::Absent : TargetLookup::ReplacedMeanwhile;
    }
    if (!S_ISLNK(status.st_mode)) {
      if (!missing) return TargetLookup::Found;
      // A file where the kernel found none a moment before: another save
      // put it there (ntfs-3g's rename leaves the name empty for a while).
      return S_ISREG(status.st_mode) ? TargetLookup::ReplacedMeanwhile : TargetLookup::Refused;
    }
    if (missing && !KernelFollowsToNothing(target)) return TargetLookup::Refused;
    const ssize_t length = readlink(target, pathBuffer, sizeof pathBuffer - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof pathBuffer - 1) return TargetLookup::Refused;
    pathBuffer[length] = 0;
    const char* slash = strrchr(target, '/');
    const char* folderEnd = pathBuffer[0] == '/' || slash == nullptr ? target : slash + 1;
    if (!CopyName(target, folderEnd, target, pathBuffer)) return TargetLookup::Refused;
  }
  return TargetLookup::Refused;
}

}  // namespace

TargetLookup ResolveTarget(char (&target)[PATH_MAX], char (&pathBuffer)[PATH_MAX], dev_t& device, ino_t& inode) {
  const int examined = open(target, O_PATH | O_CLOEXEC);
  if (examined == -1) return errno == ENOENT ? FindName(target, pathBuffer, true) : TargetLookup::Refused;
  struct stat status {};
  const bool examinedFile = fstat(examined, &status) == 0;
  // ntfs-3g answers so for a file another save's rename just removed.
  const bool replacedMeanwhile = !examinedFile && errno == ENOENT;
  const bool regular = examinedFile && S_ISREG(status.st_mode);
  close(examined);
  if (replacedMeanwhile) return TargetLookup::ReplacedMeanwhile;
  if (!regular) return TargetLookup::Refused;
  device = status.st_dev;
  inode = status.st_ino;
  return FindName(target, pathBuffer, false);
}

}  // namespace linux_save
