// Files on Linux: opening by UTF-16 path for reading, the scattered read,
// and the system's heap and cache figures. The save is SaveLinux.cpp's.
// Nothing here allocates but through malloc, checked, so no path can throw.
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "Text.h"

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

// True, with its length, when `descriptor` is open on a regular file.
bool IsRegularFile(int descriptor, std::uint64_t& length) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  length = static_cast<std::uint64_t>(status.st_size);
  return true;
}

// Moves `next` and `left`, the vectors a scattered read or gathered write
// has still to do, past the `bytes` a call took, so that the next call goes
// on where it stopped.
void SkipPastVectors(struct iovec*& next, std::size_t& left, std::size_t bytes) {
  while (bytes != 0 && left != 0) {
    const std::size_t part = std::min(bytes, next->iov_len);
    next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + part;
    next->iov_len -= part;
    bytes -= part;
    if (next->iov_len == 0) ++next, --left;
  }
}

// Makes the descriptor's reads and writes wait again as a file's should.
// O_NONBLOCK is the only status flag OpenWithoutWaiting sets, so clearing
// them all clears it in one call instead of a read and a write of the flags.
bool WaitAsAFile(int descriptor) { return fcntl(descriptor, F_SETFL, 0) == 0; }

// A read that would wait: a file system that lets a regular file's read
// refuse to wait (as the old mandatory locks did) gets the flag cleared,
// and the read is asked again; anything else (a FIFO, a terminal) is a
// failed read, never a wait.
bool MayWaitForRead(int descriptor) {
  std::uint64_t length = 0;
  return IsRegularFile(descriptor, length) && WaitAsAFile(descriptor);
}

std::FILE* StreamOfDescriptor(int descriptor, const char* mode) {
  std::FILE* stream = fdopen(descriptor, mode);
  if (stream == nullptr) close(descriptor);
  return stream;
}

}  // namespace

// Left without waiting: a regular file's reads ignore O_NONBLOCK, so the
// codec's reads need no call to clear it (ReadInputFile clears it should a
// file system say otherwise).
InputFile OpenInputFileUnexamined(const Utf16Char* path) {
  char shortName[kShortName];
  char* allocated = nullptr;
  const char* name = NativeName(path, shortName, allocated);
  const int descriptor = name == nullptr ? -1 : OpenWithoutWaiting(name, O_RDONLY);
  free(allocated);
  return InputFile{descriptor == -1 ? kNoInputHandle : descriptor, kUnknownLength};
}

bool ExamineInputFile(InputFile& file) {
  return IsOpen(file) && IsRegularFile(static_cast<int>(file.handle), file.length);
}

// A directory opens on Linux but not on Windows; the host must see the same
// "cannot open" on both, and the same for every other non-file.
InputFile OpenInputFile(const Utf16Char* path) {
  InputFile file = OpenInputFileUnexamined(path);
  if (!IsOpen(file) || ExamineInputFile(file)) return file;
  CloseInputFile(file);
  return InputFile{kNoInputHandle, kUnknownLength};
}

std::size_t ReadInputFile(const InputFile& file, std::uint8_t* destination, std::size_t size, bool& failed) {
  const int descriptor = static_cast<int>(file.handle);
  bool waits = false;
  for (;;) {
    const ssize_t got = read(descriptor, destination, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !waits && MayWaitForRead(descriptor)) {
      waits = true;
      continue;
    }
    failed = true;
    return 0;
  }
}

void CloseInputFile(const InputFile& file) { close(static_cast<int>(file.handle)); }

std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length) {
  const InputFile file = OpenInputFile(path);
  if (!IsOpen(file)) return nullptr;
  const int descriptor = static_cast<int>(file.handle);
  if (!WaitAsAFile(descriptor)) {
    close(descriptor);
    return nullptr;
  }
  length = file.length;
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

// A short write (a signal's, or a file system's that takes less at a time)
// goes on where it stopped. A call that takes nothing is a failure: it
// would be asked again for ever.
bool WritePiecesStraight(std::FILE* stream, const WritePiece* pieces, std::size_t count) {
  if (count > kMaxWritePieces || std::fflush(stream) != 0) return false;
  struct iovec vectors[kMaxWritePieces];
  std::size_t left = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (pieces[i].size != 0) vectors[left++] = {const_cast<void*>(pieces[i].data), pieces[i].size};
  const int descriptor = fileno(stream);
  struct iovec* next = vectors;
  while (left != 0) {
    const ssize_t wrote = writev(descriptor, next, static_cast<int>(left));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    SkipPastVectors(next, left, static_cast<std::size_t>(wrote));
  }
  return true;
}

std::size_t LargestKeptHeapBlock() { return 32u << 20; }

bool ReadsPiecesInOneCall() { return true; }

namespace {

// The text of a small sysfs file, zero-terminated, read without an
// allocation; false when it cannot be read.
bool ReadSmallFile(const char* path, char* text, std::size_t capacity) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const ssize_t got = read(descriptor, text, capacity - 1);
  close(descriptor);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// "32768K" or "1M" in bytes; 0 when the text is no such size.
std::uint64_t CacheSizeOf(const char* text) {
  char* unit = nullptr;
  const unsigned long long value = strtoull(text, &unit, 10);
  if (unit == text) return 0;
  if (*unit == 'K') return value << 10;
  if (*unit == 'M') return value << 20;
  return *unit == '\n' || *unit == '\0' ? value : 0;
}

}  // namespace

// The first processor's caches by the kernel's own account (under a
// hypervisor, what it passes on; glibc's sysconf reads the processor's
// identification instead and reported a whole chip's 384 MiB for a virtual
// machine's 32): the largest cache of the deepest level listed.
std::uint64_t LastLevelCacheBytes() {
  std::uint64_t bytes = 0;
  long deepest = 0;
  for (int index = 0; index < 16; ++index) {
    char path[96];
    char text[32];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
    if (!ReadSmallFile(path, text, sizeof text)) break;
    const long level = strtol(text, nullptr, 10);
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    if (level < deepest || !ReadSmallFile(path, text, sizeof text)) continue;
    const std::uint64_t size = CacheSizeOf(text);
    if (size == 0) continue;
    if (level > deepest) bytes = 0;
    deepest = level;
    bytes = std::max(bytes, size);
  }
  return bytes != 0 ? bytes : kUnreportedCacheBytes;
}

// A short count that is not the end is a signal's or a large request's,
// so it asks again for the rest; one that stops at the length the file had
// when it was opened is taken for the end without asking.
std::size_t ReadPiecesAt(const InputFile& file, std::uint64_t offset, const ReadPiece* pieces, std::size_t count,
                         bool& failed) {
  struct iovec vectors[kMaxReadPieces];
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {pieces[i].data, pieces[i].size};
    wanted += pieces[i].size;
  }
  const int descriptor = static_cast<int>(file.handle);
  struct iovec* next = vectors;
  std::size_t left = count;
  std::size_t done = 0;
  bool waits = false;
  while (done < wanted) {
    const ssize_t got = preadv(descriptor, next, static_cast<int>(left), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waits && MayWaitForRead(descriptor)) {
      waits = true;
      continue;
    }
    if (got < 0) failed = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    if (done < wanted && offset + done == file.length) break;
    SkipPastVectors(next, left, static_cast<std::size_t>(got));
  }
  return done;
}
