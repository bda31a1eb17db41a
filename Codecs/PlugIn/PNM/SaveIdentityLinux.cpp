// The identity copy on Linux (owner, group, extended attributes, mode): see
// SaveIdentityLinux.h.
#include "SaveIdentityLinux.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace linux_save {

namespace {

// The access ACL is an extended attribute that a new file may inherit from
// its folder's default ACL; a replacement must not keep one the target lacks.
constexpr char kAccessAcl[] = "system.posix_acl_access";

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


// Whether the open target still has the owner, group and mode `before`
// showed: one changed while its attributes were copied (an ACL set changes
// the mode's group bits too) may leave the copy half old, half new. (Its
// status-change time would tell more, but every rename moves it too, this
// save's and every other's.)
bool UnchangedSince(int examined, const struct stat& before) {
  struct stat after {};
  return fstat(examined, &after) == 0 && after.st_uid == before.st_uid && after.st_gid == before.st_gid &&
         after.st_mode == before.st_mode;
}

}  // namespace

int OpenToExamine(int folder, const char* leaf, struct stat& status) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int examined = openat(folder, leaf, O_RDONLY | kFlags);
  if (examined == -1 && errno == EACCES) examined = openat(folder, leaf, O_WRONLY | kFlags);
  if (examined == -1) return -1;
  if (fstat(examined, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    close(examined);
    errno = ENOENT;
    return -1;
  }
  return examined;
}

Identity CopyIdentity(int examined, const struct stat& target, int descriptor) {
  struct stat made {};
  bool given = fstat(descriptor, &made) == 0;
  given = given && (made.st_uid == target.st_uid || fchown(descriptor, target.st_uid, static_cast<gid_t>(-1)) == 0);
  given = given && (made.st_gid == target.st_gid || fchown(descriptor, static_cast<uid_t>(-1), target.st_gid) == 0);
  given = given && CopyAttributes(examined, descriptor) && fchmod(descriptor, target.st_mode & 07777) == 0;
  // The system may drop a bit it does not let this process set (set-group-ID
  // for a group it is not in).
  given = given && fstat(descriptor, &made) == 0 && made.st_uid == target.st_uid && made.st_gid == target.st_gid &&
          (made.st_mode & 07777) == (target.st_mode & 07777);
  if (!UnchangedSince(examined, target)) return Identity::Changed;
  return given ? Identity::Given : Identity::Refused;
}

}  // namespace linux_save
