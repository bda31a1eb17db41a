// Reading PNM files: the header's grammar and the raster decoder, in
// sections by concern; the bytes come through a PnmStream.
#include "PnmReader.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "PlainKernels.h"
#include "PnmMagic.h"
#include "NarrowRowKernels.h"
#include "PlainBitmapKernels.h"

// ---- Header -----------------------------------------------------------------

namespace {

bool ReadHeaderFields(PnmStream& stream, PnmHeader& header) {
  // The magic is two bytes as they are: no white space or comment before it.
  const int first = ReadByte(stream);
  const int second = ReadByte(stream);
  if (first == kEndOfFile || second == kEndOfFile) return false;
  PnmHeader parsed{};
  parsed.magic = static_cast<std::uint16_t>(first * 256 + second);
  if (!ReadSignedNumber(stream, parsed.width) || !ReadSignedNumber(stream, parsed.height)) return false;
  const MagicFacts* facts = FactsOfMagic(parsed.magic);
  std::int32_t maxValue = 1;
  // A magic without a kind still has its maximum value read before it fails.
  if ((facts == nullptr || facts->hasMaxValue) && !ReadSignedNumber(stream, maxValue)) return false;
  parsed.negativeMaxValue = maxValue < 0;
  // The magnitude in unsigned arithmetic: -2^31 has no positive int32.
  parsed.maxValue =
      parsed.negativeMaxValue ? 0u - static_cast<std::uint32_t>(maxValue) : static_cast<std::uint32_t>(maxValue);
  if (facts == nullptr) return false;
  parsed.channels = facts->channels;
  parsed.kind = facts->kind;
  parsed.encoding = facts->encoding;
  parsed.bitsPerPixel = facts->bitsPerPixel;
  parsed.swapsRedBlue = facts->swapsRedBlue;
  header = parsed;
  return true;
}

}  // namespace

ReadStatus ReadHeader(PnmStream& stream, PnmHeader& header) {
  // Past the limit the readers meet what looks like the end of the file, and
  // every header field fails there.
  stream.limit = kMaxHeaderBytes;
  const bool complete = ReadHeaderFields(stream, header);
  stream.limit = kNoReadLimit;
  // A read failing beyond a complete header is the raster's; the stream
  // remembers it.
  if (complete) return ReadStatus::Read;
  return stream.failed ? ReadStatus::ReadFailed : ReadStatus::Malformed;
}

bool HeaderSizeFitsRecords(const PnmHeader& header) {
  return ImageSizeFitsRecords(std::max(header.width, 0), std::max(header.height, 0), header.bitsPerPixel);
}

// ---- Raster: raw lines of bytes ---------------------------------------------

