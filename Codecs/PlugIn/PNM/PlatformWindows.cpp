// Files on Windows: opening by UTF-16 path and saving by replacement.
// Nothing here can raise a C++ exception: paths live in fixed buffers or in
// blocks from malloc, checked, and the save is one such block.
#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "PlatformShared.h"
#include "Text.h"

using namespace platform_shared;

struct PendingSave {
  std::FILE* stream;
  HANDLE file;  // the temporary file, owned by the stream
  // The temporary file lies in the user's temporary folder, and its bytes
  // are copied over the target once whole (a folder that takes no new file).
  bool inPlace;
  bool markedForDeletion;
  bool renamed;  // the temporary file is now the target
  bool volumeKnown;
  DWORD volume;              // the serial number of the temporary file's volume
  FILE_RENAME_INFO* rename;  // names the target; inside this block
  DWORD renameSize;
  const wchar_t* target;  // rename->FileName
  wchar_t* temporary;     // inside this block
  std::size_t numberAt;   // where the temporary name's digits start
  char buffer[kSaveBufferSize];
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Room for every path short enough to need no prefix, so that one call of
// the system usually answers; longer paths ask it twice, through the heap.
constexpr DWORD kShortPathRoom = MAX_PATH;
// The longest path the system takes, prefix and terminator included (its
// own strings count their bytes in 16 bits); a longer one would be cut.
constexpr std::size_t kLongestPath = 32767;
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC";

// Class 22 of the Windows SDK; mingw-w64's header declares it only under a
// version test that no setting passes.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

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
// The volumes whose system refused the POSIX-semantics rename other than
// for a holder, so that later saves there go straight to the plain one:
// the file bears no deletion mark while a rename is tried, and the refused
// call would widen that moment on every save. Remembered per volume, by
// its serial number, because the answer is the file system's: a FAT stick
// refuses it where NTFS beside it takes it, and the plain rename there
// would be refused while a reader holds the target. A slot holds the
// serial number with bit 32 set; 0 is free. Once all are taken, a further
// volume is simply asked again on each save.
constexpr std::size_t kRememberedVolumes = 16;
constexpr std::uint64_t kVolumeTaken = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> posixRenameRefusedOn[kRememberedVolumes]{};

bool PosixRenameRefused(const PendingSave& save) {
  if (!save.volumeKnown) return false;
  for (const std::atomic<std::uint64_t>& slot : posixRenameRefusedOn)
    if (slot.load(std::memory_order_relaxed) == (kVolumeTaken | save.volume)) return true;
  return false;
}

void RememberPosixRenameRefused(const PendingSave& save) {
  if (!save.volumeKnown || PosixRenameRefused(save)) return;
  for (std::atomic<std::uint64_t>& slot : posixRenameRefusedOn) {
    std::uint64_t free = 0;
    if (slot.compare_exchange_strong(free, kVolumeTaken | save.volume, std::memory_order_relaxed)) return;
  }
}

// The sweep of temporary files that dead saves left (SweepOrphanedTemporaries)
// lists the whole folder, which takes long in a large one (see
// docs/performance.md, "The constants' measurements"). It runs on this
// process's first save into a folder, and
// again only once the interval has passed since, for the folders
// remembered here by a hash of their path; when all slots are taken the
// oldest gives way. A folder made anew under the same name within the
// interval is not swept again: a file a save killed there waits for the
// next process or the next interval.
constexpr std::size_t kRememberedFolders = 32;
constexpr ULONGLONG kSweepIntervalMilliseconds = 10 * 60 * 1000;
struct SweptFolder {
  std::uint64_t key;
  ULONGLONG at;  // 0 for a slot never used
};
SRWLOCK sweptFoldersLock = SRWLOCK_INIT;
SweptFolder sweptFolders[kRememberedFolders]{};

std::uint64_t FolderKey(const wchar_t* folder, std::size_t length) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < length; ++i) key = SplitMix64(key ^ static_cast<std::uint16_t>(folder[i]));
  return key;
}

