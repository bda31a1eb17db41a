// Saving host images: rows of any host depth turned into 24-bit colour, and
// the raw pixmap (P6) and raw bitmap (P4) writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "HostRecords.h"
#include "PaletteKernels.h"

// The byte order of a converted 24-bit pixel.
enum class ChannelOrder : std::uint8_t { BlueGreenRed, RedGreenBlue };

// True when buffer row `row` of an image `width` pixels wide at `bpp` bits
// can be converted: a known depth (1, 4, 8, 16, 24, 32), a palette for the
// indexed depths, and both the source rows up to `row` and the 24-bit result
// row describable in 32-bit row arithmetic.
bool RowIsConvertible(const Palette* palette, std::uint32_t width, std::uint32_t bpp, std::uint32_t row);

struct RowConversion {
  const Palette* palette;
  std::uint32_t width;
  std::uint32_t bpp;
  ChannelOrder order;
  PaletteTables table;  // the palette in the output's order: filled at 4 and 8 bits only
};

// The conversion of the rows of an image `width` pixels wide at `bpp` bits
// into `order`; the palette is read only at 1, 4 and 8 bits.
RowConversion MakeRowConversion(const Palette* palette, std::uint32_t width, std::uint32_t bpp, ChannelOrder order);

// Converts buffer row `row` (row 0 is the bottom line) into `out`, which
// holds rowStride(width, 24) bytes. Only the `width` pixels are written,
// except that a 24-bit row in blue-green-red order is one copy of the whole
// row, fill bytes included. The caller has made sure that
// RowIsConvertible(palette, width, bpp, row) holds and that `pixels` is not
// null.
void ConvertRow(const RowConversion& conversion, const PixelBuffer* pixels, std::uint32_t row, std::uint8_t* out);

// True when the encode export can write this image: a known depth, a palette
// for the indexed depths, a size the records can describe, and for P6 a
// converted row the records can describe as well.
bool ImageIsWritable(const FormatInfo& info, const Palette* palette);

// The bytes of the block of lines a writer needs for this image (at least
// 1): converted P6 rows or P4 lines, as many as are written at a time.
std::size_t LineBlockBytes(const FormatInfo& info);

// The bytes of the whole file WriteImageFile writes for this image, known
// before its first byte, so that a save in place can make room for all of
// them first.
std::uint64_t FileLength(const FormatInfo& info);

// The writers' preconditions, which the encode export checks once: the
// stream and the pixels are not null, ImageIsWritable(info, palette) holds
// and `block` holds LineBlockBytes(info) bytes for the writer's own use.

// Writes the P6 header and the rows top line first, each converted to
// red-green-blue. False when a write fails.
bool WritePixmapFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                     std::uint8_t* block);

// Writes the P4 header and the rows top line first, inverted when palette
// entry 1 is white (in P4 a 1 bit is black); entry 0 is never consulted.
// False, without writing, when bitsPerPixel is not 1; false when a write
// fails.
bool WriteBitmapFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                     std::uint8_t* block);

// P4 for 1 bit per pixel, P6 for every other depth, as above.
bool WriteImageFile(std::FILE* stream, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                    std::uint8_t* block);
