// Saving host images: each row converted to 24-bit colour or copied as a
// bitmap line, and written in blocks after the header.
#include "PnmWriter.h"

#include <algorithm>
#include <cstring>

#include "Platform.h"
#include "PnmVersion.h"
#include "RowKernels.h"

namespace {

constexpr char kCommentLine[] = "# https://" PNM_WEB_ADDRESS "\n";

// Where blue and red go in a 24-bit pixel; green is always byte 1.
struct ChannelOffsets {
  std::size_t blue;
  std::size_t red;
};

ChannelOffsets OffsetsOf(ChannelOrder order) {
  return order == ChannelOrder::BlueGreenRed ? ChannelOffsets{0, 2} : ChannelOffsets{2, 0};
}

void StorePixel(std::uint8_t* out, std::size_t x, ChannelOffsets offsets, std::uint8_t blue, std::uint8_t green,
                std::uint8_t red) {
  std::uint8_t* pixel = out + 3 * x;
  pixel[offsets.blue] = blue;
  pixel[1] = green;
  pixel[offsets.red] = red;
}

// Palette entries are red, green, blue.
void StoreEntry(std::uint8_t* out, std::size_t x, ChannelOffsets offsets, const Palette* palette, unsigned index) {
  const Palette* entry = palette + 3 * std::size_t{index};
  StorePixel(out, x, offsets, entry[2], entry[1], entry[0]);
}

void ConvertIndexed1(const std::uint8_t* source, const Palette* palette, std::uint32_t width, ChannelOffsets offsets,
                     std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x)
    StoreEntry(out, x, offsets, palette, (unsigned{source[x / 8]} >> (7 - x % 8)) & 1u);
}


// Little-endian 5-5-5, blue in the low bits; bit 15 is ignored.
void Convert16(const std::uint8_t* source, std::uint32_t width, ChannelOffsets offsets, std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    const unsigned value = unsigned{source[2 * x]} | (unsigned{source[2 * x + 1]} << 8);
    StorePixel(out, x, offsets, Expand5To8(value & 31u), Expand5To8((value >> 5) & 31u),
               Expand5To8((value >> 10) & 31u));
  }
}

// Rows narrower than the kernels' blocks take the bytes here, inline in the
// writer's loop: for a tall image of narrow rows a call and the choice of
// kernel a row would cost more than the row.
constexpr std::size_t kNarrowRowBytes = 48;

void Convert24(const std::uint8_t* source, std::uint32_t width, ChannelOrder order, std::uint8_t* out) {
  if (order == ChannelOrder::BlueGreenRed) {
    std::memcpy(out, source, rowStride(width, 24));
    return;
  }
  if (3 * std::size_t{width} >= kNarrowRowBytes) {
    CopySwappingRedBlue24(out, source, width);
    return;
  }
  for (std::size_t x = 0; x < width; ++x)
    StorePixel(out, x, OffsetsOf(ChannelOrder::RedGreenBlue), source[3 * x], source[3 * x + 1], source[3 * x + 2]);
}

void Convert32(const std::uint8_t* source, std::uint32_t width, ChannelOffsets offsets, std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* pixel = source + 4 * x;
    StorePixel(out, x, offsets, pixel[0], pixel[1], pixel[2]);
  }
}

constexpr std::size_t kHeaderSize = sizeof kCommentLine + 48;
constexpr char kPixmapMagic[] = "P6";
constexpr char kBitmapMagic[] = "P4";
// Every pixmap is written at maximum value 255; a bitmap has no such line.
constexpr char kPixmapMaxValueLine[] = "255\n";

// The magic line, the comment line, the size line and `maxValueLine` in
// `header`; their length, or 0 should they not fit.
std::size_t FormatHeader(char (&header)[kHeaderSize], const char* magic, const FormatInfo& info,
                         const char* maxValueLine) {
  const int length = std::snprintf(header, sizeof header, "%s\n%s%d %d\n%s", magic, kCommentLine, info.width,
                                   info.height, maxValueLine);
  return length > 0 && static_cast<std::size_t>(length) < sizeof header ? static_cast<std::size_t>(length) : 0;
}

// The header of the file the image makes: P4 at 1 bit, else P6.
std::size_t FormatFileHeader(char (&header)[kHeaderSize], const FormatInfo& info) {
  const bool bitmap = info.bitsPerPixel == 1;
  return FormatHeader(header, bitmap ? kBitmapMagic : kPixmapMagic, info, bitmap ? "" : kPixmapMaxValueLine);
}

// Rows are written in blocks of about this many bytes, as many whole lines
// as fit, each block straight to the file in one system call: a call per
// row would cost more than the bytes of a narrow row, and a call per
// stream buffer (64 KiB) some 128 calls and a copy of every byte into the
// buffer for a 1-bit 8192² image. Small enough to stay in the processor's
// second-level cache while the system copies it out; at most what the heap
// keeps (LargestKeptHeapBlock), so that a save does not map and fault in a
// fresh one every time.
constexpr std::size_t kLineBlockBytes = 256 * 1024;
// The heap's own bytes beside a block, with room to spare.
constexpr std::size_t kHeapSlack = 4096;

