#include "PnmWriter.h"

#include <cstdlib>
#include <cstring>

#include "RowKernels.h"

#ifndef PNM_WEB_ADDRESS
#error "PNM_WEB_ADDRESS is set by the build"
#endif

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

void ConvertIndexed4(const std::uint8_t* source, const Palette* palette, std::uint32_t width, ChannelOffsets offsets,
                     std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    const unsigned pair = source[x / 2];
    StoreEntry(out, x, offsets, palette, x % 2 == 0 ? pair >> 4 : pair & 15u);
  }
}

// Each entry's three bytes, already in the output's order, in one word, so
// that a pixel costs one look-up and one store.
void ConvertIndexed8(const std::uint8_t* source, const Palette* palette, std::uint32_t width, ChannelOffsets offsets,
                     std::uint8_t* out) {
  if (width == 0) return;
  std::uint8_t entries[256][4] = {};
  for (unsigned i = 0; i < 256; ++i) StoreEntry(entries[i], 0, offsets, palette, i);
  // Four bytes are stored per pixel; the fourth is overwritten by the next
  // pixel, and the last pixel, which has no next one, is stored exactly.
  const std::size_t last = width - 1;
  for (std::size_t x = 0; x < last; ++x) std::memcpy(out + 3 * x, entries[source[x]], 4);
  std::memcpy(out + 3 * last, entries[source[last]], 3);
}

// Little-endian 5-5-5, blue in the low bits; bit 15 is ignored.
void Convert16(const std::uint8_t* source, std::uint32_t width, ChannelOffsets offsets, std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    const unsigned value = unsigned{source[2 * x]} | (unsigned{source[2 * x + 1]} << 8);
    StorePixel(out, x, offsets, Expand5To8(value & 31u), Expand5To8((value >> 5) & 31u),
               Expand5To8((value >> 10) & 31u));
  }
}

void Convert24(const std::uint8_t* source, std::uint32_t width, ChannelOrder order, std::uint8_t* out) {
  if (order == ChannelOrder::BlueGreenRed) {
    std::memcpy(out, source, rowStride(width, 24));
    return;
  }
  CopySwappingRedBlue24(out, source, width);
}

void Convert32(const std::uint8_t* source, std::uint32_t width, ChannelOffsets offsets, std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* pixel = source + 4 * x;
    StorePixel(out, x, offsets, pixel[0], pixel[1], pixel[2]);
  }
}

bool WriteBytes(std::FILE* stream, const void* data, std::size_t count) {
  return count == 0 || std::fwrite(data, 1, count, stream) == count;
}

// The magic line, the comment line, the size line and `maxValueLine`, in
// one write.
bool WriteHeader(std::FILE* stream, const char* magic, const FormatInfo& info, const char* maxValueLine) {
  char header[sizeof kCommentLine + 48];
  const int length = std::snprintf(header, sizeof header, "%s\n%s%d %d\n%s", magic, kCommentLine, info.width,
                                   info.height, maxValueLine);
  return length > 0 && static_cast<std::size_t>(length) < sizeof header &&
         WriteBytes(stream, header, static_cast<std::size_t>(length));
}

bool IndexOneIsWhite(const Palette* palette) { return palette[3] == 255 && palette[4] == 255 && palette[5] == 255; }

void CopyInverted(const std::uint8_t* source, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(~source[i]);
}

}  // namespace

bool RowIsConvertible(const Palette* palette, std::uint32_t width, std::uint32_t bpp, std::uint32_t row) {
  if (!IsHostDepth(bpp) || (IsIndexedDepth(bpp) && palette == nullptr)) return false;
  return ImageSizeFitsRecords(width, std::int64_t{row} + 1, bpp) && ImageSizeFitsRecords(width, 1, 24);
}