namespace {

// Red and blue swapped in the buffer's first `count` rows, `width` pixels
// each: the rows the file did not reach, whose old bytes every row's swap
// would have met.
void SwapLeftoverRowsRedBlue(const HostRows& rows, std::uint32_t width, std::int32_t count) {
  for (std::int32_t k = 0; k < count; ++k)
    SwapRedBlue24(rows.pixels + static_cast<std::size_t>(rows.stride) * static_cast<std::size_t>(k), width);
}

// Raw lines whose bytes are stored as they are: P4, and P5 and P6 with 8
// significant bits. A pixmap row has red and blue swapped as it is copied,
// or right after it is read.
struct ByteLines {
  std::size_t lineBytes;
  std::uint32_t swapWidth;  // pixels to swap red and blue in, 0 for none
  RowStores stores;
};

void SwapRedBlueWhereAsked(const ByteLines& lines, std::uint8_t* row) {
  if (lines.swapWidth != 0) SwapRedBlue24(row, lines.swapWidth);
}

// The line read on its own, through ReadBlock.
void ReadOneLine(PnmStream& stream, const HostRows& rows, std::int32_t line, const ByteLines& lines) {
  std::uint8_t* row = RowForLine(rows, line);
  ReadBlock(stream, row, lines.lineBytes);
  SwapRedBlueWhereAsked(lines, row);
}

// Copies the whole lines the read-ahead holds from `line` on, last line
// first, so that the rows are filled in rising address order; returns how
// many.
std::int32_t CopyBufferedLines(PnmStream& stream, const HostRows& rows, std::int32_t line, const ByteLines& lines) {
  const std::size_t whole = BufferedBytes(stream) / lines.lineBytes;
  const auto count =
      static_cast<std::int32_t>(std::min<std::size_t>(whole, static_cast<std::size_t>(rows.height - line)));
  if (count == 0) return 0;
  std::uint8_t* lowest = RowForLine(rows, line + count - 1);
  const std::uint8_t* in = stream.buffer + stream.position;
  const auto n = static_cast<std::size_t>(count);
  if (lines.swapWidth != 0)
    CopyLinesSwappingRedBlueIntoRows(lowest, rows.stride, in, lines.swapWidth, n, lines.stores);
  else
    CopyLinesIntoRows(lowest, rows.stride, in, lines.lineBytes, n, lines.stores);
  stream.position += n * lines.lineBytes;
  return count;
}

// Lines of bytes stored as they are (never swapped): those the
// read-ahead holds are copied from it, then the file is brought to a line's
// start and read many lines at a time straight into their rows. Each loop
// returns the first line the file did not reach.
std::int32_t ReadLinesInScatteredBatches(PnmStream& stream, const HostRows& rows, const ByteLines& lines) {
  std::int32_t line = 0;
  while (line < rows.height && !PnmStreamDrained(stream)) {
    const std::size_t buffered = BufferedBytes(stream);
    if (buffered >= lines.lineBytes)
      line += CopyBufferedLines(stream, rows, line, lines);
    else if (buffered != 0)
      ReadLineLeavingNothingBuffered(stream, RowForLine(rows, line++), lines.lineBytes);
    else
      line += ReadScatteredBatch(stream, rows, line, lines.lineBytes, lines.stores);
  }
  return line;
}

// Lines too long for two to fit the read-ahead: each read straight into its row.
std::int32_t ReadLinesOneByOne(PnmStream& stream, const HostRows& rows, const ByteLines& lines) {
  std::int32_t line = 0;
  for (; line < rows.height && !PnmStreamDrained(stream); ++line) ReadOneLine(stream, rows, line, lines);
  return line;
}

// Every other line: as many at a time as the read-ahead holds, topped up
// when it holds less than one; the line the file ends in is read alone.
std::int32_t ReadLinesThroughReadAhead(PnmStream& stream, const HostRows& rows, const ByteLines& lines) {
  std::int32_t line = 0;
  while (line < rows.height && !PnmStreamDrained(stream)) {
    if (BufferedBytes(stream) < lines.lineBytes) TopUpPnmStream(stream);
    const std::int32_t copied = CopyBufferedLines(stream, rows, line, lines);
    if (copied == 0) ReadOneLine(stream, rows, line++, lines);
    line += copied;
  }
  return line;
}

// Lines a page or longer, stored as they are (P4, P5), go straight into
// their rows many at a time where the system reads them in one call: one
// pass over the bytes instead of the system's copy into the read-ahead and
// ours out of it; shorter lines lose, as the system pays for every piece.
// Pixmap lines, swapped on the way, and every line where each would cost a
// call of its own go through the read-ahead while two fit it, and one by one
// beyond (figures in docs/performance.md, The constants' measurements).
constexpr std::size_t kScatterLineBytes = kPageSize;

enum class LineWay { ScatteredBatches, OneByOne, ThroughReadAhead };

LineWay WayForLines(const PnmStream& stream, const ByteLines& lines) {
  if (lines.swapWidth == 0 && lines.lineBytes >= kScatterLineBytes && CanScatterLines(stream))
    return LineWay::ScatteredBatches;
  if (2 * lines.lineBytes > stream.capacity) return LineWay::OneByOne;
  return LineWay::ThroughReadAhead;
}

// The way through is chosen once for the image. Once the file has ended,
// the rows left keep their old bytes; they are the buffer's first rows, one
// block, and a pixmap's are swapped in one pass.
std::int32_t ReadByteLinesTheWayChosen(PnmStream& stream, const HostRows& rows, const ByteLines& lines) {
  switch (WayForLines(stream, lines)) {
    case LineWay::ScatteredBatches: return ReadLinesInScatteredBatches(stream, rows, lines);
    case LineWay::OneByOne: return ReadLinesOneByOne(stream, rows, lines);
    case LineWay::ThroughReadAhead: return ReadLinesThroughReadAhead(stream, rows, lines);
  }
  return 0;
}

void ReadByteLines(PnmStream& stream, const HostRows& rows, const ByteLines& lines) {
  const std::int32_t reached = ReadByteLinesTheWayChosen(stream, rows, lines);
  if (lines.swapWidth != 0) SwapLeftoverRowsRedBlue(rows, lines.swapWidth, rows.height - reached);
}

ByteLines RawBitmapLines(const PnmHeader& header, RowStores stores) {
  return ByteLines{BitmapLineBytes(static_cast<std::uint32_t>(header.width)), 0, stores};
}

void DecodeRawBitmap(PnmStream& stream, const PnmHeader& header, const HostRows& rows, RowStores stores) {
  ReadByteLines(stream, rows, RawBitmapLines(header, stores));
}

}  // namespace