std::size_t LineBlockTarget() { return std::min(kLineBlockBytes, LargestKeptHeapBlock() - kHeapSlack); }

// The processor fetches ahead on its own only inside a 4 KiB page: the
// bytes a page above the row being copied are asked for meanwhile, so that
// the next page's rows are there when they are read (a 1-bit 8192² save
// from memory-backed storage some 2 % faster).
constexpr std::size_t kFetchAheadBytes = 4096;
constexpr std::size_t kCacheLineBytes = 64;

void FetchAhead(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t offset = 0; offset < count; offset += kCacheLineBytes) __builtin_prefetch(bytes + offset);
}

// The bytes of one line as the file stores it.
std::size_t OutputLineBytes(const FormatInfo& info) {
  const auto width = static_cast<std::uint32_t>(info.width);
  return info.bitsPerPixel == 1 ? BitmapLineBytes(width) : 3 * std::size_t{width};
}

// The row at `source` converted into `out`. Inlined into the writer's
// loop, with its choice of depth: a narrow line costs less than the call.
[[gnu::always_inline]] inline void ConvertSourceRow(const RowConversion& conversion, const std::uint8_t* source,
                                                    std::uint8_t* out) {
  const std::uint32_t width = conversion.width;
  const ChannelOffsets offsets = OffsetsOf(conversion.order);
  switch (conversion.bpp) {
    case 1: ConvertIndexed1(source, conversion.palette, width, offsets, out); break;
    case 4: ExpandIndexed4(conversion.table, source, width, out); break;
    case 8: ExpandIndexed8(conversion.table, source, width, out); break;
    case 16: Convert16(source, width, offsets, out); break;
    case 24: Convert24(source, width, conversion.order, out); break;
    default: Convert32(source, width, offsets, out); break;
  }
}

// At least one line, at most the image's.
std::uint32_t LinesPerBlock(const FormatInfo& info) {
  const std::size_t lineBytes = OutputLineBytes(info);
  const std::size_t fit = lineBytes == 0 ? 1 : std::max<std::size_t>(LineBlockTarget() / lineBytes, 1);
  const std::size_t height = info.height > 0 ? static_cast<std::size_t>(info.height) : 1;
  return static_cast<std::uint32_t>(std::min(fit, height));
}

// The header, then the image's lines, top line first, written a block of
// whole lines at a time, the header in the same call as the first block:
// `fillLines(first, count, lineBytes)` puts lines `first` to
// first + count - 1 into the block, each `lineBytes` long. A block, not a
// line, a call: a tall image of narrow lines would pay for every call.
template <typename FillLines>
bool WriteLineBlocks(std::FILE* stream, const FormatInfo& info, std::uint8_t* block, FillLines fillLines) {
  char header[kHeaderSize];
  const WritePiece headerPiece{header, FormatFileHeader(header, info)};
  if (headerPiece.size == 0) return false;
  const std::size_t lineBytes = OutputLineBytes(info);
  const auto height = static_cast<std::uint32_t>(info.height);
  // No pixels, no lines: a width of 0 must not walk a height of 2^31 rows.
  if (lineBytes == 0 || height == 0) return WritePiecesStraight(stream, &headerPiece, 1);
  const std::uint32_t linesPerBlock = LinesPerBlock(info);
  bool written = true;
  for (std::uint32_t first = 0; written && first < height; first += linesPerBlock) {
    const std::uint32_t lines = std::min(linesPerBlock, height - first);
    fillLines(first, lines, lineBytes);
    const WritePiece linesPiece{block, lines * lineBytes};
    const WritePiece withHeader[] = {headerPiece, linesPiece};
    written = first == 0 ? WritePiecesStraight(stream, withHeader, 2) : WritePiecesStraight(stream, &linesPiece, 1);
  }
  return written;
}

}  // namespace

std::uint64_t FileLength(const FormatInfo& info) {
  char header[kHeaderSize];
  const std::uint64_t headerLength = FormatFileHeader(header, info);
  return headerLength + std::uint64_t{OutputLineBytes(info)} * static_cast<std::uint64_t>(info.height);
}

bool RowIsConvertible(const Palette* palette, std::uint32_t width, std::uint32_t bpp, std::uint32_t row) {
  if (!IsHostDepth(bpp) || (IsIndexedDepth(bpp) && palette == nullptr)) return false;
  return ImageSizeFitsRecords(width, std::int64_t{row} + 1, bpp) && ImageSizeFitsRecords(width, 1, 24);
}

