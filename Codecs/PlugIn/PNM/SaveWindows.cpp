// The save on Windows, the policy over its rooms: the four functions
// Platform.h declares, the target examined, the way chosen, the image put
// in its place. Nothing here can raise a C++ exception: paths live in fixed
// buffers or in blocks from malloc, checked, and the save is one such block.
//
// The rooms, from the top down:
// - SaveWindows.cpp (this file): BeginSave examines the target
//   (ExamineTarget) and makes the replacement beside it, or in the user's
//   temporary folder where the folder takes no new file but the target
//   takes writes (the in-place way); CommitSave puts the finished image in
//   the target's place: renamed over it, waiting briefly for readers
//   (ReplaceWaitingForReaders), or written over it.
// - SaveNewFileWindows.h/.cpp: the replacement, from its making under a
//   marked temporary name to its rename over the target or its removal,
//   and the sweep of what dead saves left (SweepOrphanedTemporaries).
// - SaveInPlaceWindows.h/.cpp: the whole image written over the target
//   itself (WriteInPlace), the room made sure of first.
// - PlatformWindows.h/.cpp: full paths the system opens, streams over
//   handles, and opening files for reading, beside the system's figures.
// The Windows save copies no identity: a renamed replacement bears what
// the folder gives a new file, and an image written in place keeps the
// target's own.
#include "Platform.h"

#include <fcntl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "PlatformShared.h"
#include "PlatformWindows.h"
#include "SaveInPlaceWindows.h"
#include "SaveNewFileWindows.h"

using namespace platform_shared;
using namespace platform_windows;

struct PendingSave {
  std::FILE* stream;
  NewFile replacement;  // its path inside this block, its handle owned by the stream
  // The replacement lies in the user's temporary folder, and its bytes are
  // copied over the target once whole (a folder that takes no new file).
  bool inPlace;
  FILE_RENAME_INFO* rename;  // names the target; inside this block
  DWORD renameSize;
  const wchar_t* target;  // rename->FileName
  char buffer[kSaveBufferSize];
};

namespace {

// The save's policy, "rename over the target, waiting briefly for
// readers" (ReplaceWaitingForReaders): the complete new file is renamed
// over the target through its own handle, in one step. Windows 10 1607 and
// later replace a target that readers hold open, as long as they share
// deleting (this module's readers do), with the POSIX-semantics rename.
// Where that is missing (older systems, FAT, and Wine 8, which answers it
// with error 87) the plain rename is refused while anyone holds the target
// open (under Wine whatever the holder shares), so it is tried again: this
// module's readers let go within milliseconds. A holder that keeps the
// target for longer makes the save fail (405) with the target untouched;
// only a holder that forbids deleting but shares writing, as a simple
// editor does, has the target rewritten in place. Never two steps (the old
// file moved aside, then the new one in): a crash between them would leave
// no file under the user's name.
constexpr ULONGLONG kBusyPatienceMilliseconds = 1500;
constexpr ULONGLONG kHeldPatienceMilliseconds = 500;
constexpr DWORD kRetryPauseMilliseconds = 1;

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

bool TargetOpensForWriting(const wchar_t* target) {
  HANDLE file = OpenTargetForWriting(target);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// True when a program holds the target open without letting it be
// deleted, which this module's readers never do.
bool HeldWithoutDeleteSharing(const wchar_t* target) {
  HANDLE file = CreateFileW(target, DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The policy above, attempt by attempt.
bool ReplaceWaitingForReaders(PendingSave& save) {
  MarkUnfinished(save.replacement.file);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const Rename rename = RenameOverTarget(save.replacement, save.rename, save.renameSize);
    if (rename == Rename::Done) {
      MarkFinished(save.replacement.file);
      FlushRename(save.replacement);
    }
    if (rename != Rename::TargetHeld) return rename == Rename::Done;
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= kHeldPatienceMilliseconds && HeldWithoutDeleteSharing(save.target))
      return WriteInPlace(save.replacement.file, save.target, save.buffer);
    if (waited >= kBusyPatienceMilliseconds) return false;
    Sleep(kRetryPauseMilliseconds);
  }
}

// The save's one block: the record, the rename request that names the
// target, and room for the temporary name beside the target or in the
// user's temporary folder. Null when memory runs out.
PendingSave* NewSave(const wchar_t* full, std::size_t length) {
  const std::size_t folderLength = FolderLength(full, length);
  // A target too long for MAX_PATH has its prefix already; one whose
  // temporary name would not fit gets it here.
  std::size_t skipped = 0;
  const bool fits = folderLength + kTemporaryNameLength < MAX_PATH;
  const wchar_t* prefix = fits ? L"" : LongPrefixOf(full, skipped);
  const std::size_t prefixLength = std::wcslen(prefix);
  const std::size_t targetLength = prefixLength + length - skipped;
  const std::size_t renameSize = offsetof(FILE_RENAME_INFO, FileName) + sizeof(wchar_t) * (targetLength + 1);
  const std::size_t folderRoom =
      prefixLength + folderLength > MAX_PATH + 1 ? prefixLength + folderLength : MAX_PATH + 1;
  const std::size_t temporaryRoom = folderRoom + kTemporaryNameLength + 1;
  if (prefixLength + folderLength + kTemporaryNameLength >= kLongestPath) return nullptr;
  auto* save =
      static_cast<PendingSave*>(std::malloc(sizeof(PendingSave) + renameSize + sizeof(wchar_t) * temporaryRoom));
  if (save == nullptr) return nullptr;
  save->stream = nullptr;
  save->inPlace = false;
  // Right after the record, whose size is a multiple of its pointers'
  // alignment, which is the request's.
  save->rename = reinterpret_cast<FILE_RENAME_INFO*>(save + 1);
  save->renameSize = static_cast<DWORD>(renameSize);
  save->rename->Flags = 0;
  save->rename->RootDirectory = nullptr;
  save->rename->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * targetLength);
  wchar_t* target = save->rename->FileName;
  std::memcpy(target, prefix, sizeof(wchar_t) * prefixLength);
  std::memcpy(target + prefixLength, full + skipped, sizeof(wchar_t) * (length - skipped));
  target[targetLength] = 0;
  save->target = target;
  auto* temporary = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(save->rename) + renameSize);
  const std::size_t numberAt = prefixLength + folderLength - skipped;
  std::memcpy(temporary, target, sizeof(wchar_t) * numberAt);
  temporary[numberAt + kTemporaryNameLength] = 0;
  save->replacement = NewFile{INVALID_HANDLE_VALUE, temporary, numberAt, false, false, false, 0};
  return save;
}