// True when the folder is due for a sweep, which is then counted as done.
bool SweepIsDue(const wchar_t* folder, std::size_t length) {
  const std::uint64_t key = FolderKey(folder, length);
  // Never 0, which marks a free slot.
  const ULONGLONG now = GetTickCount64() | 1u;
  AcquireSRWLockExclusive(&sweptFoldersLock);
  SweptFolder* slot = &sweptFolders[0];
  for (SweptFolder& folderSwept : sweptFolders) {
    if (folderSwept.at != 0 && folderSwept.key == key) {
      slot = &folderSwept;
      break;
    }
    if (folderSwept.at < slot->at) slot = &folderSwept;
  }
  const bool due = slot->at == 0 || slot->key != key || now - slot->at >= kSweepIntervalMilliseconds;
  if (due) *slot = SweptFolder{key, now};
  ReleaseSRWLockExclusive(&sweptFoldersLock);
  return due;
}

// A full path in the form the system opens: in `local` when it fits, as
// almost every path does, else in a block from the heap that Release frees,
// with the prefix that lets a path exceed MAX_PATH.
struct FullPath {
  wchar_t local[kShortPathRoom];
  wchar_t* heap;
  DWORD length;
};

const wchar_t* TextOf(const FullPath& path) { return path.heap != nullptr ? path.heap : path.local; }

void Release(FullPath& path) {
  std::free(path.heap);
  path.heap = nullptr;
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// The prefix that lets full path `full` exceed MAX_PATH, and how many of
// its characters it replaces: "\\server\share" becomes "\\?\UNC\server\share".
// Empty for a path that has one, or is a device's.
const wchar_t* LongPrefixOf(const wchar_t* full, std::size_t& replaced) {
  replaced = 0;
  if (StartsWith(full, kLongPrefix) || StartsWith(full, L"\\\\.\\")) return L"";
  if (!StartsWith(full, L"\\\\")) return kLongPrefix;
  replaced = 1;
  return kLongUncPrefix;
}

// The path the system will actually open: the reserved device names
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with any extension
// and in any folder) come back as \\.\ device paths on the versions of
// Windows that reserve them. False when the system cannot say or memory
// runs out.
bool GetFullPath(const wchar_t* path, FullPath& full) {
  full.heap = nullptr;
  const DWORD room = GetFullPathNameW(path, kShortPathRoom, full.local, nullptr);
  if (room == 0) return false;
  if (room < kShortPathRoom) {
    full.length = room;
    return true;
  }
  // Too long for the buffer: `room` is what it takes, terminator included;
  // the path goes after room for the longest prefix, then moves behind it.
  constexpr std::size_t kPrefixRoom = sizeof kLongUncPrefix / sizeof(wchar_t) - 1;
  if (kPrefixRoom + room > kLongestPath) return false;
  full.heap = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (kPrefixRoom + room)));
  if (full.heap == nullptr) return false;
  wchar_t* text = full.heap + kPrefixRoom;
  const DWORD length = GetFullPathNameW(path, room, text, nullptr);
  if (length == 0 || length >= room) {
    Release(full);
    return false;
  }
  std::size_t replaced = 0;
  const wchar_t* prefix = LongPrefixOf(text, replaced);
  const std::size_t prefixLength = std::wcslen(prefix);
  std::memmove(full.heap + prefixLength, text + replaced, sizeof(wchar_t) * (length - replaced + 1));
  std::memcpy(full.heap, prefix, sizeof(wchar_t) * prefixLength);
  full.length = static_cast<DWORD>(prefixLength + length - replaced);
  return true;
}

bool IsDevicePath(const wchar_t* full) { return StartsWith(full, L"\\\\.\\"); }