RowConversion MakeRowConversion(const Palette* palette, std::uint32_t width, std::uint32_t bpp, ChannelOrder order) {
  RowConversion conversion{palette, width, bpp, order, {}};
  // A 4-bit palette has 16 entries; the tables' others stay zero.
  const unsigned entries = bpp == 8 ? 256 : bpp == 4 ? 16 : 0;
  const ChannelOffsets offsets = OffsetsOf(order);
  for (unsigned i = 0; i < entries; ++i) {
    std::uint8_t pixel[3];
    StoreEntry(pixel, 0, offsets, palette, i);
    SetPaletteEntry(conversion.table, i, pixel[0], pixel[1], pixel[2]);
  }
  return conversion;
}

void ConvertRow(const RowConversion& conversion, const PixelBuffer* pixels, std::uint32_t row, std::uint8_t* out) {
  ConvertSourceRow(conversion, pixels + std::size_t{row} * rowStride(conversion.width, conversion.bpp), out);
}

bool ImageIsWritable(const FormatInfo& info, const Palette* palette) {
  // Also refuses negative sizes and depths outside 1 to 32.
  if (!ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel)) return false;
  const auto width = static_cast<std::uint32_t>(info.width);
  const auto bpp = static_cast<std::uint32_t>(info.bitsPerPixel);
  if (bpp == 1) return palette != nullptr;
  return RowIsConvertible(palette, width, bpp, 0);
}

std::size_t LineBlockBytes(const FormatInfo& info) {
  const std::size_t bytes = OutputLineBytes(info) * LinesPerBlock(info);
  return bytes == 0 ? 1 : bytes;
}

bool WritePixmapFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                     std::uint8_t* block) {
  const RowConversion conversion =
      MakeRowConversion(palette, static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.bitsPerPixel),
                        ChannelOrder::RedGreenBlue);
  const std::size_t stride = rowStride(conversion.width, conversion.bpp);
  const std::int32_t height = info.height;
  // One pixel of 3 or 4 bytes a row: several rows a shuffle.
  const bool narrowPixels = conversion.width == 1 && (conversion.bpp == 24 || conversion.bpp == 32);
  return WriteLineBlocks(stream, info, block, [&](std::uint32_t first, std::uint32_t count, std::size_t lineBytes) {
    const std::uint8_t* lowest = pixels + RowOffsetForLine(stride, height, first + count - 1);
    if (narrowPixels) {
      NarrowPixelsIntoLines(block, lowest, count);
      return;
    }
    if (conversion.width == 1 && conversion.bpp == 8) {
      NarrowIndexed8IntoLines(conversion.table, block, lowest, count);
      return;
    }
    // The block's last line first, so that its rows are read upwards (as a
    // bitmap's, below).
    for (std::uint32_t k = count; k-- > 0;)
      ConvertSourceRow(conversion, pixels + RowOffsetForLine(stride, height, first + k), block + k * lineBytes);
  });
}

bool WriteBitmapFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                     std::uint8_t* block) {
  if (info.bitsPerPixel != 1) return false;
  const std::size_t stride = rowStride(static_cast<std::uint32_t>(info.width), 1);
  const std::int32_t height = info.height;
  // In P4 a 1 bit is black; the host's bits index the palette.
  const bool invert = IndexOneIsWhite(palette);
  const auto flip = static_cast<std::uint8_t>(invert ? 0xFF : 0);
  return WriteLineBlocks(stream, info, block, [&](std::uint32_t first, std::uint32_t count, std::size_t lineBytes) {
    // Rows of 4 bytes (up to 32 pixels): several rows a shuffle.
    if (stride == 4) {
      NarrowBitmapRowsIntoLines(block, pixels + RowOffsetForLine(stride, height, first + count - 1), count, lineBytes,
                                flip);
      return;
    }
    // The block's last line first: its rows are then read upwards through
    // the host's buffer (bottom up), in the order the processor fetches
    // ahead best, not a row's length down after every row; the rows a page
    // above are fetched ahead only where they lie inside the block.
    for (std::uint32_t k = count; k-- > 0;) {
      const std::uint8_t* source = pixels + RowOffsetForLine(stride, height, first + k);
      std::uint8_t* line = block + k * lineBytes;
      if (lineBytes < kNarrowRowBytes) {
        for (std::size_t i = 0; i < lineBytes; ++i) line[i] = source[i] ^ flip;
        continue;
      }
      if (k * stride >= kFetchAheadBytes) FetchAhead(source + kFetchAheadBytes, lineBytes);
      if (invert)
        CopyInvertedBits(line, source, lineBytes);
      else
        std::memcpy(line, source, lineBytes);
    }
  });
}

bool WriteImageFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                    std::uint8_t* block) {
  return info.bitsPerPixel == 1 ? WriteBitmapFile(stream, info, pixels, palette, block)
                                : WritePixmapFile(stream, info, pixels, palette, block);
}