// ---- Raster: plain bitmaps --------------------------------------------------

namespace {

// Sets the bits of pixels `from` to `width` - 1 of a bitmap row: white. The
// other bits of a byte they share are kept.
void WhitenBitmapPixels(std::uint8_t* row, std::size_t from, std::size_t width) {
  const auto whitenOne = [&](std::size_t x) {
    row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
  };
  std::size_t x = from;
  for (; x < width && x % 8 != 0; ++x) whitenOne(x);
  const std::size_t wholeBytes = (width - x) / 8;
  std::memset(row + x / 8, 0xFF, wholeBytes);
  for (x += wholeBytes * 8; x < width; ++x) whitenOne(x);
}

// "0" is white and "1" black; every other character is skipped. With the
// black-then-white palette, white is index 1, so the bits are inverted
// (PlainBitmapKernels.h). Every pixel after the end of the file is white.
void DecodePlainBitmap(PnmStream& stream, const PnmHeader& header, const HostRows& rows) {
  const auto width = static_cast<std::size_t>(header.width);
  const PlainBitmapEnd end = ReadPlainBitmapPixels(stream, rows, width);
  if (end.line == header.height) return;
  WhitenBitmapPixels(RowForLine(rows, end.line), end.x, width);
  for (std::int32_t rest = end.line + 1; rest < header.height; ++rest)
    WhitenBitmapPixels(RowForLine(rows, rest), 0, width);
}

}  // namespace

// ---- Raster: samples --------------------------------------------------------

namespace {

// 0 for 0, else the position of the highest set bit plus one.
std::uint32_t SignificantBits(std::uint32_t value) { return static_cast<std::uint32_t>(std::bit_width(value)); }

std::uint32_t MaskForBits(std::uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

// The sample-by-sample paths: raw samples of other widths and every plain
// raster. A sample that cannot be read takes the previous sample's value.
struct SampleReader {
  SampleReduction reduction;  // to 8 significant bits
  std::uint32_t bytesPerRawSample;
  bool negativeMaxValue;
  std::uint32_t previous;  // the last sample read completely, as read
};

SampleReader MakeSampleReader(const PnmHeader& header) {
  const std::uint32_t bits = SignificantBits(header.maxValue);
  return SampleReader{SampleReduction{MaskForBits(bits), bits > 8 ? bits - 8 : 0}, (bits + 7) / 8,
                      header.negativeMaxValue, 0};
}

// The stored byte. The reduction is an arithmetic shift of a signed sample,
// but at most 24 places, so its low 8 bits equal those of this logical shift.
std::uint8_t Reduce(const SampleReader& reader) {
  return static_cast<std::uint8_t>(reader.previous >> reader.reduction.shift);
}

// Most significant byte first; a file that ends inside a sample drops the
// bytes already read.
std::uint8_t NextRawSample(PnmStream& stream, SampleReader& reader) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < reader.bytesPerRawSample; ++i) {
    const int c = ReadByte(stream);
    if (c == kEndOfFile) return Reduce(reader);
    value = (value << 8) | static_cast<std::uint32_t>(c);
  }
  reader.previous = value & reader.reduction.mask;
  return Reduce(reader);
}

// `count` (at least one) buffered samples of reader.bytesPerRawSample bytes each.
void CombineSamples(const std::uint8_t* in, std::size_t count, SampleReader& reader, std::uint8_t* out) {
  const std::uint32_t bytes = reader.bytesPerRawSample;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i, in += bytes) {
    value = 0;
    for (std::uint32_t b = 0; b < bytes; ++b) value = (value << 8) | in[b];
    value &= reader.reduction.mask;
    out[i] = static_cast<std::uint8_t>(value >> reader.reduction.shift);
  }
  reader.previous = value;
}