void ConvertRowInto(const PixelBuffer* pixels, const Palette* palette, std::uint32_t width, std::uint32_t bpp,
                    std::uint32_t row, ChannelOrder order, std::uint8_t* out) {
  const std::uint8_t* source = pixels + std::size_t{row} * rowStride(width, bpp);
  const ChannelOffsets offsets = OffsetsOf(order);
  switch (bpp) {
    case 1: ConvertIndexed1(source, palette, width, offsets, out); break;
    case 4: ConvertIndexed4(source, palette, width, offsets, out); break;
    case 8: ConvertIndexed8(source, palette, width, offsets, out); break;
    case 16: Convert16(source, width, offsets, out); break;
    case 24: Convert24(source, width, order, out); break;
    default: Convert32(source, width, offsets, out); break;
  }
}

std::uint8_t* ConvertRowToBgr24(const PixelBuffer* pixels, const Palette* palette, std::uint32_t width,
                                std::uint32_t bpp, std::uint32_t row) {
  if (pixels == nullptr || !RowIsConvertible(palette, width, bpp, row)) return nullptr;
  // At least one byte, so that an empty row is still a row and not "no block".
  const std::size_t size = rowStride(width, 24);
  auto* out = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (out != nullptr) ConvertRowInto(pixels, palette, width, bpp, row, ChannelOrder::BlueGreenRed, out);
  return out;
}

bool ImageIsWritable(const FormatInfo& info, const Palette* palette) {
  // Also refuses negative sizes and depths outside 1 to 32.
  if (!ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel)) return false;
  const auto width = static_cast<std::uint32_t>(info.width);
  const auto bpp = static_cast<std::uint32_t>(info.bitsPerPixel);
  if (bpp == 1) return palette != nullptr;
  return RowIsConvertible(palette, width, bpp, 0);
}

std::size_t LineBytes(const FormatInfo& info) {
  const auto width = static_cast<std::uint32_t>(info.width);
  const std::size_t bytes = info.bitsPerPixel == 1 ? (std::size_t{width} + 7) / 8 : rowStride(width, 24);
  return bytes == 0 ? 1 : bytes;
}

bool WritePixmapFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                     std::uint8_t* line) {
  const auto width = static_cast<std::uint32_t>(info.width);
  const auto height = static_cast<std::uint32_t>(info.height);
  const auto bpp = static_cast<std::uint32_t>(info.bitsPerPixel);
  bool written = WriteHeader(stream, "P6", info, "255\n");
  if (width == 0) return written;
  for (std::uint32_t i = 0; written && i < height; ++i) {
    ConvertRowInto(pixels, palette, width, bpp, height - 1 - i, ChannelOrder::RedGreenBlue, line);
    written = WriteBytes(stream, line, std::size_t{width} * 3);
  }
  return written;
}

bool WriteBitmapFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                     std::uint8_t* line) {
  if (info.bitsPerPixel != 1) return false;
  const auto width = static_cast<std::uint32_t>(info.width);
  const auto height = static_cast<std::uint32_t>(info.height);
  const std::size_t lineBytes = (std::size_t{width} + 7) / 8;
  const std::size_t stride = rowStride(width, 1);
  bool written = WriteHeader(stream, "P4", info, "");
  // No pixels, no lines: a width of 0 must not walk a height of 2^31 rows.
  if (lineBytes == 0) return written;

  // In P4 a 1 bit is black; the host's bits index the palette.
  const bool invert = IndexOneIsWhite(palette);
  for (std::uint32_t i = 0; written && i < height; ++i) {
    const std::uint8_t* source = pixels + std::size_t{height - 1 - i} * stride;
    if (invert) {
      CopyInverted(source, lineBytes, line);
      source = line;
    }
    written = WriteBytes(stream, source, lineBytes);
  }
  return written;
}

bool WriteImageFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                    std::uint8_t* line) {
  return info.bitsPerPixel == 1 ? WriteBitmapFile(stream, info, pixels, palette, line)
                                : WritePixmapFile(stream, info, pixels, palette, line);
}
