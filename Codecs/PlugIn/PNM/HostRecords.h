// The records the host owns, their byte layouts and the layout rules both
// sides share, apart from the exports so that the reader and the writer
// need nothing of the boundary but these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HostTypes.h"

// ---- Records --------------------------------------------------------------

inline constexpr std::uint32_t kPlugInInterfaceVersion = 2;
inline constexpr std::uint32_t kFormatInfoSize = 712;

// Filled by Dll_GetPlugInInfo; the plug-in writes bytes 0 to 2519 at most.
struct PlugInInfo {
  std::uint32_t interfaceVersion;  // must be 2 on entry; written back as 2
  std::uint8_t hostArea[520];      // the host's; never read or written
  Utf16Char formatName[128];
  Utf16Char defaultExtension[16];   // without the dot
  Utf16Char extensionList[200];     // separated by vertical bars
  Utf16Char filterDescription[64];  // a file dialog's description line
  Utf16Char filterPattern[200];     // wildcards separated by semicolons
  std::uint32_t enableFlags[3];     // each set to 1
  Utf16Char versionText[128];       // name, version and build date
  Utf16Char authorText[128];
  Utf16Char webText[128];  // the maker's web address, bare
};

static_assert(sizeof(PlugInInfo) == 2520);
static_assert(offsetof(PlugInInfo, interfaceVersion) == 0);
static_assert(offsetof(PlugInInfo, hostArea) == 4);
static_assert(offsetof(PlugInInfo, formatName) == 524);
static_assert(offsetof(PlugInInfo, defaultExtension) == 780);
static_assert(offsetof(PlugInInfo, extensionList) == 812);
static_assert(offsetof(PlugInInfo, filterDescription) == 1212);
static_assert(offsetof(PlugInInfo, filterPattern) == 1340);
static_assert(offsetof(PlugInInfo, enableFlags) == 1740);
static_assert(offsetof(PlugInInfo, versionText) == 1752);
static_assert(offsetof(PlugInInfo, authorText) == 2008);
static_assert(offsetof(PlugInInfo, webText) == 2264);

// The image description. Only the named fields are the plug-in's; every
// other byte belongs to the host and is left untouched.
struct FormatInfo {
  std::uint32_t size;         // 712 for the query and decode exports
  std::int32_t width;         // pixels
  std::int32_t height;        // pixels
  std::int32_t bitsPerPixel;  // 1, 4, 8, 16, 24 or 32
  std::uint32_t clearedAt16;  // set to 0 by the query
  std::uint8_t hostArea20[12];
  std::uint32_t clearedAt32;  // set to 0 by the query
  std::uint8_t hostArea36[8];
  std::uint32_t clearedAt44;  // set to 0 by the query
  std::uint8_t hostArea48[664];
};

static_assert(sizeof(FormatInfo) == kFormatInfoSize);
static_assert(offsetof(FormatInfo, size) == 0);
static_assert(offsetof(FormatInfo, width) == 4);
static_assert(offsetof(FormatInfo, height) == 8);
static_assert(offsetof(FormatInfo, bitsPerPixel) == 12);
static_assert(offsetof(FormatInfo, clearedAt16) == 16);
static_assert(offsetof(FormatInfo, clearedAt32) == 32);
static_assert(offsetof(FormatInfo, clearedAt44) == 44);

// PixelBuffer: `height` rows of rowStride(width, bitsPerPixel) bytes, bottom
// line first. Per row: 1 bit = 8 palette indices a byte, leftmost in the
// most significant bit; 4 bits = 2 indices a byte, leftmost in the high
// nibble; 8 bits = one index a byte; 16 bits = little-endian 5-5-5 (blue in
// bits 0-4, green 5-9, red 10-14); 24 bits = blue, green, red; 32 bits =
// blue, green, red and an ignored byte.
using PixelBuffer = std::uint8_t;

// Palette: 3-byte entries red, green, blue; PaletteEntries(bitsPerPixel) of
// them.
using Palette = std::uint8_t;

// ---- Layout rules ---------------------------------------------------------
// The arithmetic and depth rules of the records above, written once for the
// plug-in, the host and every program that plays the host.

