// Uncompressed Windows bitmaps, read into and written from the host's own
// image layout: rows bottom-up, rowStride(width, bitsPerPixel) bytes each,
// the same pixel encodings, and a palette of red-green-blue triples. BMP's
// rows are laid out exactly so, which leaves only the headers, the row order
// and the palette's quads to translate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ByteVector = std::vector<std::uint8_t>;

struct BmpImage {
  std::int32_t width = 0;         // pixels, > 0
  std::int32_t height = 0;        // pixels, > 0
  std::int32_t bitsPerPixel = 0;  // 1, 4, 8, 16, 24 or 32
  // height rows of rowStride(width, bitsPerPixel) bytes, bottom line first;
  // 16 bits are 5-5-5 with blue lowest, 24 and 32 bits blue, green, red.
  ByteVector pixels;
  // PaletteEntries(bitsPerPixel) entries of red, green, blue: empty for the
  // direct-colour depths.
  ByteVector palette;
};

// Reads a BMP held in `file`: BITMAPINFOHEADER or a larger (V4, V5) header;
// 1, 4, 8, 16 (5-5-5), 24 or 32 bits per pixel; rows bottom-up or top-down;
// uncompressed, or bit fields equal to the plain layout (5-5-5 for 16 bits,
// 8-8-8 for 32 bits). Every size the file states is checked against the file
// before it is used. On refusal returns false with the reason in `reason`
// and leaves `image` unchanged.
bool ReadBmp(const ByteVector& file, BmpImage& image, std::string& reason);

// The bytes of an uncompressed bottom-up BMP with a BITMAPINFOHEADER and,
// for indexed depths, a full palette. Returns false with a reason when the
// image is inconsistent (depth, sizes, buffer lengths) or its file would be
// larger than a BMP can state.
bool WriteBmp(const BmpImage& image, ByteVector& file, std::string& reason);

// The colour of pixel (x, y), y counted from the top line, as 0xRRGGBB:
// palette entries resolved, 5-bit channels widened by Expand5To8.
// The caller keeps x and y inside the image.
std::uint32_t BmpPixelColour(const BmpImage& image, std::int32_t x, std::int32_t y);