// A host path that may name a file: not empty, every surrogate paired, and
// not one the system turns into a device. `full` receives the full path;
// the caller releases it when true is returned.
bool IsFilePath(const wchar_t* path, FullPath& full) {
  if (path == nullptr || path[0] == 0 || !HasOnlyPairedSurrogates(path) || !GetFullPath(path, full)) return false;
  if (!IsDevicePath(TextOf(full))) return true;
  Release(full);
  return false;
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

HANDLE OpenTargetForWriting(const wchar_t* target) {
  HANDLE file = CreateFileW(target, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE && !IsDiskFile(file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

bool TargetOpensForWriting(const wchar_t* target) {
  HANDLE file = OpenTargetForWriting(target);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// A file marked so goes with its last handle, so a save whose process dies
// leaves no file behind. Unlike FILE_FLAG_DELETE_ON_CLOSE the mark can be
// taken back, as it must be before the file is renamed: a file renamed
// while marked is deleted under its new name.
bool MarkForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The mark of a temporary file this module made, in its name, since the
// sweep must not take a user's file that merely looks like one: of the
// number's 64 bits, the high 32 follow from the low 32, which a name made
// otherwise matches by a chance of one in four billion. A mark in the name
// holds on every file system and under Wine, which keeps neither the
// temporary nor the not-indexed attribute (they read back as archive and
// hidden); an attribute would also stay on the target were the save killed
// between the rename and its removal.
constexpr std::uint64_t kNameMarkKey = 0x51454C5F504E4D2Du;

std::uint64_t MarkedNumber(std::uint32_t unique) {
  return (SplitMix64(unique ^ kNameMarkKey) & 0xFFFFFFFF00000000u) | unique;
}

std::uint64_t TemporaryNumber(int attempt) {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  const std::uint64_t mixed =
      SplitMix64((std::uint64_t{GetCurrentProcessId()} << 32 | GetCurrentThreadId()) ^
                 SplitMix64(static_cast<std::uint64_t>(counter.QuadPart) + static_cast<std::uint64_t>(attempt)));
  return MarkedNumber(static_cast<std::uint32_t>(mixed ^ (mixed >> 32)));
}

// kUnfinishedAccessSeconds as the system counts time: 100 ns since 1601.
constexpr LONGLONG kUnfinishedAccessTime = (kUnfinishedAccessSeconds + 11644473600) * 10000000;

// Sets the file's last access time alone (the other times given as 0 stay).
bool SetAccessTime(HANDLE file, LONGLONG time) {
  FILE_BASIC_INFO basic{};
  basic.LastAccessTime.QuadPart = time;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

LONGLONG TimeOf(const FILETIME& time) {
  return static_cast<LONGLONG>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
}

// Once renamed over the target, the new file is no save's leftover: its
// access time becomes the present, as any new file's is.
void MarkFinished(HANDLE file) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  SetAccessTime(file, TimeOf(now));
}

bool VolumeOf(HANDLE file, DWORD& volume) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file, &information) == 0) return false;
  volume = information.dwVolumeSerialNumber;
  return true;
}

// Creates the temporary file under a fresh name and marks it for deletion
// at once. With delete access, for the mark and the rename, and shared for
// reading and deleting, so that once renamed it neither refuses a reader
// nor a later save while this handle is still open. INVALID_HANDLE_VALUE
// with the system's reason when no name could be created.
HANDLE CreateTemporary(PendingSave& save) {
  HANDLE file = INVALID_HANDLE_VALUE;
  FindFreeName(kTemporaryAttempts, [&](int attempt) {
    WriteTemporaryName(save.temporary + save.numberAt, TemporaryNumber(attempt));
    file = CreateFileW(save.temporary, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return NameAttempt::Made;
    return GetLastError() == ERROR_FILE_EXISTS ? NameAttempt::Taken : NameAttempt::Failed;
  });
  if (file != INVALID_HANDLE_VALUE) {
    save.markedForDeletion = MarkForDeletion(file, true);
    save.volumeKnown = VolumeOf(file, save.volume);
  }
  return file;
}

// Closes the temporary file's stream; the file goes with it unless it has
// become the target.
void CloseTemporary(PendingSave& save) {
  std::fclose(save.stream);
  if (!save.renamed && !save.markedForDeletion) DeleteFileW(save.temporary);
}

std::size_t FolderLength(const wchar_t* full, std::size_t length) {
  while (length > 0 && full[length - 1] != L'\\' && full[length - 1] != L'/') --length;
  return length;
}

bool SetLength(HANDLE file, LONGLONG length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool WriteZeros(HANDLE file, LARGE_INTEGER from, LONGLONG count, char (&buffer)[kSaveBufferSize]) {
  if (SetFilePointerEx(file, from, nullptr, FILE_BEGIN) == 0) return false;
  std::memset(buffer, 0, sizeof buffer);
  while (count > 0) {
    const DWORD chunk = count < LONGLONG{sizeof buffer} ? static_cast<DWORD>(count) : DWORD{sizeof buffer};
    DWORD put = 0;
    if (WriteFile(file, buffer, chunk, &put, nullptr) == 0 || put != chunk) return false;
    count -= chunk;
  }
  return true;
}

// Whether the target's volume writes an overwrite to new blocks, so that
// rewriting the file takes new room however long it was: ReFS, which does
// so for a file with integrity streams and for blocks a clone shares, and
// a sparse or compressed file anywhere, whose rewritten blocks are found
// anew. Asked of the file system by name, as Windows gives no such flag.
bool RewriteNeedsNewRoom(HANDLE file) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0 &&
      (basic.FileAttributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED)) != 0)
    return true;
  wchar_t system[MAX_PATH + 1];
  return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH + 1) != 0 &&
         std::wcscmp(system, L"ReFS") == 0;
}

