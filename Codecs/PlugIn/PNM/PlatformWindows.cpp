// Files on Windows: opening by UTF-16 path and saving by replacement.
#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <windows.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "PlatformShared.h"
#include "Text.h"

using namespace platform_shared;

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

std::FILE* SaveStream(PendingSave* save) { return save->stream; }

// Windows has no scattered read of ordinary files: one read per piece, at
// its offset, past the C runtime's buffer.
std::size_t ReadPiecesAt(std::FILE* file, std::uint64_t offset, const ReadPiece* pieces, std::size_t count,
                         bool& failed) {
  const HANDLE handle = StreamHandle(file);
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t taken = 0; taken < pieces[i].size;) {
      const std::uint64_t at = offset + done;
      OVERLAPPED place{};
      place.Offset = static_cast<DWORD>(at);
      place.OffsetHigh = static_cast<DWORD>(at >> 32);
      const std::size_t left = pieces[i].size - taken;
      const auto wanted = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
      DWORD got = 0;
      if (ReadFile(handle, pieces[i].data + taken, wanted, &got, &place) == 0 && GetLastError() != ERROR_HANDLE_EOF) {
        failed = true;
        return done;
      }
      if (got == 0) return done;
      taken += got;
      done += got;
    }
  }
  return done;
}
