// The whole image put over the target itself on Windows (SaveInPlaceWindows.h):
// room made sure of, the target grown, written, cut and flushed.
// Nothing here can raise a C++ exception.
#include "SaveInPlaceWindows.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "PlatformShared.h"
#include "PlatformWindows.h"

using namespace platform_shared;

namespace platform_windows {
namespace {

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

}  // namespace

HANDLE OpenTargetForWriting(const wchar_t* target) {
  HANDLE file = CreateFileW(target, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE && !IsDiskFile(file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// The finished replacement's bytes copied over the target: the target
// grown first, then written, then cut to the new length. Only an I/O error
// or a crash in the middle of the write can still cost the old file.
bool WriteInPlace(HANDLE from, const wchar_t* target, char (&buffer)[kSaveBufferSize]) {
  LARGE_INTEGER length{};
  if (GetFileSizeEx(from, &length) == 0) return false;
  HANDLE to = OpenTargetForWriting(target);
  if (to == INVALID_HANDLE_VALUE) return false;
  const bool copied = ReserveLength(to, target, length.QuadPart, buffer) && CopyBytes(from, to, buffer) &&
                      SetLength(to, length.QuadPart) && FlushFileBuffers(to) != 0;
  CloseHandle(to);
  return copied;
}

}  // namespace platform_windows
