// The read-ahead's refills and block reads, and the mechanisms that read
// whole raw lines into the host's rows.
#include "PnmStream.h"

#include <algorithm>
#include <cstring>

#include "Platform.h"

namespace {

// Block reads at least this long go straight into the host's rows.
constexpr std::size_t kDirectReadThreshold = 16384;
// A scattered read takes up to this many bytes in up to kMaxReadPieces
// lines: larger calls gain nothing sure and cost the caller's stack (figures
// in docs/performance.md, The constants' measurements).
constexpr std::size_t kScatterBatchBytes = 512 * 1024;
// A copy into a destination this little ahead of its source's place in a
// page stalls on the processor's 4 KiB aliasing.
constexpr std::size_t kAliasingDistance = 128;

// Takes up to `wanted` bytes from the file, never beyond the stream's limit.
// A read of nothing ends the stream: the file has ended, or the read
// failed, which the stream remembers. At the limit nothing is read and
// nothing ends.
//
// The system may give fewer bytes than asked before the end, so a short
// read asks again, and only a read of nothing is the end; but one that
// stops at the length the file had when it was examined is the end
// already, and asking again would cost every small file a call. A file
// that changed since is read as before: shorter, up to the read of
// nothing; longer, on for as long as a read fills what was asked. Of a
// file whose length is not known, a short read is taken as it is, without
// ending anything: the caller asks again when it needs more, so a small
// file read whole by its first read costs no second one.
std::size_t ReadFromFile(PnmStream& stream, std::uint8_t* destination, std::size_t wanted) {
  if (stream.fileOffset >= stream.limit) return 0;
  wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, stream.limit - stream.fileOffset));
  std::size_t got = 0;
  bool ended = false;
  while (got < wanted) {
    bool failed = false;
    const std::size_t part = ReadInputFile(stream.file, destination + got, wanted - got, failed);
    got += part;
    if (part == 0) {
      ended = true;
      if (failed) stream.failed = true;
      break;
    }
    if (stream.fileOffset + got == stream.file.length) {
      ended = got < wanted;
      break;
    }
    if (!KnowsLength(stream.file)) break;
  }
  stream.fileOffset += got;
  if (ended) stream.atEnd = true;
  return got;
}