// The same for the common two-byte samples (maximum values 256 to 65535),
// many at a time.
void CombineTwoByteSamples(const std::uint8_t* in, std::size_t count, SampleReader& reader, std::uint8_t* out) {
  ReduceTwoByteSamples(in, count, reader.reduction, out);
  reader.previous = ((static_cast<std::uint32_t>(in[2 * count - 2]) << 8) | in[2 * count - 1]) & reader.reduction.mask;
}

// One row of raw samples. Where the read-ahead holds whole samples they are
// combined straight from it; a sample that straddles a refill, or meets the
// end of the file, goes through NextRawSample.
void ReadRawSampleRow(PnmStream& stream, SampleReader& reader, std::uint8_t* row, std::size_t count) {
  const std::uint32_t bytes = reader.bytesPerRawSample;
  if (bytes == 0) {  // maximum value 0: nothing to read, every sample is 0
    reader.previous = 0;
    std::memset(row, 0, count);
    return;
  }
  std::size_t done = 0;
  while (done < count) {
    const std::size_t whole = std::min(count - done, (stream.end - stream.position) / bytes);
    if (whole == 0) {
      if (PnmStreamDrained(stream)) {  // every sample left repeats the previous one
        std::memset(row + done, Reduce(reader), count - done);
        return;
      }
      row[done++] = NextRawSample(stream, reader);
      continue;
    }
    const std::uint8_t* in = stream.buffer + stream.position;
    if (bytes == 2)
      CombineTwoByteSamples(in, whole, reader, row + done);
    else
      CombineSamples(in, whole, reader, row + done);
    stream.position += whole * bytes;
    done += whole;
  }
}

// A pixmap row of two-byte samples that the read-ahead holds whole, or can
// once topped up, reduced with red and blue swapped in the same pass.
// False, with nothing read, when the row is not there whole: the general
// path takes it.
bool ReadWholeTwoBytePixelRow(PnmStream& stream, SampleReader& reader, std::uint8_t* row, std::size_t pixels,
                              RowStores stores) {
  const std::size_t rowBytes = 6 * pixels;
  if (reader.bytesPerRawSample != 2 || rowBytes > stream.capacity) return false;
  if (stream.end - stream.position < rowBytes) TopUpPnmStream(stream);
  if (stream.end - stream.position < rowBytes) return false;
  const std::uint8_t* in = stream.buffer + stream.position;
  ReduceTwoByteSamplesSwappingRedBlue24(in, pixels, reader.reduction, row, stores);
  reader.previous = ((static_cast<std::uint32_t>(in[rowBytes - 2]) << 8) | in[rowBytes - 1]) & reader.reduction.mask;
  stream.position += rowBytes;
  return true;
}

// Reads plain samples straight from the read-ahead, many at a time, while
// each lies wholly in it with no comment or sign; returns how many it
// stored. The white space it skips before stopping is what the general
// reader would skip.
std::size_t ReadBufferedSamples(PnmStream& stream, SampleReader& reader, std::uint8_t* out, std::size_t count) {
  const PlainRun run = ReadPlainSamples(stream.buffer + stream.position, BufferedBytes(stream), reader.reduction.shift,
                                        out, count, reader.previous);
  stream.position += run.consumed;
  return run.stored;
}

bool ReadPlainSample(PnmStream& stream, bool negativeMaxValue, std::uint32_t& sample) {
  if (!negativeMaxValue) return ReadUnsignedNumber(stream, sample);
  std::int32_t value = 0;
  if (!ReadSignedNumber(stream, value)) return false;
  sample = static_cast<std::uint32_t>(value);
  return true;
}

// Plain samples are not masked.
void ReadPlainSampleRow(PnmStream& stream, SampleReader& reader, std::uint8_t* row, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    done += ReadBufferedSamples(stream, reader, row + done, count - done);
    if (done == count) break;
    if (PnmStreamDrained(stream)) {  // every read fails from here: the previous sample repeats
      std::memset(row + done, Reduce(reader), count - done);
      return;
    }
    std::uint32_t sample = 0;
    if (ReadPlainSample(stream, reader.negativeMaxValue, sample)) reader.previous = sample;
    row[done++] = Reduce(reader);
  }
}