// Where a rewrite takes new room, the best the volume can promise: as much
// free room for this user as the image is long (the room itself cannot be
// reserved, the blocks are found only as the bytes arrive).
bool HasRoomToRewrite(HANDLE file, const wchar_t* target, LONGLONG length) {
  if (!RewriteNeedsNewRoom(file)) return true;
  const std::size_t folderLength = FolderLength(target, std::wcslen(target));
  auto* folder = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (folderLength + 1)));
  if (folder == nullptr) return false;
  std::memcpy(folder, target, sizeof(wchar_t) * folderLength);
  folder[folderLength] = 0;
  ULARGE_INTEGER free{};
  const bool known = GetDiskFreeSpaceExW(folder, &free, nullptr, nullptr) != 0;
  std::free(folder);
  return known && free.QuadPart >= static_cast<ULONGLONG>(length);
}

// A target to be rewritten in place is first grown to the new length, so
// that a full disk refuses the save while the old bytes are all there (and
// the growth is cut off again); where a rewrite takes new room, the free
// room is asked first, also for an image that is not longer. The growth is
// written as zeros rather than only the end moved: under Wine an end moved
// past a Linux file's data allocates nothing, and the class that allocates
// is not implemented.
bool ReserveLength(HANDLE file, const wchar_t* target, LONGLONG length, char (&buffer)[kSaveBufferSize]) {
  LARGE_INTEGER end{};
  if (GetFileSizeEx(file, &end) == 0 || !HasRoomToRewrite(file, target, length)) return false;
  if (length <= end.QuadPart) return true;
  if (!WriteZeros(file, end, length - end.QuadPart, buffer) || FlushFileBuffers(file) == 0) {
    SetLength(file, end.QuadPart);
    return false;
  }
  const LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
}

bool CopyBytes(HANDLE from, HANDLE to, char (&buffer)[kSaveBufferSize]) {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(from, start, nullptr, FILE_BEGIN) == 0) return false;
  for (;;) {
    DWORD got = 0;
    if (ReadFile(from, buffer, sizeof buffer, &got, nullptr) == 0) return false;
    if (got == 0) return true;
    DWORD put = 0;
    if (WriteFile(to, buffer, got, &put, nullptr) == 0 || put != got) return false;
  }
}