// ReadFromFile asked again until `size` bytes came or none does: a file of
// unknown length may give a short read before its end.
std::size_t ReadWholeFromFile(PnmStream& stream, std::uint8_t* destination, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = ReadFromFile(stream, destination + done, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Where the system's copy into a line pays for 4 KiB aliasing: the
// destination slightly ahead of the source (page-aligned in the page cache)
// modulo the page size.
bool AliasesItsSource(const std::uint8_t* destination, std::uint64_t fileOffset) {
  const std::uint64_t distance = (reinterpret_cast<std::uintptr_t>(destination) - fileOffset) % kPageSize;
  return distance >= 1 && distance < kAliasingDistance;
}

// The place in `bounce` (page-aligned) from `cursor` on that lies half a
// page from the file offset, the distance at which the copy runs fastest.
std::size_t BouncePlace(std::size_t cursor, std::uint64_t fileOffset) {
  const std::size_t wanted = static_cast<std::size_t>((fileOffset + kPageSize / 2) % kPageSize);
  return cursor + (wanted + kPageSize - cursor % kPageSize) % kPageSize;
}

}  // namespace

PnmStream MakePnmStream(const InputFile& file, std::uint8_t* buffer, std::size_t capacity) {
  const bool pageAligned = reinterpret_cast<std::uintptr_t>(buffer) % kPageSize == 0 && capacity % kPageSize == 0 &&
                           capacity >= 2 * kPageSize;
  return PnmStream{file, buffer, capacity, 0, 0, false, false, 0, kNoReadLimit, pageAligned};
}

void MovePnmStreamTo(PnmStream& stream, std::uint8_t* buffer, std::size_t capacity) {
  const std::size_t unread = BufferedBytes(stream);
  const PnmStream moved = MakePnmStream(stream.file, buffer, capacity);
  const std::size_t front = moved.pageAligned ? static_cast<std::size_t>((stream.fileOffset - unread) % kPageSize) : 0;
  std::memmove(buffer + front, stream.buffer + stream.position, unread);
  stream.buffer = buffer;
  stream.capacity = capacity;
  stream.pageAligned = moved.pageAligned;
  stream.position = front;
  stream.end = front + unread;
}

bool RefillPnmStream(PnmStream& stream) {
  if (stream.atEnd) return false;
  // The read then ends on a page boundary, so the next one starts at the front.
  const std::size_t skew = stream.pageAligned ? static_cast<std::size_t>(stream.fileOffset % kPageSize) : 0;
  stream.position = skew;
  stream.end = skew + ReadFromFile(stream, stream.buffer + skew, stream.capacity - skew);
  return stream.end != skew;
}

void TopUpPnmStream(PnmStream& stream) {
  const std::size_t unread = stream.end - stream.position;
  // A page-aligned stream keeps every byte at its file offset's place in a page.
  const std::size_t front = stream.pageAligned ? stream.position % kPageSize : 0;
  std::memmove(stream.buffer + front, stream.buffer + stream.position, unread);
  stream.position = front;
  stream.end = front + unread;
  while (!stream.atEnd && stream.end < stream.capacity) {
    const std::size_t got = ReadFromFile(stream, stream.buffer + stream.end, stream.capacity - stream.end);
    if (got == 0) break;
    stream.end += got;
  }
}

std::size_t ReadBlock(PnmStream& stream, std::uint8_t* destination, std::size_t size) {
  std::size_t done = std::min(size, stream.end - stream.position);
  std::memcpy(destination, stream.buffer + stream.position, done);
  stream.position += done;
  while (done < size && !stream.atEnd) {
    const std::size_t wanted = size - done;
    if (wanted >= kDirectReadThreshold) {
      const std::size_t got = ReadFromFile(stream, destination + done, wanted);
      if (got == 0) break;
      done += got;
    } else if (RefillPnmStream(stream)) {
      const std::size_t part = std::min(wanted, stream.end - stream.position);
      std::memcpy(destination + done, stream.buffer + stream.position, part);
      stream.position += part;
      done += part;
    } else {
      break;
    }
  }
  return done;
}

std::size_t ReadPastReadAhead(PnmStream& stream, std::uint8_t* destination, std::size_t size) {
  return ReadWholeFromFile(stream, destination, size);
}

bool CanScatterLines(const PnmStream& stream) {
  return stream.scatteredLines && ReadsPiecesInOneCall() && stream.limit == kNoReadLimit;
}

void ReadLineLeavingNothingBuffered(PnmStream& stream, std::uint8_t* row, std::size_t lineBytes) {
  const std::size_t buffered = std::min(lineBytes, stream.end - stream.position);
  std::memcpy(row, stream.buffer + stream.position, buffered);
  stream.position += buffered;
  ReadWholeFromFile(stream, row + buffered, lineBytes - buffered);
}

std::int32_t ReadScatteredBatch(PnmStream& stream, const HostRows& rows, std::int32_t line, std::size_t lineBytes,
                                RowStores stores) {
  ReadPiece pieces[kMaxReadPieces]{};
  bool bounced[kMaxReadPieces]{};
  std::size_t count = 0;
  std::size_t cursor = 0;  // the read-ahead's first free byte
  while (count < kMaxReadPieces && line + static_cast<std::int32_t>(count) < rows.height &&
         count * lineBytes < kScatterBatchBytes) {
    std::uint8_t* row = RowForLine(rows, line + static_cast<std::int32_t>(count));
    const std::uint64_t offset = stream.fileOffset + count * lineBytes;
    bounced[count] = false;
    if (stream.pageAligned && AliasesItsSource(row, offset)) {
      const std::size_t place = BouncePlace(cursor, offset);
      if (place + lineBytes <= stream.capacity) {
        row = stream.buffer + place;
        cursor = place + lineBytes;
        bounced[count] = true;
      } else if (count != 0) {
        break;  // the next read takes it, with the read-ahead free again
      }
    }
    pieces[count++] = ReadPiece{row, lineBytes};
  }
  stream.position = stream.end = 0;
  bool failed = false;
  const std::size_t got = ReadPiecesAt(stream.file, stream.fileOffset, pieces, count, failed);
  stream.fileOffset += got;
  if (got < count * lineBytes) {
    stream.atEnd = true;
    if (failed) stream.failed = true;
  }
  std::int32_t reached = 0;
  for (std::size_t k = 0; k < count && k * lineBytes < got; ++k, ++reached) {
    if (!bounced[k]) continue;
    const std::size_t arrived = std::min(lineBytes, got - k * lineBytes);
    CopyRowBytes(RowForLine(rows, line + static_cast<std::int32_t>(k)), pieces[k].data, arrived, stores);
  }
  return reached;
}