// Once the file has ended, every row from `line` on repeats the previous sample.
void FillRowsLeft(const HostRows& rows, std::int32_t line, std::size_t count, const SampleReader& reader) {
  for (; line < rows.height; ++line) std::memset(RowForLine(rows, line), Reduce(reader), count);
}

// Samples narrower than this a row are combined by the scalar loop: the
// vector kernels would cost more in their calls than in their bytes.
constexpr std::size_t kVectorRowSamples = 16;

// Rows of one or two samples of 16 significant bits, whose stored bytes are
// the samples' first bytes: one shuffle for a block of rows.
bool AreNarrowTwoByteRows(const SampleReader& reader, const HostRows& rows, std::size_t count) {
  return reader.bytesPerRawSample == 2 && reader.reduction.mask == 0xFFFF && reader.reduction.shift == 8 &&
         AreNarrowLines(rows.stride, 2 * count, count);
}

// The graymap rows of raw samples, at least one byte each, that the
// read-ahead holds whole, combined straight from it; returns how many. The
// way to combine them is chosen once for them all.
std::int32_t CombineBufferedRows(PnmStream& stream, SampleReader& reader, const HostRows& rows, std::int32_t line,
                                 std::size_t count) {
  const std::size_t rowBytes = count * reader.bytesPerRawSample;
  const std::size_t whole =
      std::min<std::size_t>(BufferedBytes(stream) / rowBytes, static_cast<std::size_t>(rows.height - line));
  const bool vectors = reader.bytesPerRawSample == 2 && count >= kVectorRowSamples;
  const std::uint8_t* in = stream.buffer + stream.position;
  if (whole != 0 && AreNarrowTwoByteRows(reader, rows, count)) {
    CopyNarrowLinesIntoRows(RowForLine(rows, line + static_cast<std::int32_t>(whole) - 1), in,
                            NarrowHighByteLines(count), whole);
    reader.previous = (static_cast<std::uint32_t>(in[whole * rowBytes - 2]) << 8) | in[whole * rowBytes - 1];
    stream.position += whole * rowBytes;
    return static_cast<std::int32_t>(whole);
  }
  for (std::size_t k = 0; k < whole; ++k, in += rowBytes) {
    std::uint8_t* row = RowForLine(rows, line + static_cast<std::int32_t>(k));
    if (vectors)
      CombineTwoByteSamples(in, count, reader, row);
    else
      CombineSamples(in, count, reader, row);
  }
  stream.position += whole * rowBytes;
  return static_cast<std::int32_t>(whole);
}

// Raw graymap rows: as many at a time as the read-ahead holds whole; a row
// that straddles a refill or meets the end of the file is read alone.
void DecodeRawGraymapRows(PnmStream& stream, SampleReader& reader, const HostRows& rows, std::size_t count) {
  std::int32_t line = 0;
  while (line < rows.height && !PnmStreamDrained(stream)) {
    const std::int32_t combined =
        reader.bytesPerRawSample != 0 ? CombineBufferedRows(stream, reader, rows, line, count) : 0;
    if (combined == 0) ReadRawSampleRow(stream, reader, RowForLine(rows, line++), count);
    line += combined;
  }
  FillRowsLeft(rows, line, count, reader);
}

// Raw samples of 8 significant bits are stored as they are, a byte each.
bool HasByteSamples(const PnmHeader& header) {
  return header.encoding == PnmEncoding::Raw && SignificantBits(header.maxValue) == 8;
}

ByteLines ByteSampleLines(const PnmHeader& header, RowStores stores) {
  const std::size_t count = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.channels);
  return ByteLines{count, header.swapsRedBlue ? static_cast<std::uint32_t>(header.width) : 0, stores};
}

