// Files on POSIX systems (Linux): opening by UTF-16 path and saving by
// replacement. Nothing here allocates but through malloc, checked, so no
// path can throw.
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  // Gathered in memory, then written over the target itself: where a new
  // file would lose what the target has (its owner, its other names, its
  // extended attributes) or cannot be made.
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
  int folder;                          // the target's folder, for every name made in it
  const char* leaf;                    // the target's name in `folder`, inside `target`
  char target[PATH_MAX];               // the end of a chain of symbolic links, not the link
  char scratch[PATH_MAX];              // link text and the folder's path while the save begins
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

// Keeps `descriptor` only if it is a regular file, and makes its reads and
// writes wait again as a file's should; else closes it. O_NONBLOCK is the
// only status flag OpenWithoutWaiting sets, so clearing them all clears it
// in one call instead of a read and a write of the flags.
bool KeepRegularFile(int descriptor, std::uint64_t& length) {
  struct stat status {};
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && fcntl(descriptor, F_SETFL, 0) == 0) {
    length = static_cast<std::uint64_t>(status.st_size);
    return true;
  }
  close(descriptor);
  return false;
}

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

// Follows the chain of symbolic links at `save.target` to the file the save
// replaces, so that each link stays a link; a link's relative text counts
// from the link's folder, so the path stays as short as the links make it.
// What is found there: a missing target is created under the chain's last
// name. An existing target must be a regular file this process may write
// (as root, nearly always), so that a save never replaces a device with a
// file or a read-only file that the folder happens to allow replacing.
TargetState FollowLinks(PendingSave& save, struct stat& status) {
  for (int hop = 0; hop < 40; ++hop) {  // the system's own limit on a chain
    if (lstat(save.target, &status) != 0) return errno == ENOENT ? TargetState::Missing : TargetState::Refused;
    if (!S_ISLNK(status.st_mode))
      return S_ISREG(status.st_mode) && access(save.target, W_OK) == 0 ? TargetState::RegularFile
                                                                       : TargetState::Refused;
    const ssize_t length = readlink(save.target, save.scratch, sizeof save.scratch - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof save.scratch - 1) return TargetState::Refused;
    save.scratch[length] = 0;
    const char* slash = strrchr(save.target, '/');
    const char* folderEnd = save.scratch[0] == '/' || slash == nullptr ? save.target : slash + 1;
    if (!CopyName(save.target, folderEnd, save.target, save.scratch)) return TargetState::Refused;
  }
  return TargetState::Refused;
}

// Opens the target's folder, through which every name of the save is made:
// a temporary name then never lengthens the path past what the system takes.
bool OpenFolder(PendingSave& save) {
  const char* slash = strrchr(save.target, '/');
  save.leaf = slash == nullptr ? save.target : slash + 1;
  const char* folder = ".";
  if (slash != nullptr) {
    const auto length = static_cast<std::size_t>(slash == save.target ? 1 : slash - save.target);
    memcpy(save.scratch, save.target, length);
    save.scratch[length] = 0;
    folder = save.scratch;
  }
  save.folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return save.folder != -1;
}

std::uint64_t TemporaryNumber(int attempt) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto thread = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&now));  // its stack
  return Mix((static_cast<std::uint64_t>(getpid()) << 40) ^ thread ^
             Mix(static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec) +
                 static_cast<std::uint64_t>(attempt)));
}

