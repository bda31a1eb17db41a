// The read-ahead the readers take their bytes through: a buffer over an open
// file, its refills, and the reads of whole raster lines into the host's rows.
//
// Nothing is allocated here: the caller provides the buffer, and the bytes
// the header reader has fetched beyond the header stay in it for the raster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HostRecords.h"
#include "Platform.h"
#include "RowKernels.h"

struct PnmStream {
  InputFile file;
  std::uint8_t* buffer;  // the caller's storage
  std::size_t capacity;
  std::size_t position;      // next unread byte in buffer
  std::size_t end;           // one past the last buffered byte
  bool atEnd;                // the file has no more bytes, or a read failed; stays set
  bool failed;               // a read failed other than at the end of the file; stays set
  std::uint64_t fileOffset;  // bytes taken from the file so far: the offset of buffer[end]
  std::uint64_t limit;       // no byte at this file offset or beyond is read
  // The buffer is page-aligned and whole pages long: each byte is read to
  // the address that equals its file offset modulo the page size, which
  // spares the system's copy a penalty it pays at some other distances.
  bool pageAligned;
  // Raw lines may be read many at a time straight into their rows;
  // without, every byte passes through the read-ahead (the tests' reference).
  bool scatteredLines = true;
};

inline constexpr int kEndOfFile = -1;
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::uint64_t kNoReadLimit = ~std::uint64_t{0};

// A stream over `file` that reads ahead into `buffer`; page-aligned when
// `buffer` is and `capacity` is two or more whole pages.
PnmStream MakePnmStream(const InputFile& file, std::uint8_t* buffer, std::size_t capacity);

// Refills the buffer; false at end of file, after a failed read and at the
// limit. Callers use ReadByte.
bool RefillPnmStream(PnmStream& stream);

// True once every byte the file will give has been consumed.
inline bool PnmStreamDrained(const PnmStream& stream) { return stream.atEnd && stream.position == stream.end; }

// The bytes buffered and not yet consumed.
inline std::size_t BufferedBytes(const PnmStream& stream) { return stream.end - stream.position; }

// Moves the unread bytes to the front of the buffer and fills the rest from
// the file, as far as it goes.
void TopUpPnmStream(PnmStream& stream);

// Hands the stream's unread bytes to another buffer, which it reads ahead
// into from then on; `capacity` must hold them (page-aligned as
// MakePnmStream says, with the bytes at their file offsets' places).
void MovePnmStreamTo(PnmStream& stream, std::uint8_t* buffer, std::size_t capacity);

// The next byte (0-255) or kEndOfFile.
inline int ReadByte(PnmStream& stream) {
  if (stream.position == stream.end && !RefillPnmStream(stream)) return kEndOfFile;
  return stream.buffer[stream.position++];
}

// Reads up to `size` bytes into `destination`; returns how many arrived.
// Bytes that did not arrive leave the destination as it was.
std::size_t ReadBlock(PnmStream& stream, std::uint8_t* destination, std::size_t size);

// Reads up to `size` bytes straight from the file into `destination`,
// never through the read-ahead, which must hold nothing; returns how many
// arrived.
std::size_t ReadPastReadAhead(PnmStream& stream, std::uint8_t* destination, std::size_t size);

// ---- Whole lines into the host's rows -----------------------------------------

// True when ReadScatteredBatch takes many lines in one system call here:
// the system has such a call, the stream allows it, and no read limit
// stands (a scattered read knows none). Which lines are worth it is the
// reader's choice.
bool CanScatterLines(const PnmStream& stream);

// Copies what the read-ahead holds of the line and takes the rest straight
// from the file, so that the file then stands at a line's start with
// nothing buffered.
void ReadLineLeavingNothingBuffered(PnmStream& stream, std::uint8_t* row, std::size_t lineBytes);

// One scattered read of a batch of whole lines of `lineBytes` bytes from
// `line` on, straight into their rows, with nothing buffered before it; a
// line whose row would alias its source is read into the read-ahead
// instead and copied. Rows the file reached get what arrived (the rest of a row the
// file ended in keeps its old bytes). Returns the lines that got a byte.
std::int32_t ReadScatteredBatch(PnmStream& stream, const HostRows& rows, std::int32_t line, std::size_t lineBytes,
                                RowStores stores);