// The bytes of one pixel row, rounded up to a multiple of 4. Unsigned 32-bit
// arithmetic, wrapping exactly as the host computes it.
constexpr std::uint32_t rowStride(std::uint32_t width, std::uint32_t bitsPerPixel) {
  return ((width * bitsPerPixel + 31u) >> 3) & 0x1FFFFFFCu;
}

// The host's rows run bottom up: line `line` of an image (line 0 its top
// line, the first a file stores) is buffer row height - 1 - line.
constexpr std::int64_t RowOfLine(std::int64_t height, std::int64_t line) { return height - 1 - line; }

// The offset in bytes of that row, in rows of `stride` bytes.
constexpr std::size_t RowOffsetForLine(std::size_t stride, std::int64_t height, std::int64_t line) {
  return stride * static_cast<std::size_t>(RowOfLine(height, line));
}

// The host's buffer as the readers fill it: `height` rows of `stride` bytes,
// bottom line first.
struct HostRows {
  std::uint8_t* pixels;
  std::uint32_t stride;
  std::int32_t height;
};

// The row of an image line, lines in file order.
constexpr std::uint8_t* RowForLine(const HostRows& rows, std::int32_t line) {
  return rows.pixels + RowOffsetForLine(rows.stride, rows.height, line);
}

// The bytes of the pixel buffer: `height` rows of rowStride bytes, the
// product in 64 bits so that it cannot wrap (ImageSizeFitsRecords tells
// whether the records can state it). A zero or negative width or height
// describes no pixels: 0.
constexpr std::uint64_t BufferSize(std::int64_t width, std::int64_t height, std::int64_t bitsPerPixel) {
  if (width <= 0 || height <= 0) return 0;
  const std::uint32_t stride = rowStride(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(bitsPerPixel));
  return std::uint64_t{stride} * static_cast<std::uint64_t>(height);
}

// The bytes of one line of a raw bitmap file (P4): 8 pixels a byte,
// leftmost in the most significant bit, as the 1-bit rows hold them, without
// their fill.
constexpr std::uint64_t BitmapLineBytes(std::uint64_t width) { return (width + 7) / 8; }

// True when entry 1 of a 1-bit image's palette is white (red, green and
// blue all 255). In a bitmap file a 1 bit is black, so the host's bits are
// then inverted on the way out, and a decoded raw bitmap gets white, then
// black.
constexpr bool IndexOneIsWhite(const Palette* palette) {
  return palette[3] == 255 && palette[4] == 255 && palette[5] == 255;
}

// One of the six depths the host's buffers use.
constexpr bool IsHostDepth(std::int64_t bitsPerPixel) {
  return bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 ||
         bitsPerPixel == 32;
}

// A depth whose pixels are palette indices.
constexpr bool IsIndexedDepth(std::int64_t bitsPerPixel) {
  return bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8;
}

// The palette that goes with a depth: 2, 16 or 256 entries for the indexed
// depths, none for the others.
constexpr std::uint32_t PaletteEntries(std::int64_t bitsPerPixel) {
  return IsIndexedDepth(bitsPerPixel) ? 1u << bitsPerPixel : 0u;
}

// The same in bytes: three (red, green, blue) an entry.
constexpr std::uint32_t PaletteSize(std::int64_t bitsPerPixel) { return 3 * PaletteEntries(bitsPerPixel); }

// A 5-bit channel of a 16-bit pixel widened to 8 bits: round(i * 255 / 31),
// so that 0 stays black and 31 becomes full intensity.
constexpr std::uint8_t Expand5To8(std::uint32_t channel) {
  return static_cast<std::uint8_t>((channel * 255u + 15u) / 31u);
}

// True when an image of this size can be described by the records: its row
// arithmetic (width * bitsPerPixel + 31) and its buffer size
// (rowStride * height) both fit in 32 unsigned bits. Worked in 64 bits, so
// the check itself cannot wrap; negative sizes never fit.
constexpr bool ImageSizeFitsRecords(std::int64_t width, std::int64_t height, std::int64_t bitsPerPixel) {
  constexpr std::int64_t kLimit = 0xFFFFFFFF;
  if (width < 0 || height < 0 || bitsPerPixel <= 0 || bitsPerPixel > 32) return false;
  if (width * bitsPerPixel + 31 > kLimit) return false;
  return BufferSize(width, height, bitsPerPixel) <= static_cast<std::uint64_t>(kLimit);
}
