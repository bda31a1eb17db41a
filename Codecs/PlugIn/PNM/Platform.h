// What the codec asks of the system where Windows and Linux differ:
// opening files by UTF-16 path, saving (a new file put in the target's
// place, or the image put over the target where that will not do), reading
// a run of lines into their scattered rows, and the figures of the heap and
// of the processor's cache. Each system has its own sources, picked by the
// build (PlatformLinux.cpp and PlatformWindows.cpp, and each system's save,
// SaveLinux.cpp or SaveWindows.cpp, over its leaves; both share
// PlatformShared.h); the codec is written once against these few names.
// Nothing here throws; a failure is a null or false result, or a short read
// with `failed` set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "HostTypes.h"

// A regular file open for reading, read with the system's own calls and no
// C stream between: a file the codec reads costs its open, its reads and
// its close, nothing more.
struct InputFile {
  std::intptr_t handle;  // kNoInputHandle when nothing is open
  // The file's length in bytes as the system reported it when the file was
  // examined, so that a reader can size its buffer, and see the end,
  // without asking; kUnknownLength for a file opened unexamined.
  std::uint64_t length;
};
inline constexpr std::intptr_t kNoInputHandle = -1;
inline constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};
inline bool IsOpen(const InputFile& file) { return file.handle != kNoInputHandle; }
inline bool KnowsLength(const InputFile& file) { return file.length != kUnknownLength; }

// Opens a regular file by a zero-terminated UTF-16 path in binary mode with
// sharing allowed (on Windows a save may replace it while it is read).
// Never waits: anything that is not a regular file (a directory, FIFO,
// named pipe, terminal, console, device or socket, and on Windows a name
// the system turns into a device, such as aux.ppm) is refused before a byte
// is read. Not open on any failure: also a null or empty path, a path that
// is not valid UTF-16 (an unpaired surrogate), no memory, or a refusal by
// the system.
InputFile OpenInputFile(const Utf16Char* path);

// The same open where telling a regular file from anything else would cost
// a call of its own (natively: it is a tenth of a small file's query and
// decode), without asking: the length is then unknown, and what the path
// names may be a FIFO, terminal or device, whose reads still never wait
// (they give what is there, or fail). The codec asks ExamineInputFile when
// it needs the length or a read says something a file's would not (no
// header). Where the open tells anyway (Windows), exactly OpenInputFile.
InputFile OpenInputFileUnexamined(const Utf16Char* path);

// Whether the open file is a regular file (on Windows, a disk file); if so,
// its length, as the system reports it now, goes into `file`.
bool ExamineInputFile(InputFile& file);

// One read of up to `size` bytes from the file's position, in one system
// call (a signal's interruption asked again): fewer bytes than asked need
// not be the end, and only 0 is. 0 also when the read fails, which sets
// `failed`.
std::size_t ReadInputFile(const InputFile& file, std::uint8_t* destination, std::size_t size, bool& failed);

void CloseInputFile(const InputFile& file);

// The same file as a C stream, for the tools and the tests, whose reads
// wait as a file's should; null on any failure. With the length as above.
std::FILE* OpenFileForReading(const Utf16Char* path, std::uint64_t& length);
// The same, where the length is not wanted.
inline std::FILE* OpenFileForReading(const Utf16Char* path) {
  std::uint64_t length = 0;
  return OpenFileForReading(path, length);
}
// Creates or truncates the file in place (for tools and tests; the codec
// saves through BeginSave).
std::FILE* OpenFileForWriting(const Utf16Char* path);
// Deletes the file; true when it is gone.
bool RemoveFile(const Utf16Char* path);

// A save in progress. The image is written to a new file beside the target
// and replaces it in one step only when complete, so a failed save leaves
// the target as it was. Where a replacement would not do (the folder takes
// no new file but the target is writable; natively a new file that could
// not keep the target's owner, other names or attributes; on Windows a
// holder of the target that shares writing but not deleting), the image is
// put over the target with room for all of it made sure of before a byte of
// it changes: on both systems first made whole in a file of its own where
// one can be made (natively beside the target, on Windows in the user's
// temporary folder), then cloned or copied over; natively, in a folder that
// takes no new file, written straight over the target.
struct PendingSave;

