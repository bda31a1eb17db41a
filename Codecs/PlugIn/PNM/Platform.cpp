#include "Platform.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "Text.h"

namespace {

// The save stream's buffer, part of the save's one block: rows are usually
// far smaller, and gathering them spares the system a write call every few
// rows of a big image.
constexpr std::size_t kSaveBufferSize = 64 * 1024;

// A new file is created beside the target under this name, the 16 hex
// digits chosen anew for each attempt.
constexpr char kTemporaryPrefix[] = ".QEL_PNM-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;
// Attempts at a name nobody holds before the save gives up.
constexpr int kTemporaryAttempts = 16;

// What a save finds at its path before it creates anything.
enum class TargetState { Missing, RegularFile, Refused };

// Scatters the bits of a few changing numbers (process, thread, clock,
// attempt) over the whole word, so that two saves seldom meet on a name.
std::uint64_t Mix(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

// Writes the 16 hex digits of `value` over the placeholder of a temporary
// name built by TemporaryNameIn.
template <typename String>
void NumberTemporaryName(String& name, std::uint64_t value) {
  const std::size_t first = name.size() - (sizeof kTemporarySuffix - 1) - kTemporaryDigits;
  for (std::size_t i = 0; i < kTemporaryDigits; ++i)
    name[first + i] = static_cast<typename String::value_type>("0123456789abcdef"[(value >> (4 * i)) & 15u]);
}

// The folder part of `path` (up to and including its last separator, empty
// for a bare name) followed by the temporary name with a placeholder.
// False when memory runs out.
template <typename String>
bool TemporaryNameIn(const String& path, const typename String::value_type* separators, String& name) noexcept {
  try {
    const std::size_t slash = path.find_last_of(separators);
    name.assign(path, 0, slash == String::npos ? 0 : slash + 1);
    for (const char* c = kTemporaryPrefix; *c != 0; ++c) name += static_cast<typename String::value_type>(*c);
    name.append(kTemporaryDigits, static_cast<typename String::value_type>('0'));
    for (const char* c = kTemporarySuffix; *c != 0; ++c) name += static_cast<typename String::value_type>(*c);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <typename String, typename Source>
bool AssignNoThrow(String& out, const Source& in) noexcept {
  try {
    out = in;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <windows.h>

struct PendingSave {
  std::FILE* stream = nullptr;
  std::wstring target;
  std::wstring temporary;  // empty when the target is rewritten in place
  std::wstring aside;      // the old file's name while it is moved past readers
  char buffer[kSaveBufferSize];
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How long a refused replacement is tried again (see ReplaceTarget).
constexpr ULONGLONG kReaderPatienceMilliseconds = 100;
constexpr ULONGLONG kHeldPatienceMilliseconds = 500;
constexpr ULONGLONG kLongestReplaceMilliseconds = 5000;
constexpr DWORD kReplacePauseMilliseconds = 2;
constexpr DWORD kReplaceFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// Room for every path short enough to need no prefix, so that one call of
// the system usually answers; longer paths ask it twice, through the heap.
constexpr DWORD kShortPathRoom = MAX_PATH + 16;

// The path the system will actually open: the reserved device names
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with any extension
// and in any folder) come back as \\.\ device paths on the versions of
// Windows that reserve them. `full` points at `local` for a short path and
// at `heap` for a long one. False when the system cannot say.
bool FullPathOf(const wchar_t* path, wchar_t (&local)[kShortPathRoom], std::wstring& heap,
                std::wstring_view& full) noexcept {
  const DWORD length = GetFullPathNameW(path, kShortPathRoom, local, nullptr);
  if (length == 0) return false;
  if (length < kShortPathRoom) {
    full = std::wstring_view(local, length);
    return true;
  }
  try {
    heap.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const DWORD written = GetFullPathNameW(path, length, heap.data(), nullptr);
  if (written == 0 || written >= length) return false;
  heap.resize(written);
  full = heap;
  return true;
}

bool IsDevicePath(std::wstring_view full) { return full.substr(0, 4) == L"\\\\.\\"; }

// A host path that may name a file: not empty, every surrogate paired, and
// not one the system turns into a device. `full` receives the full path,
// held by `local` or `heap`.
bool IsFilePath(const wchar_t* path, wchar_t (&local)[kShortPathRoom], std::wstring& heap, std::wstring_view& full) {
  return path != nullptr && path[0] != 0 && HasOnlyPairedSurrogates(path) && FullPathOf(path, local, heap, full) &&
         !IsDevicePath(full);
}

bool IsDiskFile(HANDLE file) { return GetFileType(file) == FILE_TYPE_DISK; }

// The C stream of an open handle; the handle is closed on failure.
std::FILE* StreamOfHandle(HANDLE file, int flags, const char* mode) {
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
  if (descriptor == -1) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, mode);
  if (stream == nullptr) _close(descriptor);
  return stream;
}

HANDLE StreamHandle(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

// Opened without any access, so that no other program's sharing can refuse
// it, and with backup semantics, so that a folder opens too and is seen.
TargetState ExamineTarget(const wchar_t* path) {
  HANDLE file = CreateFileW(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? TargetState::Missing : TargetState::Refused;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool writable = IsDiskFile(file) && GetFileInformationByHandle(file, &information) != 0 &&
                        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
  CloseHandle(file);
  return writable ? TargetState::RegularFile : TargetState::Refused;
}

std::uint64_t TemporaryNumber(int attempt) {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return Mix((std::uint64_t{GetCurrentProcessId()} << 32 | GetCurrentThreadId()) ^
             Mix(static_cast<std::uint64_t>(counter.QuadPart) + static_cast<std::uint64_t>(attempt)));
}

// Creates the temporary file under a fresh name. INVALID_HANDLE_VALUE with
// the system's reason when no name could be created.
HANDLE CreateTemporary(std::wstring& name) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NumberTemporaryName(name, TemporaryNumber(attempt));
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

// The target itself, opened for rewriting; truncated only once its stream
// exists, so that a failure before never empties it.
std::FILE* OpenInPlace(PendingSave& save) {
  HANDLE file = CreateFileW(save.target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (!IsDiskFile(file)) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = StreamOfHandle(file, _O_WRONLY, "wb");
  if (stream != nullptr && SetEndOfFile(StreamHandle(stream)) == 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

// The finished temporary file's bytes copied over the target, for a target
// another program holds open so that it cannot be replaced.
bool CopyInPlace(PendingSave& save) {
  HANDLE from =
      CreateFileW(save.temporary.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (from == INVALID_HANDLE_VALUE) return false;
  HANDLE to = CreateFileW(save.target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  bool copied = to != INVALID_HANDLE_VALUE && IsDiskFile(to);
  DWORD got = 0;
  while (copied && ReadFile(from, save.buffer, sizeof save.buffer, &got, nullptr) != 0 && got > 0) {
    DWORD put = 0;
    copied = WriteFile(to, save.buffer, got, &put, nullptr) != 0 && put == got;
  }
  copied = copied && got == 0 && SetEndOfFile(to) != 0 && FlushFileBuffers(to) != 0;
  if (to != INVALID_HANDLE_VALUE) CloseHandle(to);
  CloseHandle(from);
  return copied;
}

// True when a program holds the target open without letting it be
// deleted: it cannot be replaced before that program lets go, which may be
// never. Readers that allow deleting (this module's own) let go soon.
bool HeldWithoutDeleteSharing(const std::wstring& target) {
  HANDLE file =
      CreateFileW(target.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The old file moved aside under a name of its own, the new one put in its
// place, the old one deleted: readers that allow deleting keep reading the
// old file, and one that opens in between finds no file (and says so)
// rather than a mix. The old file goes back should the new one not move.
bool SwapPastReaders(PendingSave& save) {
  NumberTemporaryName(save.aside, TemporaryNumber(kTemporaryAttempts));
  if (MoveFileExW(save.target.c_str(), save.aside.c_str(), MOVEFILE_WRITE_THROUGH) == 0) return false;
  if (MoveFileExW(save.temporary.c_str(), save.target.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    MoveFileExW(save.aside.c_str(), save.target.c_str(), MOVEFILE_WRITE_THROUGH);
    return false;
  }
  DeleteFileW(save.aside.c_str());
  return true;
}

// MoveFileExW rather than ReplaceFileW: under Wine, ReplaceFileW failed when
// saves to one target raced, and left its temporary files behind. The
// replacement is refused while the target is open at all (under Wine even
// by readers that allow deleting), so a refusal is tried again. While only
// such readers hold the target, the old file is soon moved past them; a
// holder that forbids deleting is waited for briefly, and then the target
// is rewritten in place.
bool ReplaceTarget(PendingSave& save) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (MoveFileExW(save.temporary.c_str(), save.target.c_str(), kReplaceFlags) != 0) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    const ULONGLONG waited = GetTickCount64() - start;
    if (HeldWithoutDeleteSharing(save.target)) {
      if (waited >= kHeldPatienceMilliseconds) return CopyInPlace(save);
    } else if (waited >= kReaderPatienceMilliseconds && SwapPastReaders(save)) {
      return true;
    }
    if (waited >= kLongestReplaceMilliseconds) return false;
    Sleep(kReplacePauseMilliseconds);
  }
}

bool OpenSaveStream(PendingSave& save, TargetState state) {
  HANDLE file = CreateTemporary(save.temporary);
  if (file == INVALID_HANDLE_VALUE) {
    // A folder that takes no new file, while the target itself is writable.
    if (GetLastError() != ERROR_ACCESS_DENIED || state != TargetState::RegularFile) return false;
    save.temporary.clear();
    save.stream = OpenInPlace(save);
    return save.stream != nullptr;
  }
  save.stream = StreamOfHandle(file, _O_WRONLY, "wb");
  if (save.stream == nullptr) DeleteFileW(save.temporary.c_str());
  return save.stream != nullptr;
}

}  // namespace

std::FILE* OpenFileForReading(const Utf16Char* path) {
  std::uint64_t length = 0;
  return OpenFileForReading(path, length);
}

std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length) {
  wchar_t local[kShortPathRoom];
  std::wstring heap;
  std::wstring_view full;
  if (!IsFilePath(path, local, heap, full)) return nullptr;
  // Shared for deleting as well, so that a save can replace the file while
  // it is read. A folder does not open without backup semantics.
  HANDLE file = CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size{};
  if (!IsDiskFile(file) || GetFileSizeEx(file, &size) == 0) {
    CloseHandle(file);
    return nullptr;
  }
  length = static_cast<std::uint64_t>(size.QuadPart);
  return StreamOfHandle(file, _O_RDONLY, "rb");
}

std::FILE* OpenFileForWriting(const Utf16Char* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  return _wfsopen(path, L"wb", _SH_DENYNO);
}

bool RemoveFile(const Utf16Char* path) { return path != nullptr && _wremove(path) == 0; }

PendingSave* BeginSave(const Utf16Char* path) {
  wchar_t local[kShortPathRoom];
  std::wstring heap;
  std::wstring_view full;
  if (!IsFilePath(path, local, heap, full)) return nullptr;
  const TargetState state = ExamineTarget(path);
  if (state == TargetState::Refused) return nullptr;
  auto* save = new (std::nothrow) PendingSave;
  if (save == nullptr) return nullptr;
  if (!AssignNoThrow(save->target, full) || !TemporaryNameIn(save->target, L"\\/", save->temporary) ||
      !AssignNoThrow(save->aside, save->temporary) || !OpenSaveStream(*save, state)) {
    delete save;
    return nullptr;
  }
  std::setvbuf(save->stream, save->buffer, _IOFBF, sizeof save->buffer);
  return save;
}

bool CommitSave(PendingSave* save) {
  // The last bytes leave only now, so a full disk may show only here. The
  // flush is checked on its own: not every C runtime's fclose reports it.
  bool written = std::fflush(save->stream) == 0 && FlushFileBuffers(StreamHandle(save->stream)) != 0;
  written = std::fclose(save->stream) == 0 && written;
  if (!save->temporary.empty()) {
    written = written && ReplaceTarget(*save);
    // Gone once moved; still there after a failure or a copy in place.
    DeleteFileW(save->temporary.c_str());
  }
  delete save;
  return written;
}

void AbandonSave(PendingSave* save) {
  std::fclose(save->stream);
  if (!save->temporary.empty()) DeleteFileW(save->temporary.c_str());
  delete save;
}

#else

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

#endif

std::FILE* SaveStream(PendingSave* save) { return save->stream; }
