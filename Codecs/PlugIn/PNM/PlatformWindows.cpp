// Files on Windows: opening by UTF-16 path for reading, and the system's
// heap and cache figures. The save lives beside it (SaveWindows.cpp and the
// rooms it names), with the paths and streams this file lends it
// (PlatformWindows.h). Nothing here can raise a C++ exception: paths live
// in fixed buffers or in blocks from malloc, checked.
#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "PlatformWindows.h"
#include "Text.h"

using namespace platform_windows;

namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC";

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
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

}  // namespace

namespace platform_windows {

const wchar_t* TextOf(const FullPath& path) { return path.heap != nullptr ? path.heap : path.local; }

void Release(FullPath& path) {
  std::free(path.heap);
  path.heap = nullptr;
}

const wchar_t* LongPrefixOf(const wchar_t* full, std::size_t& replaced) {
  replaced = 0;
  if (StartsWith(full, kLongPrefix) || StartsWith(full, L"\\\\.\\")) return L"";
  if (!StartsWith(full, L"\\\\")) return kLongPrefix;
  replaced = 1;
  return kLongUncPrefix;
}

bool IsFilePath(const wchar_t* path, FullPath& full) {
  if (path == nullptr || path[0] == 0 || !HasOnlyPairedSurrogates(path) || !GetFullPath(path, full)) return false;
  if (!IsDevicePath(TextOf(full))) return true;
  Release(full);
  return false;
}

bool IsDiskFile(HANDLE file) { return GetFileType(file) == FILE_TYPE_DISK; }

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

std::size_t FolderLength(const wchar_t* full, std::size_t length) {
  while (length > 0 && full[length - 1] != L'\\' && full[length - 1] != L'/') --length;
  return length;
}

}  // namespace platform_windows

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

// Examined at the open, as OpenInputFile: under Wine an open costs many
// times what the examination does.
InputFile OpenInputFileUnexamined(const Utf16Char* path) { return OpenInputFile(path); }

bool ExamineInputFile(InputFile& file) {
  LARGE_INTEGER size{};
  if (!IsOpen(file) || GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle), &size) == 0) return false;
  file.length = static_cast<std::uint64_t>(size.QuadPart);
  return true;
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

namespace {

// One piece in calls of less than 4 GiB each; a call that takes nothing is
// a failure, as it would be asked again for ever.
bool WriteWhole(HANDLE file, const std::uint8_t* data, std::size_t size) {
  while (size != 0) {
    const auto wanted = static_cast<DWORD>(size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30));
    DWORD wrote = 0;
    if (WriteFile(file, data, wanted, &wrote, nullptr) == 0 || wrote == 0) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

}  // namespace

// The stream's buffer flushed, then each piece with WriteFile on the
// stream's own handle, which the C library's later writes follow.
bool WritePiecesStraight(std::FILE* stream, const WritePiece* pieces, std::size_t count) {
  if (count > kMaxWritePieces || std::fflush(stream) != 0) return false;
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (!WriteWhole(reinterpret_cast<HANDLE>(handle), static_cast<const std::uint8_t*>(pieces[i].data), pieces[i].size))
      return false;
  return true;
}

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
