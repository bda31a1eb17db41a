// The save's new file on Windows, "the replacement" (SaveNewFileWindows.h):
// its temporary names and their mark, its deletion mark, its access-time
// marks, its rename over the target, and the sweep of what dead saves left.
// Nothing here can raise a C++ exception.
#include "SaveNewFileWindows.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "PlatformShared.h"

using namespace platform_shared;

namespace platform_windows {
namespace {

// Class 22 of the Windows SDK; mingw-w64's header declares it only under a
// version test that no setting passes.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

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

bool PosixRenameRefused(const NewFile& replacement) {
  if (!replacement.volumeKnown) return false;
  for (const std::atomic<std::uint64_t>& slot : posixRenameRefusedOn)
    if (slot.load(std::memory_order_relaxed) == (kVolumeTaken | replacement.volume)) return true;
  return false;
}

void RememberPosixRenameRefused(const NewFile& replacement) {
  if (!replacement.volumeKnown || PosixRenameRefused(replacement)) return;
  for (std::atomic<std::uint64_t>& slot : posixRenameRefusedOn) {
    std::uint64_t free = 0;
    if (slot.compare_exchange_strong(free, kVolumeTaken | replacement.volume, std::memory_order_relaxed)) return;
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

bool VolumeOf(HANDLE file, DWORD& volume) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file, &information) == 0) return false;
  volume = information.dwVolumeSerialNumber;
  return true;
}

bool IsHeldError(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

// The value of a lower-case hex digit, or -1.
int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  return c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
}

// A name exactly as CreateReplacement makes them, mark included.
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

}  // namespace

// Creates the replacement under a fresh name and marks it for deletion
// at once. With delete access, for the mark and the rename, and shared for
// reading and deleting, so that once renamed it neither refuses a reader
// nor a later save while this handle is still open. INVALID_HANDLE_VALUE
// with the system's reason when no name could be created.
HANDLE CreateReplacement(NewFile& replacement) {
  HANDLE file = INVALID_HANDLE_VALUE;
  FindFreeName(kRandomTemporaryNames, [&](int attempt) {
    WriteTemporaryName(replacement.path + replacement.numberAt, TemporaryNumber(attempt));
    file = CreateFileW(replacement.path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return NameAttempt::Made;
    return GetLastError() == ERROR_FILE_EXISTS ? NameAttempt::Taken : NameAttempt::Failed;
  });
  if (file != INVALID_HANDLE_VALUE) {
    replacement.markedForDeletion = MarkForDeletion(file, true);
    replacement.volumeKnown = VolumeOf(file, replacement.volume);
  }
  return file;
}

// The file goes with its last handle unless it has become the target; one
// the mark could not be set on is deleted by name.
void DropReplacement(const NewFile& replacement) {
  if (!replacement.renamed && !replacement.markedForDeletion) DeleteFileW(replacement.path);
}

// What tells a sweep that a save left the file, should its process die
// while the file bears no deletion mark for a rename. Set once the last
// byte is written: a write counts as an access (under Wine too).
void MarkUnfinished(HANDLE file) { SetAccessTime(file, kUnfinishedAccessTime); }

// Once renamed over the target, the new file is no save's leftover: its
// access time becomes the present, as any new file's is.
void MarkFinished(HANDLE file) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  SetAccessTime(file, TimeOf(now));
}

// One attempt at renaming the replacement over the target through its
// handle. The mark comes off just before and goes back on a refusal.
Rename RenameOverTarget(NewFile& replacement, FILE_RENAME_INFO* request, DWORD requestSize) {
  if (replacement.markedForDeletion) {
    if (!MarkForDeletion(replacement.file, false)) return Rename::Failed;
    replacement.markedForDeletion = false;
  }
  if (!PosixRenameRefused(replacement)) {
    request->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    if (SetFileInformationByHandle(replacement.file, kFileRenameInfoEx, request, requestSize) != 0) {
      replacement.renamed = true;
      return Rename::Done;
    }
    if (!IsHeldError(GetLastError())) RememberPosixRenameRefused(replacement);
  }
  request->Flags = 0;
  request->ReplaceIfExists = TRUE;
  if (SetFileInformationByHandle(replacement.file, FileRenameInfo, request, requestSize) != 0) {
    replacement.renamed = true;
    return Rename::Done;
  }
  const DWORD error = GetLastError();
  replacement.markedForDeletion = MarkForDeletion(replacement.file, true);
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
void FlushRename(const NewFile& replacement) { FlushFileBuffers(replacement.file); }

// The temporary files that saves ended by a crash or a kill left in the
// target's folder, removed by a later save there (see SweepIsDue). Uses
// the room of the replacement's name for the pattern and for each name
// found.
void SweepOrphanedTemporaries(NewFile& replacement) {
  if (!SweepIsDue(replacement.path, replacement.numberAt)) return;
  wchar_t* name = replacement.path + replacement.numberAt;
  wchar_t* pattern = name;
  for (const char* c = kTemporaryPrefix; *c != 0; ++c) *pattern++ = static_cast<wchar_t>(*c);
  *pattern++ = L'*';
  for (const char* c = kTemporarySuffix; *c != 0; ++c) *pattern++ = static_cast<wchar_t>(*c);
  *pattern = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(replacement.path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    // Only the first kListedEntries names, however many another user plants.
    int listed = 0;
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsTemporaryName(found.cFileName)) continue;
      std::memcpy(name, found.cFileName, sizeof(wchar_t) * kTemporaryNameLength);
      RemoveIfOrphaned(replacement.path);
    } while (++listed < kListedEntries && FindNextFileW(search, &found) != 0);
    FindClose(search);
  }
  name[kTemporaryNameLength] = 0;
}

}  // namespace platform_windows