// Starts a save to `path` of an image of exactly `length` bytes, with every
// block the save needs already obtained. Symbolic links are followed only
// as the system would follow them for an open by this process. Null, with
// nothing created, when the target cannot be written: an invalid path, an
// existing target that is not a regular file or is read-only, a link the
// system would not follow, a missing target in a folder that takes no new
// file, or no memory; or when there is no room for the image, which sets
// `noRoom`: the disk or a quota has no room for even an empty new file, or
// (natively) a target to be written in place cannot take the image, or is
// on a file system where its room cannot be made sure of.
// Another save that replaces the target meanwhile is no result: the target
// is looked up again inside, a few times at most, and is then found, or
// refused like any target that cannot be pinned down.
PendingSave* BeginSave(const Utf16Char* path, std::uint64_t length, bool& noRoom);

// The binary stream the image is written to, fully buffered. A begun save's
// stream takes writes; no room found later in the save (a disk that fills
// meanwhile) is a write that fails, which the writer reports as false, or
// the last flush failing in CommitSave, which then returns false. The
// export answers both, as it answers `noRoom`, with ResultEncodeFailed
// (405); a null BeginSave without `noRoom` is ResultOpenWriteFailed (104).
std::FILE* SaveStream(PendingSave* save);

// One source of a write straight to a stream's file.
struct WritePiece {
  const void* data;
  std::size_t size;
};
inline constexpr std::size_t kMaxWritePieces = 2;

// Writes what `stream` holds, then the `count` pieces in turn (at most
// kMaxWritePieces; empty ones are skipped): natively straight to its file
// in one system call where the system takes them all (a short write
// continued, a signal's interruption asked again), past the stream's
// buffer, so that a writer's block is not copied into the buffer first and
// goes in one call however large; on Windows with one WriteFile a piece
// on the stream's handle, past its buffer too. False
// when a write fails, as the stream's own would; a save then fails. What
// the stream is given afterwards follows these bytes.
bool WritePiecesStraight(std::FILE* stream, const WritePiece* pieces, std::size_t count);

// Flushes the stream, forces the bytes to the disk and puts them in place
// of the target. True when the target now holds exactly the bytes written.
// On false the new file is gone and the target is as it was, unless the
// copy over it in place failed midway (an I/O error). Releases `save`
// either way.
bool CommitSave(PendingSave* save);

// Drops the save: the new file is removed and the target left as it was.
// Releases `save`.
void AbandonSave(PendingSave* save);

// The largest block the system's heap gives out again from memory it
// keeps once such a block has been freed, rather than mapping it afresh,
// and faulting in each of its pages, on every allocation: glibc's raises
// its threshold to the largest block freed, up to 32 MiB; Wine's keeps
// only smaller ones (see docs/performance.md, "The constants'
// measurements").
std::size_t LargestKeptHeapBlock();

// The size in bytes of the processor's last-level cache as the system
// reports it (on Linux its sysfs, on Windows its processor information),
// asked anew at every call, so callers keep the answer;
// kUnreportedCacheBytes where the system says nothing.
inline constexpr std::uint64_t kUnreportedCacheBytes = std::uint64_t{16} << 20;
std::uint64_t LastLevelCacheBytes();

// One destination of a scattered read.
struct ReadPiece {
  std::uint8_t* data;
  std::size_t size;
};

// Whether ReadPiecesAt takes all its pieces in one system call; where not,
// it makes one call per piece.
bool ReadsPiecesInOneCall();

// Reads the file's bytes from `offset` on into the `count` pieces in turn
// (one system call for all of them where the system has one); the file's
// own position is left undefined.
// Returns the bytes that arrived: fewer at the end of the file or when a
// read fails, which sets `failed`. `count` is at most kMaxReadPieces.
inline constexpr std::size_t kMaxReadPieces = 128;
std::size_t ReadPiecesAt(const InputFile& file, std::uint64_t offset, const ReadPiece* pieces, std::size_t count,
                         bool& failed);