// The finished temporary file's bytes copied over the target: the target
// grown first, then written, then cut to the new length. Only an I/O error
// or a crash in the middle of the write can still cost the old file.
bool WriteInPlace(PendingSave& save) {
  LARGE_INTEGER length{};
  if (GetFileSizeEx(save.file, &length) == 0) return false;
  HANDLE to = OpenTargetForWriting(save.target);
  if (to == INVALID_HANDLE_VALUE) return false;
  const bool copied = ReserveLength(to, save.target, length.QuadPart, save.buffer) &&
                      CopyBytes(save.file, to, save.buffer) && SetLength(to, length.QuadPart) &&
                      FlushFileBuffers(to) != 0;
  CloseHandle(to);
  return copied;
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

bool IsHeldError(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

enum class Rename { Done, TargetHeld, Failed };

// One attempt at renaming the temporary file over the target through its
// handle. The mark comes off just before and goes back on a refusal.
Rename RenameOverTarget(PendingSave& save) {
  if (save.markedForDeletion) {
    if (!MarkForDeletion(save.file, false)) return Rename::Failed;
    save.markedForDeletion = false;
  }
  if (!PosixRenameRefused(save)) {
    save.rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    if (SetFileInformationByHandle(save.file, kFileRenameInfoEx, save.rename, save.renameSize) != 0) {
      save.renamed = true;
      return Rename::Done;
    }
    if (!IsHeldError(GetLastError())) RememberPosixRenameRefused(save);
  }
  save.rename->Flags = 0;
  save.rename->ReplaceIfExists = TRUE;
  if (SetFileInformationByHandle(save.file, FileRenameInfo, save.rename, save.renameSize) != 0) {
    save.renamed = true;
    return Rename::Done;
  }
  const DWORD error = GetLastError();
  save.markedForDeletion = MarkForDeletion(save.file, true);
  return IsHeldError(error) ? Rename::TargetHeld : Rename::Failed;
}

// The rename made durable before the save returns 0. The file's bytes are
// flushed already; the new name is a change in the file system's log,
// which NTFS writes lazily. Flushing the renamed file's handle writes the
// log up to the file's last change, the rename itself. (MoveFileEx's
// write-through flag promises that only for a move done as a copy, and
// renames by path, where this save renames through its handle.) Under
// Wine it is one fsync of the renamed file, which on ext4 and XFS commits
// the journal that holds the rename. Its failure is no error: the name
// already holds the new bytes, which a failure code would deny.
void FlushRename(PendingSave& save) { FlushFileBuffers(save.file); }

// The policy above, attempt by attempt.
bool ReplaceWaitingForReaders(PendingSave& save) {
  // What tells a sweep that a save left the file, should its process die
  // while the file bears no deletion mark for a rename. Set once the last
  // byte is written: a write counts as an access (under Wine too).
  SetAccessTime(save.file, kUnfinishedAccessTime);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const Rename rename = RenameOverTarget(save);
    if (rename == Rename::Done) {
      MarkFinished(save.file);
      FlushRename(save);
    }
    if (rename != Rename::TargetHeld) return rename == Rename::Done;
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= kHeldPatienceMilliseconds && HeldWithoutDeleteSharing(save.target)) return WriteInPlace(save);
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
  save->file = INVALID_HANDLE_VALUE;
  save->inPlace = false;
  save->markedForDeletion = false;
  save->renamed = false;
  save->volumeKnown = false;
  save->volume = 0;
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
  save->temporary = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(save->rename) + renameSize);
  save->numberAt = prefixLength + folderLength - skipped;
  std::memcpy(save->temporary, target, sizeof(wchar_t) * save->numberAt);
  save->temporary[save->numberAt + kTemporaryNameLength] = 0;
  return save;
}

// The value of a lower-case hex digit, or -1.
int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  return c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
}

// A name exactly as CreateTemporary makes them, mark included.
bool IsTemporaryName(const wchar_t* name) {
  if (std::wcslen(name) != kTemporaryNameLength) return false;
  const wchar_t* digits = name + sizeof kTemporaryPrefix - 1;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < kTemporaryDigits; ++i) {
    const int value = HexDigitValue(digits[i]);
    if (value < 0) return false;
    number |= static_cast<std::uint64_t>(value) << (4 * i);
  }
  if (number != MarkedNumber(static_cast<std::uint32_t>(number))) return false;
  wchar_t expected[kTemporaryNameLength];
  WriteTemporaryName(expected, number);
  return std::wmemcmp(name, expected, kTemporaryNameLength) == 0;
}

// Whether the open file is what a save of this module leaves: no other
// name, and empty (just created: the marked name is the module's own, and
// the file bears no other mark in the instant after its creation) or
// bearing a save's access time (kUnfinishedAccessSeconds) and beginning
// with the header the writer puts first. A user's file that happens to
// bear a marked name is kept, also an image the module saved that the
// user copied or moved there, which does not bear that time.
bool IsLeftBySave(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file, &information) == 0 || information.nNumberOfLinks != 1) return false;
  if (information.nFileSizeHigh == 0 && information.nFileSizeLow == 0) return true;
  if (TimeOf(information.ftLastAccessTime) != kUnfinishedAccessTime) return false;
  char start[kSaveHeaderStartLength];
  DWORD got = 0;
  return ReadFile(file, start, sizeof start, &got, nullptr) != 0 && got == sizeof start &&
         BeginsAsSaved(start, sizeof start);
}