// Graymaps and pixmaps: each row receives its samples in file order, and a
// row whose magic swaps red and blue has them swapped then, while it is
// still in cache. Once the file has ended, every row left holds one
// repeated byte, which the swap would leave as it is.
void DecodeSampleRows(PnmStream& stream, const PnmHeader& header, const HostRows& rows, RowStores stores) {
  SampleReader reader = MakeSampleReader(header);
  const bool raw = header.encoding == PnmEncoding::Raw;
  const bool swaps = header.swapsRedBlue;
  const std::size_t count = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.channels);
  if (HasByteSamples(header)) {
    ReadByteLines(stream, rows, ByteSampleLines(header, stores));
    return;
  }
  if (raw && !swaps) {
    DecodeRawGraymapRows(stream, reader, rows, count);
    return;
  }
  for (std::int32_t line = 0; line < header.height; ++line) {
    std::uint8_t* row = RowForLine(rows, line);
    if (PnmStreamDrained(stream)) {
      FillRowsLeft(rows, line, count, reader);
      return;
    }
    if (raw && swaps && ReadWholeTwoBytePixelRow(stream, reader, row, static_cast<std::size_t>(header.width), stores))
      continue;
    if (raw)
      ReadRawSampleRow(stream, reader, row, count);
    else
      ReadPlainSampleRow(stream, reader, row, count);
    // Every row goes through the swap once, read or not: a short file's
    // old bytes are swapped like the rest.
    if (swaps) SwapRedBlue24(row, static_cast<std::uint32_t>(header.width));
  }
}

}  // namespace

// ---- The decode's read-ahead ------------------------------------------------

namespace {

// A larger read-ahead means fewer system calls, and 256 KiB still stays in
// the processor's second-level cache. But a block the heap maps afresh on
// every allocation costs its mapping and a fault per page on every decode,
// so below kLongFileBytes of file the read-ahead is no larger than the heap
// keeps (LargestKeptHeapBlock, less the slack for its alignment); a block
// sized to a small file stays on the allocators' fast path. A raster of raw
// lines that fill their rows takes its read-ahead from the host's buffer
// instead, on every system (RasterTakesHostBuffer). Figures in
// docs/performance.md, The constants' measurements.
constexpr std::size_t kDecodeBufferSize = 256 * 1024;
constexpr std::uint64_t kLongFileBytes = 20u << 20;

// The largest read-ahead for a file of this length, in whole pages.
std::size_t LargestReadAheadFor(std::uint64_t fileLength) {
  if (fileLength >= kLongFileBytes) return kDecodeBufferSize;
  const std::size_t kept = (LargestKeptHeapBlock() - (kPageSize - 1)) / kPageSize * kPageSize;
  return std::clamp(kept, 2 * kPageSize, kDecodeBufferSize);
}

// What a file of unknown length is taken to need for a host's buffer of
// `imageBytes`: plain samples of up to three digits and their separator
// take four bytes each (two-byte raw samples two), and a header a page.
// Longer files take more reads.
std::uint64_t LikelyFileFor(std::uint64_t imageBytes) { return 4 * imageBytes + kPageSize; }

// Whole pages with room for one byte past the file's end, so that the
// first read already meets the end; at least the two pages a page-aligned
// stream needs, at most the largest read-ahead.
std::size_t ReadAheadSizeFor(std::uint64_t fileLength) {
  const std::size_t largest = LargestReadAheadFor(fileLength);
  if (fileLength >= largest) return largest;
  const std::size_t pages = (static_cast<std::size_t>(fileLength) + kPageSize) / kPageSize;
  return std::max<std::size_t>(pages, 2) * kPageSize;
}

// Moves the stream onto the heap's block, once: through malloc, which
// answers a shortage with null on every system (an aligned operator new
// may raise an exception inside, and raising one needs memory too), with
// room to start at the first page boundary inside. Without memory for it
// the stream stays where it is.
void TakeHeapReadAhead(PnmStream& stream, DecodeReadAhead& readAhead) {
  if (readAhead.block != nullptr) return;
  const std::uint64_t fileLength =
      readAhead.fileLength != kUnknownLength ? readAhead.fileLength : LikelyFileFor(readAhead.imageBytes);
  const std::size_t size = ReadAheadSizeFor(fileLength);
  void* block = std::malloc(size + kPageSize - 1);
  if (block == nullptr) return;
  const std::size_t skip = (kPageSize - reinterpret_cast<std::uintptr_t>(block) % kPageSize) % kPageSize;
  readAhead.block = block;
  MovePnmStreamTo(stream, static_cast<std::uint8_t*>(block) + skip, size);
}

// Whether the raster may yet take the host's buffer: the header is then
// read through the small block, so that nothing is allocated before the
// header says whether.
bool MayTakeHostBuffer(const DecodeReadAhead& readAhead) {
  return readAhead.hostBufferOffered && readAhead.fileLength != kUnknownLength &&
         readAhead.fileLength >= kHostReadAheadImageBytes;
}

}  // namespace

