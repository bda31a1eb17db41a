// Files on POSIX systems: opening by UTF-16 path and saving by replacement.
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "PlatformShared.h"
#include "Text.h"

using namespace platform_shared;

struct PendingSave {
  std::FILE* stream = nullptr;
  std::string target;     // a symbolic link's target, not the link
  std::string temporary;  // empty when the target is rewritten in place
  char buffer[kSaveBufferSize];
};

namespace {

// The system's name for a host path: strict UTF-8, so that an unpaired
// surrogate names no file rather than a look-alike one.
bool NativeName(const Utf16Char* path, std::string& name) {
  return path != nullptr && path[0] != 0 && Utf16ToUtf8(std::u16string_view(path), name);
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

// An existing target must be a regular file this process may write (as
// root, nearly always), so that a save never replaces a device with a file
// or a read-only file that the folder happens to allow replacing.
TargetState ExamineTarget(const std::string& name, struct stat& status) {
  if (stat(name.c_str(), &status) != 0) return errno == ENOENT ? TargetState::Missing : TargetState::Refused;
  if (!S_ISREG(status.st_mode) || access(name.c_str(), W_OK) != 0) return TargetState::Refused;
  return TargetState::RegularFile;
}

// The file the save replaces: the end of a chain of symbolic links, so that
// the link stays a link. A missing target is created under its own name.
bool ResolveTarget(const std::string& name, TargetState state, std::string& target) {
  if (state == TargetState::Missing) return AssignNoThrow(target, name);
  char* resolved = realpath(name.c_str(), nullptr);
  const bool assigned = resolved != nullptr && AssignNoThrow(target, resolved);
  std::free(resolved);
  return assigned;
}

bool IsDanglingLink(const std::string& name) {
  struct stat status {};
  return lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::uint64_t TemporaryNumber(int attempt) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto thread = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&now));  // its stack
  return Mix((static_cast<std::uint64_t>(getpid()) << 40) ^ thread ^
             Mix(static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec) +
                 static_cast<std::uint64_t>(attempt)));
}

// Creates the temporary file under a fresh name; -1 with errno set when no
// name could be created. The mode is what a new file would get (0666 less
// the umask), set to the target's own below when there is one.
int CreateTemporary(std::string& name) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NumberTemporaryName(name, TemporaryNumber(attempt));
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor != -1 || errno != EEXIST) return descriptor;
  }
  errno = EEXIST;
  return -1;
}

// The replacement keeps the target's permission bits, and its owner where
// this process may give it (root may; anyone may keep their own).
void TakeOwnerAndMode(int descriptor, const struct stat& target) {
  if (fchown(descriptor, target.st_uid, target.st_gid) != 0) {
    // Not permitted: the file stays this process's, as a new file would.
  }
  fchmod(descriptor, target.st_mode & 07777);
}

// The target itself, opened for rewriting; truncated only once its stream
// exists, so that a failure before never empties it.
std::FILE* OpenInPlace(const std::string& target) {
  const int descriptor = OpenWithoutWaiting(target.c_str(), O_WRONLY | O_CREAT);
  std::uint64_t length = 0;
  if (descriptor == -1 || !KeepRegularFile(descriptor, length)) return nullptr;
  std::FILE* stream = StreamOfDescriptor(descriptor, "wb");
  if (stream != nullptr && ftruncate(fileno(stream), 0) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

bool OpenSaveStream(PendingSave& save, TargetState state, const struct stat& status) {
  const int descriptor = CreateTemporary(save.temporary);
  if (descriptor == -1) {
    // A folder that takes no new file, while the target itself is writable.
    if ((errno != EACCES && errno != EPERM) || state != TargetState::RegularFile) return false;
    save.temporary.clear();
    save.stream = OpenInPlace(save.target);
    return save.stream != nullptr;
  }
  if (state == TargetState::RegularFile) TakeOwnerAndMode(descriptor, status);
  save.stream = StreamOfDescriptor(descriptor, "wb");
  if (save.stream == nullptr) unlink(save.temporary.c_str());
  return save.stream != nullptr;
}

// Forces the written bytes to the disk. A file system that cannot (some
// network and user-space ones) has nothing better to offer and is no error.
bool SyncToDisk(std::FILE* stream) { return fsync(fileno(stream)) == 0 || errno == EINVAL || errno == ENOTSUP; }

}  // namespace

std::FILE* OpenFileForReading(const Utf16Char* path) {
  std::uint64_t length = 0;
  return OpenFileForReading(path, length);
}

std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length) {
  std::string name;
  if (!NativeName(path, name)) return nullptr;
  const int descriptor = OpenWithoutWaiting(name.c_str(), O_RDONLY);
  // A directory opens on POSIX but not on Windows; the host must see the
  // same "cannot open" on both, and the same for every other non-file.
  if (descriptor == -1 || !KeepRegularFile(descriptor, length)) return nullptr;
  return StreamOfDescriptor(descriptor, "rb");
}

std::FILE* OpenFileForWriting(const Utf16Char* path) {
  std::string name;
  if (!NativeName(path, name)) return nullptr;
  return std::fopen(name.c_str(), "wb");
}

bool RemoveFile(const Utf16Char* path) {
  std::string name;
  return NativeName(path, name) && std::remove(name.c_str()) == 0;
}

PendingSave* BeginSave(const Utf16Char* path) {
  auto* save = new (std::nothrow) PendingSave;
  if (save == nullptr) return nullptr;
  std::string name;
  struct stat status {};
  const TargetState state = NativeName(path, name) ? ExamineTarget(name, status) : TargetState::Refused;
  bool opened = false;
  if (state != TargetState::Refused && ResolveTarget(name, state, save->target)) {
    if (state == TargetState::Missing && IsDanglingLink(name)) {
      // Written through the link, as simple saving does: the link has no file to keep.
      save->stream = OpenInPlace(save->target);
      opened = save->stream != nullptr;
    } else {
      opened = TemporaryNameIn(save->target, "/", save->temporary) && OpenSaveStream(*save, state, status);
    }
  }
  if (!opened) {
    delete save;
    return nullptr;
  }
  std::setvbuf(save->stream, save->buffer, _IOFBF, sizeof save->buffer);
  return save;
}

bool CommitSave(PendingSave* save) {
  // The last bytes leave only now, so a full disk may show only here. The
  // flush is checked on its own: not every C runtime's fclose reports it.
  bool written = std::fflush(save->stream) == 0 && SyncToDisk(save->stream);
  written = std::fclose(save->stream) == 0 && written;
  if (!save->temporary.empty()) {
    written = written && rename(save->temporary.c_str(), save->target.c_str()) == 0;
    if (!written) unlink(save->temporary.c_str());
  }
  delete save;
  return written;
}

void AbandonSave(PendingSave* save) {
  std::fclose(save->stream);
  if (!save->temporary.empty()) unlink(save->temporary.c_str());
  delete save;
}

std::FILE* SaveStream(PendingSave* save) { return save->stream; }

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