// A temporary file that no handle holds: a live save keeps its own open
// until it is renamed or gone, so this one's save ended, in one of the two
// instants where its file bore no deletion mark (just created, or
// unmarked for the rename). Opened only if nobody else has it open, and
// deleted only if it is what such a save leaves.
void RemoveIfOrphaned(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (IsLeftBySave(file)) MarkForDeletion(file, true);
  CloseHandle(file);
}

// The temporary files that saves ended by a crash or a kill left in the
// target's folder, removed by a later save there (see SweepIsDue). Uses
// the save's temporary name as room for the pattern and for each name
// found.
void SweepOrphanedTemporaries(PendingSave& save) {
  if (!SweepIsDue(save.temporary, save.numberAt)) return;
  wchar_t* name = save.temporary + save.numberAt;
  wchar_t* pattern = name;
  for (const char* c = kTemporaryPrefix; *c != 0; ++c) *pattern++ = static_cast<wchar_t>(*c);
  *pattern++ = L'*';
  for (const char* c = kTemporarySuffix; *c != 0; ++c) *pattern++ = static_cast<wchar_t>(*c);
  *pattern = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(save.temporary, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    // Only the first kListedEntries names, however many another user plants.
    int listed = 0;
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsTemporaryName(found.cFileName)) continue;
      std::memcpy(name, found.cFileName, sizeof(wchar_t) * kTemporaryNameLength);
      RemoveIfOrphaned(save.temporary);
    } while (++listed < kListedEntries && FindNextFileW(search, &found) != 0);
    FindClose(search);
  }
  name[kTemporaryNameLength] = 0;
}

// A folder that takes no new file, while the target itself is writable:
// the image is made in the user's temporary folder and copied over the
// target once it is whole.
HANDLE CreateTemporaryElsewhere(PendingSave& save) {
  const DWORD folderLength = GetTempPathW(MAX_PATH + 1, save.temporary);
  if (folderLength == 0 || folderLength > MAX_PATH) return INVALID_HANDLE_VALUE;
  save.numberAt = folderLength;
  save.inPlace = true;
  SweepOrphanedTemporaries(save);
  return CreateTemporary(save);
}

// The system's answers for a full volume or a file-size limit: a save
// that meets them at the new file's creation fails for want of room (405),
// not as one the user could not make (104).
bool IsShortOfRoom(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_FILE_TOO_LARGE;
}

bool OpenSaveStream(PendingSave& save, TargetState state, bool& noRoom) {
  SweepOrphanedTemporaries(save);
  HANDLE file = CreateTemporary(save);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    noRoom = IsShortOfRoom(error);
    if (error != ERROR_ACCESS_DENIED || state != TargetState::RegularFile || !TargetOpensForWriting(save.target))
      return false;
    file = CreateTemporaryElsewhere(save);
    noRoom = file == INVALID_HANDLE_VALUE && IsShortOfRoom(GetLastError());
    if (file == INVALID_HANDLE_VALUE) return false;
  }
  save.file = file;
  save.stream = StreamOfHandle(file, _O_WRONLY, "wb");
  if (save.stream == nullptr && !save.markedForDeletion) DeleteFileW(save.temporary);
  return save.stream != nullptr;
}

}  // namespace

InputFile OpenInputFile(const Utf16Char* path) {
  FullPath full;
  InputFile opened{kNoInputHandle, 0};
  if (!IsFilePath(path, full)) return opened;
  // Shared for deleting as well, so that a save can replace the file while
  // it is read. A folder does not open without backup semantics.
  HANDLE file =
      CreateFileW(TextOf(full), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Release(full);
  if (file == INVALID_HANDLE_VALUE) return opened;
  LARGE_INTEGER size{};
  if (!IsDiskFile(file) || GetFileSizeEx(file, &size) == 0) {
    CloseHandle(file);
    return opened;
  }
  opened.handle = reinterpret_cast<std::intptr_t>(file);
  opened.length = static_cast<std::uint64_t>(size.QuadPart);
  return opened;
}

// A request is cut to 1 GiB, as ReadPiecesAt cuts its pieces (one ReadFile
// takes less than 4 GiB); the caller asks again for the rest.
std::size_t ReadInputFile(const InputFile& file, std::uint8_t* destination, std::size_t size, bool& failed) {
  const auto wanted = static_cast<DWORD>(size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30));
  DWORD got = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(file.handle), destination, wanted, &got, nullptr) == 0) {
    failed = true;
    return 0;
  }
  return got;
}