PnmStream OpenDecodeStream(const InputFile& file, std::uint8_t* small, std::size_t smallBytes,
                           DecodeReadAhead& readAhead) {
  PnmStream stream = MakePnmStream(file, small, smallBytes);
  if (!MayTakeHostBuffer(readAhead)) TakeHeapReadAhead(stream, readAhead);
  return stream;
}

void ReleaseDecodeReadAhead(const DecodeReadAhead& readAhead) { std::free(readAhead.block); }

// ---- Raster -----------------------------------------------------------------

RowStores RowStoresForImage(const PnmHeader& header) {
  return StoresForImageBytes(BufferSize(header.width, header.height, header.bitsPerPixel));
}

namespace {

// The raw lines of bytes a raster is read as, when it is so read: zero
// lineBytes for every other raster.
ByteLines ByteLinesOf(const PnmHeader& header, RowStores stores) {
  if (header.width <= 0 || header.height <= 0) return ByteLines{0, 0, stores};
  if (header.kind == PnmKind::Bitmap && header.encoding == PnmEncoding::Raw) return RawBitmapLines(header, stores);
  if (header.kind != PnmKind::Bitmap && HasByteSamples(header)) return ByteSampleLines(header, stores);
  return ByteLines{0, 0, stores};
}

// The read-ahead in the host's buffer, and the rows at the buffer's start
// that it lies in: whole rows, the last the raster reaches.
struct HostReadAhead {
  std::uint8_t* data;
  std::int32_t coveredRows;
};

HostReadAhead PlaceHostReadAhead(std::uint8_t* pixels, std::uint32_t stride) {
  std::uint8_t* data = pixels + (kPageSize - reinterpret_cast<std::uintptr_t>(pixels) % kPageSize) % kPageSize;
  const auto covered = static_cast<std::size_t>(data - pixels) + kHostReadAheadBytes;
  return HostReadAhead{data, static_cast<std::int32_t>((covered + stride - 1) / stride)};
}

// Exchanges two rows of `bytes` bytes through a small block on the stack.
void ExchangeRows(std::uint8_t* a, std::uint8_t* b, std::size_t bytes) {
  std::uint8_t block[1024];
  for (std::size_t done = 0; done < bytes; done += sizeof block) {
    const std::size_t part = std::min(sizeof block, bytes - done);
    std::memcpy(block, a + done, part);
    std::memcpy(a + done, b + done, part);
    std::memcpy(b + done, block, part);
  }
}

// Rows that hold their lines in file order, top line lowest, put bottom up.
void PutLinesInRowOrder(const HostRows& rows, const ByteLines& lines) {
  for (std::int32_t low = 0, high = rows.height - 1; low < high; ++low, --high)
    ExchangeRows(rows.pixels + static_cast<std::size_t>(low) * rows.stride,
                 rows.pixels + static_cast<std::size_t>(high) * rows.stride, lines.lineBytes);
  if (lines.swapWidth != 0) SwapLeftoverRowsRedBlue(rows, lines.swapWidth, rows.height);
}

// The raster through the read-ahead in the host's buffer (PnmReader.h,
// DecodeRaster).
ReadStatus DecodeRasterInHostBuffer(PnmStream& stream, const PnmHeader& header, std::uint8_t* pixels,
                                    RowStores stores) {
  const ByteLines lines = ByteLinesOf(header, stores);
  const auto stride = static_cast<std::uint32_t>(lines.lineBytes);
  const HostReadAhead readAhead = PlaceHostReadAhead(pixels, stride);
  const std::int32_t tailRows = readAhead.coveredRows;
  const std::int32_t headRows = header.height - tailRows;
  const std::uint64_t tailStart =
      stream.fileOffset - BufferedBytes(stream) + std::uint64_t{lines.lineBytes} * static_cast<std::uint64_t>(headRows);
  // The head, the lines whose rows lie above the read-ahead, through it and
  // no further; then the tail, straight into its rows in file order.
  MovePnmStreamTo(stream, readAhead.data, kHostReadAheadBytes);
  stream.limit = tailStart;
  const HostRows head{pixels + static_cast<std::size_t>(tailRows) * stride, stride, headRows};
  const std::int32_t reached = ReadByteLinesTheWayChosen(stream, head, lines);
  if (stores == RowStores::Streaming) FenceStreamingStores();
  stream.limit = kNoReadLimit;
  const std::size_t tailBytes = static_cast<std::size_t>(tailRows) * lines.lineBytes;
  // The file was long enough when it was opened; one that ends early now
  // has changed, and the rows the read-ahead lay in hold none of its lines.
  if (reached < headRows || BufferedBytes(stream) != 0 || ReadPastReadAhead(stream, pixels, tailBytes) < tailBytes)
    return ReadStatus::ReadFailed;
  PutLinesInRowOrder(HostRows{pixels, stride, tailRows}, lines);
  return stream.failed ? ReadStatus::ReadFailed : ReadStatus::Read;
}

}  // namespace

