// What Windows' platform room (PlatformWindows.cpp) lends the save's rooms
// beside it: the sharing every file of the module's is opened with, host
// paths turned into full ones the system opens, and a C stream over a
// handle. Used by PlatformWindows.cpp and the Save*Windows.cpp sources.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdio>

namespace platform_windows {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Room for every path short enough to need no prefix, so that one call of
// the system usually answers; longer paths ask it twice, through the heap.
constexpr DWORD kShortPathRoom = MAX_PATH;
// The longest path the system takes, prefix and terminator included (its
// own strings count their bytes in 16 bits); a longer one would be cut.
constexpr std::size_t kLongestPath = 32767;

// A full path in the form the system opens: in `local` when it fits, as
// almost every path does, else in a block from the heap that Release frees,
// with the prefix that lets a path exceed MAX_PATH.
struct FullPath {
  wchar_t local[kShortPathRoom];
  wchar_t* heap;
  DWORD length;
};

const wchar_t* TextOf(const FullPath& path);

void Release(FullPath& path);

// The prefix that lets full path `full` exceed MAX_PATH, and how many of
// its characters it replaces: "\\server\share" becomes "\\?\UNC\server\share".
// Empty for a path that has one, or is a device's.
const wchar_t* LongPrefixOf(const wchar_t* full, std::size_t& replaced);

// A host path that may name a file: not empty, every surrogate paired, and
// not one the system turns into a device. `full` receives the full path;
// the caller releases it when true is returned.
bool IsFilePath(const wchar_t* path, FullPath& full);

bool IsDiskFile(HANDLE file);

// The C stream of an open handle; the handle is closed on failure.
std::FILE* StreamOfHandle(HANDLE file, int flags, const char* mode);

// How many code units of full path `full` (`length` long) name its folder,
// the last separator included.
std::size_t FolderLength(const wchar_t* full, std::size_t length);

}  // namespace platform_windows