void CloseInputFile(const InputFile& file) { CloseHandle(reinterpret_cast<HANDLE>(file.handle)); }

std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length) {
  const InputFile file = OpenInputFile(path);
  if (!IsOpen(file)) return nullptr;
  length = file.length;
  return StreamOfHandle(reinterpret_cast<HANDLE>(file.handle), _O_RDONLY, "rb");
}

std::FILE* OpenFileForWriting(const Utf16Char* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  return _wfsopen(path, L"wb", _SH_DENYNO);
}

bool RemoveFile(const Utf16Char* path) { return path != nullptr && _wremove(path) == 0; }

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
  bool written = std::fflush(save->stream) == 0 && FlushFileBuffers(save->file) != 0;
  if (written) written = save->inPlace ? WriteInPlace(*save) : ReplaceWaitingForReaders(*save);
  // Once the bytes are on the disk and in place, closing has nothing left
  // to report.
  CloseTemporary(*save);
  std::free(save);
  return written;
}

void AbandonSave(PendingSave* save) {
  CloseTemporary(*save);
  std::free(save);
}

std::FILE* SaveStream(PendingSave* save) { return save->stream; }

// Wine's heap, the smaller of the two, keeps blocks below this in every
// process measured, however its other blocks lie (see docs/performance.md,
// "The constants' measurements"). The Windows heap itself keeps far larger
// blocks; there the smaller figure costs only some more reads.
std::size_t LargestKeptHeapBlock() { return 84 * 1024; }

bool ReadsPiecesInOneCall() { return false; }

// The largest cache of the deepest level the system lists, read into a
// buffer on the stack (the module allocates nothing for it): room for the
// caches of some 24 cores; a system with more, whose list does not fit,
// counts as one that reports nothing.
std::uint64_t LastLevelCacheBytes() {
  alignas(8) std::uint8_t buffer[4096];
  DWORD length = sizeof buffer;
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer);
  if (GetLogicalProcessorInformationEx(RelationCache, first, &length) == 0 || length > sizeof buffer)
    return kUnreportedCacheBytes;
  std::uint64_t bytes = 0;
  BYTE deepest = 0;
  for (DWORD at = 0; at + sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) <= length;) {
    const auto* entry = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer + at);
    if (entry->Size == 0 || at + entry->Size > length) break;
    if (entry->Relationship == RelationCache && entry->Cache.Level >= deepest) {
      if (entry->Cache.Level > deepest) bytes = 0;
      deepest = entry->Cache.Level;
      bytes = bytes > entry->Cache.CacheSize ? bytes : entry->Cache.CacheSize;
    }
    at += entry->Size;
  }
  return bytes != 0 ? bytes : kUnreportedCacheBytes;
}

// Serves the platform test only: the stream never scatters where
// ReadsPiecesInOneCall says no, so the DLL never reaches it. Windows has
// no scattered read of ordinary files: one read per piece, past the C
// runtime's buffer, after one move to the offset, as a read at an offset
// given with each call (OVERLAPPED) costs far more under Wine (see
// docs/performance.md, "The constants' measurements").
std::size_t ReadPiecesAt(const InputFile& file, std::uint64_t offset, const ReadPiece* pieces, std::size_t count,
                         bool& failed) {
  const auto handle = reinterpret_cast<HANDLE>(file.handle);
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) == 0) {
    failed = true;
    return 0;
  }
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t taken = 0; taken < pieces[i].size;) {
      const std::size_t left = pieces[i].size - taken;
      const auto wanted = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
      DWORD got = 0;
      if (ReadFile(handle, pieces[i].data + taken, wanted, &got, nullptr) == 0) {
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