// A folder that takes no new file, while the target itself is writable:
// the image is made in the user's temporary folder and copied over the
// target once it is whole.
HANDLE CreateReplacementElsewhere(PendingSave& save) {
  const DWORD folderLength = GetTempPathW(MAX_PATH + 1, save.replacement.path);
  if (folderLength == 0 || folderLength > MAX_PATH) return INVALID_HANDLE_VALUE;
  save.replacement.numberAt = folderLength;
  save.inPlace = true;
  SweepOrphanedTemporaries(save.replacement);
  return CreateReplacement(save.replacement);
}

// Closes the replacement's stream; the file goes with it unless it has
// become the target.
void CloseReplacement(PendingSave& save) {
  std::fclose(save.stream);
  DropReplacement(save.replacement);
}

// The system's answers for a full volume or a file-size limit: a save
// that meets them at the new file's creation fails for want of room (405),
// not as one the user could not make (104).
bool IsShortOfRoom(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_FILE_TOO_LARGE;
}

bool OpenSaveStream(PendingSave& save, TargetState state, bool& noRoom) {
  SweepOrphanedTemporaries(save.replacement);
  HANDLE file = CreateReplacement(save.replacement);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    noRoom = IsShortOfRoom(error);
    if (error != ERROR_ACCESS_DENIED || state != TargetState::RegularFile || !TargetOpensForWriting(save.target))
      return false;
    file = CreateReplacementElsewhere(save);
    noRoom = file == INVALID_HANDLE_VALUE && IsShortOfRoom(GetLastError());
    if (file == INVALID_HANDLE_VALUE) return false;
  }
  save.replacement.file = file;
  save.stream = StreamOfHandle(file, _O_WRONLY, "wb");
  if (save.stream == nullptr) DropReplacement(save.replacement);
  return save.stream != nullptr;
}

}  // namespace

// The image is made whole before any in-place copy, so the announced length
// is not needed here.
PendingSave* BeginSave(const Utf16Char* path, std::uint64_t /*length*/, bool& noRoom) {
  noRoom = false;
  FullPath full;
  if (!IsFilePath(path, full)) return nullptr;
  PendingSave* save = NewSave(TextOf(full), full.length);
  Release(full);
  if (save == nullptr) return nullptr;
  const TargetState state = ExamineTarget(save->target);
  if (state == TargetState::Refused || !OpenSaveStream(*save, state, noRoom)) {
    std::free(save);
    return nullptr;
  }
  std::setvbuf(save->stream, save->buffer, _IOFBF, sizeof save->buffer);
  return save;
}

bool CommitSave(PendingSave* save) {
  // The last bytes leave only now, so a full disk may show only here. The
  // flush is checked on its own: not every C runtime's fclose reports it.
  bool written = std::fflush(save->stream) == 0 && FlushFileBuffers(save->replacement.file) != 0;
  if (written)
    written = save->inPlace ? WriteInPlace(save->replacement.file, save->target, save->buffer)
                            : ReplaceWaitingForReaders(*save);
  // Once the bytes are on the disk and in place, closing has nothing left
  // to report.
  CloseReplacement(*save);
  std::free(save);
  return written;
}

void AbandonSave(PendingSave* save) {
  CloseReplacement(*save);
  std::free(save);
}

std::FILE* SaveStream(PendingSave* save) { return save->stream; }