bool RasterTakesHostBuffer(const PnmStream& stream, const PnmHeader& header, const DecodeReadAhead& readAhead) {
  if (!MayTakeHostBuffer(readAhead)) return false;
  const std::uint64_t fileLength = readAhead.fileLength;
  const ByteLines lines = ByteLinesOf(header, RowStores::Cached);
  if (lines.lineBytes == 0) return false;
  const std::uint32_t stride =
      rowStride(static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.bitsPerPixel));
  const std::uint64_t rasterBytes = std::uint64_t{lines.lineBytes} * static_cast<std::uint64_t>(header.height);
  const std::uint64_t rasterStart = stream.fileOffset - BufferedBytes(stream);
  // At most a page's slack before the read-ahead's start, and a head of at
  // least one line, which takes the bytes the header's reads brought.
  const std::uint64_t mostCoveredRows = (kPageSize - 1 + kHostReadAheadBytes + stride - 1) / stride;
  return lines.lineBytes == stride && rasterBytes >= kHostReadAheadImageBytes &&
         mostCoveredRows < static_cast<std::uint64_t>(header.height) && fileLength >= rasterStart &&
         fileLength - rasterStart >= rasterBytes;
}

ReadStatus DecodeRaster(PnmStream& stream, const PnmHeader& header, std::uint8_t* pixels, RowStores stores,
                        DecodeReadAhead* readAhead) {
  if (header.height <= 0 || header.width <= 0) return ReadStatus::Read;
  if (readAhead != nullptr) {
    if (RasterTakesHostBuffer(stream, header, *readAhead))
      return DecodeRasterInHostBuffer(stream, header, pixels, stores);
    TakeHeapReadAhead(stream, *readAhead);
  }
  const HostRows rows{
      pixels, rowStride(static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.bitsPerPixel)),
      header.height};
  if (header.kind == PnmKind::Bitmap) {
    if (header.encoding == PnmEncoding::Raw)
      DecodeRawBitmap(stream, header, rows, stores);
    else
      DecodePlainBitmap(stream, header, rows);
  } else {
    DecodeSampleRows(stream, header, rows, stores);
  }
  if (stores == RowStores::Streaming) FenceStreamingStores();
  return stream.failed ? ReadStatus::ReadFailed : ReadStatus::Read;
}

// ---- Palette ----------------------------------------------------------------

namespace {

void WriteGreyRamp(std::uint8_t* palette, std::int32_t bpp) {
  const std::uint32_t entries = PaletteEntries(bpp);
  const std::uint32_t step = 255u / (entries - 1);
  for (std::uint32_t k = 0; k < entries; ++k) {
    const auto level = static_cast<std::uint8_t>((k * step) % 256u);
    palette[3 * k] = palette[3 * k + 1] = palette[3 * k + 2] = level;
  }
}

// Raw bitmaps store 1 for black, so their palette is white, then black.
void WriteRawBitmapPalette(std::uint8_t* palette) {
  const std::uint8_t whiteThenBlack[6] = {255, 255, 255, 0, 0, 0};
  std::memcpy(palette, whiteThenBlack, sizeof whiteThenBlack);
}

}  // namespace

void WritePalette(const PnmHeader& header, Palette* palette) {
  if (palette == nullptr || !IsIndexedDepth(header.bitsPerPixel)) return;
  WriteGreyRamp(palette, header.bitsPerPixel);
  if (header.kind == PnmKind::Bitmap && header.encoding == PnmEncoding::Raw) WriteRawBitmapPalette(palette);
}