void NameTemporary(char (&name)[kTemporaryNameSize], int attempt) {
  WriteTemporaryName(name, TemporaryNumber(attempt));
  name[kTemporaryNameLength] = 0;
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
    if (descriptor != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return descriptor;
  }
  // A file system without unnamed files, or no /proc: a named one, which a
  // killed save leaves behind. Created as narrowly, so that nobody else
  // opens it.
  save.way = SaveWay::Named;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NameTemporary(save.temporary, attempt);
    const int named = openat(save.folder, save.temporary, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (named != -1) return named;
    save.temporary[0] = 0;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void DropReplacement(PendingSave& save, int descriptor) {
  close(descriptor);
  if (save.temporary[0] != 0) unlinkat(save.folder, save.temporary, 0);
  save.temporary[0] = 0;
}

// Copies one extended attribute of the target onto the replacement, unless
// the replacement has it already as it is (a security label the system gives
// every new file, which only a privilege may set).
bool CopyAttribute(const char* target, const char* name, int descriptor) {
  const ssize_t size = getxattr(target, name, nullptr, 0);
  if (size < 0) return false;
  const std::size_t bytes = size == 0 ? 1 : static_cast<std::size_t>(size);
  char* value = static_cast<char*>(malloc(2 * bytes));
  if (value == nullptr) return false;
  char* present = value + bytes;
  bool copied = getxattr(target, name, value, static_cast<std::size_t>(size)) == size;
  if (copied && (fgetxattr(descriptor, name, present, static_cast<std::size_t>(size)) != size ||
                 memcmp(value, present, static_cast<std::size_t>(size)) != 0))
    copied = fsetxattr(descriptor, name, value, static_cast<std::size_t>(size), 0) == 0;
  free(value);
  return copied;
}

// Gives the replacement every extended attribute the target has (its
// access ACL among them) and no ACL it lacks. False when any cannot be
// read or set (another user's private attributes, a security label only a
// privilege sets, a shortage).
bool CopyAttributes(const char* target, int descriptor) {
  ssize_t size = listxattr(target, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) return false;
  bool hasAcl = false;
  if (size > 0) {
    char* names = static_cast<char*>(malloc(static_cast<std::size_t>(size)));
    if (names == nullptr) return false;
    size = listxattr(target, names, static_cast<std::size_t>(size));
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

// Gives the replacement the target's owner, group, extended attributes and
// mode, before a byte of the image is in it and before it has a name. Owner
// and group are given apart, so that a group this process may give is not
// lost with an owner it may not; the mode comes last, because a change of
// owner clears the set-user-ID bits. False when the replacement would not
// be the same file to its users: it is then written in place instead.
bool GiveIdentity(int descriptor, const struct stat& target, const char* targetName) {
  struct stat made {};
  if (fstat(descriptor, &made) != 0) return false;
  if (made.st_uid != target.st_uid && fchown(descriptor, target.st_uid, static_cast<gid_t>(-1)) != 0) return false;
  if (made.st_gid != target.st_gid && fchown(descriptor, static_cast<uid_t>(-1), target.st_gid) != 0) return false;
  if (!CopyAttributes(targetName, descriptor) || fchmod(descriptor, target.st_mode & 07777) != 0) return false;
  // The system may drop a bit it does not let this process set (set-group-ID
  // for a group it is not in).
  return fstat(descriptor, &made) == 0 && made.st_uid == target.st_uid && made.st_gid == target.st_gid &&
         (made.st_mode & 07777) == (target.st_mode & 07777);
}

// Where the image goes first: a new file that will replace the target, or
// memory when the target is to be written in place. -1 when neither can be
// had.
int OpenScratch(PendingSave& save, const struct stat& status) {
  // A file with other names would be split from them by a replacement.
  if (save.targetExists && status.st_nlink > 1) {
    save.way = SaveWay::InPlace;
  } else {
    const int descriptor = CreateReplacement(save);
    if (descriptor != -1 && (!save.targetExists || GiveIdentity(descriptor, status, save.target))) return descriptor;
    if (descriptor != -1) {
      DropReplacement(save, descriptor);
    } else if ((errno != EACCES && errno != EPERM && errno != ENAMETOOLONG) || !save.targetExists) {
      return -1;
    }
    // Else a folder that takes no new file, or no name as long as the
    // temporary one (a file system of short names): the existing file is
    // written in place.
    save.way = SaveWay::InPlace;
  }
  return memfd_create("QEL_PNM save", MFD_CLOEXEC);
}

// Forces the written bytes to the disk. A file system that cannot (some
// network and user-space ones) has nothing better to offer and is no error.
bool SyncToDisk(int descriptor) { return fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP; }

// Makes room for `length` bytes in the target before a byte of it changes,
// so that a full disk or a file-size limit fails here, with the old file
// whole. Where the file system cannot reserve, growing the file at least
// meets the size limit. Whatever a failed attempt grew is cut off again.
bool ReserveLength(int descriptor, off_t length, off_t oldLength) {
  if (length <= oldLength) return true;
  const int refused = posix_fallocate(descriptor, 0, length);
  if (refused == 0) return true;
  if ((refused == EOPNOTSUPP || refused == EINVAL || refused == ENOSYS) && ftruncate(descriptor, length) == 0)
    return true;
  // Should even the cut fail, the old bytes are whole with zeros after them.
  const bool cutBack = ftruncate(descriptor, oldLength) == 0;
  static_cast<void>(cutBack);
  return false;
}

// Copies `length` bytes from the start of `from` to the start of `to`,
// in the kernel where it can, else through `buffer`.
bool CopyBytes(int from, int to, off_t length, char* buffer, std::size_t bufferSize) {
  off_t done = 0;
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

// Writes the complete image in `scratch` over the target: room for it is
// made first, then the bytes go, then the file is cut to their length. A
// failure before the copy leaves the target as it was; an I/O error or a
// crash during it costs the old file.
bool WriteInPlace(PendingSave& save, int scratch) {
  struct stat image {};
  if (fstat(scratch, &image) != 0) return false;
  const int descriptor = openat(save.folder, save.leaf, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  std::uint64_t oldLength = 0;
  if (descriptor == -1 || !KeepRegularFile(descriptor, oldLength)) return false;
  // Small, so that the stack stays small: sendfile nearly always does the work.
  char buffer[1024];
  bool written = ReserveLength(descriptor, image.st_size, static_cast<off_t>(oldLength)) &&
                 CopyBytes(scratch, descriptor, image.st_size, buffer, sizeof buffer) &&
                 ftruncate(descriptor, image.st_size) == 0 && SyncToDisk(descriptor);
  written = close(descriptor) == 0 && written;
  return written;
}

// Gives the complete replacement the target's name in one step. A missing
// target is linked straight under its name; an existing one is replaced by
// renaming over it. Where the system refuses to replace it (a file mounted
// over the target, as containers do; a rule of the folder), the image is
// written in place instead.
bool PutInPlace(PendingSave& save, int descriptor) {
  if (save.way == SaveWay::Unnamed) {
    if (!save.targetExists && LinkUnnamed(descriptor, save, save.leaf) == 0) return true;
    int linked = -1;
    for (int attempt = 0; linked != 0 && attempt < kTemporaryAttempts; ++attempt) {
      NameTemporary(save.temporary, attempt);
      linked = LinkUnnamed(descriptor, save, save.temporary);
      if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0) {
      save.temporary[0] = 0;
      return false;
    }
  }
  if (renameat(save.folder, save.temporary, save.folder, save.leaf) == 0) {
    save.temporary[0] = 0;
    return true;
  }
  const bool refused = errno == EBUSY || errno == EXDEV || errno == EPERM;
  unlinkat(save.folder, save.temporary, 0);
  save.temporary[0] = 0;
  return refused && save.targetExists && WriteInPlace(save, descriptor);
}

void ReleaseSave(PendingSave* save) {
  if (save->temporary[0] != 0) unlinkat(save->folder, save->temporary, 0);
  if (save->folder != -1) close(save->folder);
  free(save);
}

}  // namespace

std::FILE* OpenFileForReading(const Utf16Char* path) {
  std::uint64_t length = 0;
  return OpenFileForReading(path, length);
}

std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length) {
  char shortName[kShortName];
  char* allocated = nullptr;
  const char* name = NativeName(path, shortName, allocated);
  const int descriptor = name == nullptr ? -1 : OpenWithoutWaiting(name, O_RDONLY);
  free(allocated);
  // A directory opens on POSIX but not on Windows; the host must see the
  // same "cannot open" on both, and the same for every other non-file.
  if (descriptor == -1 || !KeepRegularFile(descriptor, length)) return nullptr;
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

PendingSave* BeginSave(const Utf16Char* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  auto* save = static_cast<PendingSave*>(malloc(sizeof(PendingSave)));
  if (save == nullptr) return nullptr;
  save->stream = nullptr;
  save->folder = -1;
  save->temporary[0] = 0;
  struct stat status {};
  const std::size_t length = Utf16ToUtf8(path, save->target, sizeof save->target);
  const TargetState state = length < sizeof save->target ? FollowLinks(*save, status) : TargetState::Refused;
  save->targetExists = state == TargetState::RegularFile;
  int descriptor = -1;
  if (state != TargetState::Refused && OpenFolder(*save)) descriptor = OpenScratch(*save, status);
  if (descriptor != -1) save->stream = StreamOfDescriptor(descriptor, "wb");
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
  const int descriptor = fileno(save->stream);
  bool written = std::fflush(save->stream) == 0;
  if (save->way == SaveWay::InPlace) {
    written = written && WriteInPlace(*save, descriptor);
  } else {
    written = written && SyncToDisk(descriptor) && PutInPlace(*save, descriptor);
  }
  written = std::fclose(save->stream) == 0 && written;
  ReleaseSave(save);
  return written;
}

void AbandonSave(PendingSave* save) {
  std::fclose(save->stream);
  ReleaseSave(save);
}

std::FILE* SaveStream(PendingSave* save) { return save->stream; }

bool ReadsPiecesInOneCall() { return true; }

// A short count that is not the end is a signal's or a large request's,
// so it asks again for the rest.
std::size_t ReadPiecesAt(std::FILE* file, std::uint64_t offset, const ReadPiece* pieces, std::size_t count,
                         bool& failed) {
  struct iovec vectors[kMaxReadPieces];
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {pieces[i].data, pieces[i].size};
    wanted += pieces[i].size;
  }
  const int descriptor = fileno(file);
  struct iovec* next = vectors;
  std::size_t left = count;
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = preadv(descriptor, next, static_cast<int>(left), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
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
