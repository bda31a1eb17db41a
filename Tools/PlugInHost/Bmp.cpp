/*
 * Translates between the bytes of a BMP file and the host's BmpImage, in both directions, and
 * looks up the colour of single pixels. Reading parses the headers into a BmpHeaders, passes that
 * through size, compression and extent checks, and copies rows and palette only once these have
 * passed. The copying functions index the file without checks of their own, so that order must
 * hold. Writing checks the image first, then appends header fields, palette and rows in file
 * order. A refusal travels up as false with its text in `reason`; no state is kept between calls.
 */
#include "Bmp.h"

#include <cstring>

#include "PlugInInterface.h"

namespace {

constexpr std::uint64_t kFileHeaderSize = 14;
constexpr std::uint64_t kInfoHeaderSize = 40;
// A header of 52 bytes or more holds the three colour masks itself; a plain
// BITMAPINFOHEADER is followed by them instead.
constexpr std::uint64_t kHeaderWithMasksSize = 52;
constexpr std::uint64_t kMasksSize = 12;
constexpr std::uint32_t kCompressionNone = 0;
constexpr std::uint32_t kCompressionBitFields = 3;
// The file header states the file's length in 32 bits, so no larger file can be described.
constexpr std::uint32_t kLargestBmpFile = 0xFFFFFFFF;
constexpr std::int32_t kPixelsPerMetre = 2835;  // 72 dots per inch

// What the headers state, widened to 64 bits so that no sum of them wraps.
struct BmpHeaders {
  std::uint64_t pixelOffset = 0;
  std::uint64_t headerSize = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows stored top line first
  std::uint32_t planes = 0;
  std::uint32_t bitsPerPixel = 0;
  std::uint32_t compression = 0;
  std::uint64_t coloursUsed = 0;
};

// Returns false so that a check can set the reason and fail in one return statement.
bool Refuse(std::string& reason, const std::string& text) {
  reason = text;
  return false;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// Little-endian loads; the caller has checked that the bytes are there.
std::uint32_t LoadU16(const ByteVector& file, std::uint64_t at) {
  const auto i = static_cast<std::size_t>(at);
  return static_cast<std::uint32_t>(file[i] | (file[i + 1] << 8));
}

std::uint32_t LoadU32(const ByteVector& file, std::uint64_t at) {
  // LoadU16 returns an unsigned 32-bit value, so shifting the upper half by 16 cannot overflow a
  // signed int.
  return LoadU16(file, at) | (LoadU16(file, at + 2) << 16);
}

// The cast to 32 signed bits comes before the widening, so the sign survives: the bytes FE FF FF
// FF give -2, not 4294967294.
std::int64_t LoadI32(const ByteVector& file, std::uint64_t at) { return static_cast<std::int32_t>(LoadU32(file, at)); }

// The store functions append at the end of `file`, so the order of the calls in WriteBmp is itself
// the file's layout.
void StoreU16(ByteVector& file, std::uint32_t value) {
  file.push_back(static_cast<std::uint8_t>(value));
  file.push_back(static_cast<std::uint8_t>(value >> 8));
}

void StoreU32(ByteVector& file, std::uint32_t value) {
  StoreU16(file, value & 0xFFFF);
  StoreU16(file, value >> 16);
}

void StoreI32(ByteVector& file, std::int32_t value) { StoreU32(file, static_cast<std::uint32_t>(value)); }

std::uint64_t AbsoluteHeight(const BmpHeaders& headers) {
  // Negating is done in 64 bits, where even the lowest 32-bit height, -2147483648, has a positive
  // counterpart.
  return static_cast<std::uint64_t>(headers.height < 0 ? -headers.height : headers.height);
}

bool ReadHeaders(const ByteVector& file, BmpHeaders& headers, std::string& reason) {
  // 18 bytes are enough to load the pixel offset (bytes 10 to 13) and the header's own size (bytes
  // 14 to 17). The later fields wait for the checks below.
  if (file.size() < kFileHeaderSize + 4 || file[0] != 'B' || file[1] != 'M')
    return Refuse(reason, "not a BMP file (no BM signature)");
  headers.pixelOffset = LoadU32(file, 10);
  headers.headerSize = LoadU32(file, kFileHeaderSize);
  // Together with the next check this proves at least 54 bytes, which covers the last field loaded
  // here, at 46 to 49. The 12-byte OS/2 header, whose fields are laid out differently, is refused
  // here too.
  if (headers.headerSize < kInfoHeaderSize)
    return Refuse(reason, "BMP header of " + Number(headers.headerSize) +
                              " bytes is not supported (BITMAPINFOHEADER or larger needed)");
  if (kFileHeaderSize + headers.headerSize > file.size())
    return Refuse(reason, "truncated BMP: the " + Number(headers.headerSize) + "-byte header does not fit in " +
                              Number(file.size()) + " bytes");
  headers.width = LoadI32(file, 18);
  headers.height = LoadI32(file, 22);
  headers.planes = LoadU16(file, 26);
  headers.bitsPerPixel = LoadU16(file, 28);
  headers.compression = LoadU32(file, 30);
  headers.coloursUsed = LoadU32(file, 46);
  return true;
}

bool CheckImageSize(const BmpHeaders& headers, std::string& reason) {
  if (headers.planes != 1) return Refuse(reason, "BMP states " + Number(headers.planes) + " planes, not 1");
  // Depth and signs are settled before the size calculation below, and before CheckExtents and
  // ReadRows compute with the same values.
  if (!IsHostDepth(headers.bitsPerPixel))
    return Refuse(reason, "BMP depth of " + Number(headers.bitsPerPixel) + " bits per pixel is not supported");
  if (headers.width <= 0 || headers.height == 0)
    return Refuse(reason, "BMP states an empty or negative size " + std::to_string(headers.width) + " x " +
                              std::to_string(headers.height));
  if (!ImageSizeFitsRecords(headers.width, static_cast<std::int64_t>(AbsoluteHeight(headers)), headers.bitsPerPixel))
    return Refuse(reason, "BMP size " + std::to_string(headers.width) + " x " + std::to_string(headers.height) +
                              " at " + Number(headers.bitsPerPixel) + " bits is too large for the host's records");
  return true;
}

std::uint64_t MasksOffset(const BmpHeaders& headers) {
  // Masks inside a header start right after its first 40 bytes, at 14 + 40 = 54, however long it
  // is. A plain 40-byte header gives 54 as well, but a 48-byte one puts them behind itself, at 62.
  return headers.headerSize >= kHeaderWithMasksSize ? kFileHeaderSize + kInfoHeaderSize
                                                    : kFileHeaderSize + headers.headerSize;
}

// Bit fields are accepted only where they describe the plain layout, which
// the rows then already have.
bool CheckBitFields(const ByteVector& file, const BmpHeaders& headers, std::string& reason) {
  const std::uint64_t at = MasksOffset(headers);
  if (at + kMasksSize > file.size()) return Refuse(reason, "truncated BMP: the colour masks are missing");
  const std::uint32_t red = LoadU32(file, at), green = LoadU32(file, at + 4), blue = LoadU32(file, at + 8);
  // These masks match the shifts in BmpPixelColour: red in bits 10 to 14, green in 5 to 9, blue in
  // 0 to 4. Bit fields at any depth but 16 or 32 satisfy neither test and are refused.
  const bool plain16 = headers.bitsPerPixel == 16 && red == 0x7C00 && green == 0x03E0 && blue == 0x001F;
  const bool plain32 = headers.bitsPerPixel == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF;
  if (!plain16 && !plain32)
    return Refuse(reason, "BMP bit fields other than 5-5-5 (16 bits) or 8-8-8 (32 bits) are not supported");
  return true;
}

bool CheckCompression(const ByteVector& file, const BmpHeaders& headers, std::string& reason) {
  if (headers.compression == kCompressionBitFields) return CheckBitFields(file, headers, reason);
  if (headers.compression != kCompressionNone)
    return Refuse(reason, "compressed BMP (compression " + Number(headers.compression) + ") is not supported");
  return true;
}

// Where the palette starts: after the header, and after the masks that
// follow a plain BITMAPINFOHEADER when bit fields are used.
std::uint64_t PaletteOffset(const BmpHeaders& headers) {
  const bool masksFollow = headers.compression == kCompressionBitFields && headers.headerSize < kHeaderWithMasksSize;
  // A 40-byte header gives 54 without bit fields and 14 + 40 + 12 = 66 with them. With no palette
  // stored, this is also the earliest place the pixels may start.
  return kFileHeaderSize + headers.headerSize + (masksFollow ? kMasksSize : 0);
}

std::uint64_t StoredPaletteEntries(const BmpHeaders& headers) {
  // A direct-colour file may still state a colour count; it is ignored here, and any such table is
  // then just a gap before the pixels.
  if (!IsIndexedDepth(headers.bitsPerPixel)) return 0;
  // A count of zero stands for the full palette of the depth.
  return headers.coloursUsed != 0 ? headers.coloursUsed : PaletteEntries(headers.bitsPerPixel);
}

std::uint64_t PixelBytes(const BmpHeaders& headers) {
  return BufferSize(headers.width, static_cast<std::int64_t>(AbsoluteHeight(headers)), headers.bitsPerPixel);
}

bool CheckExtents(const ByteVector& file, const BmpHeaders& headers, std::string& reason) {
  const std::uint64_t entries = StoredPaletteEntries(headers);
  // Must come before the palette is read: ReadPalette's buffer has room for the depth's full
  // palette only, and the stated count drives its loop.
  if (entries > PaletteEntries(headers.bitsPerPixel))
    return Refuse(reason, "BMP states " + Number(entries) + " palette entries, more than " +
                              Number(headers.bitsPerPixel) + " bits can index");
  // Each stored entry is a quad of four bytes. With a 40-byte header and 16 entries the palette
  // ends at 54 + 64 = 118, so a pixel offset of 117 is refused, while 118 or more may pass.
  const std::uint64_t paletteEnd = PaletteOffset(headers) + 4 * entries;
  if (paletteEnd > file.size()) return Refuse(reason, "truncated BMP: the palette does not fit in the file");
  if (headers.pixelOffset < paletteEnd)
    return Refuse(reason, "BMP pixel offset " + Number(headers.pixelOffset) + " lies inside its headers");
  // The offset is compared first so that the unsigned subtraction cannot wrap: offset 120 in a
  // 100-byte file would otherwise leave a huge remainder. Bytes left over after the pixels are
  // accepted.
  if (headers.pixelOffset > file.size() || PixelBytes(headers) > file.size() - headers.pixelOffset)
    return Refuse(reason, "truncated BMP: " + Number(PixelBytes(headers)) + " bytes of pixels at offset " +
                              Number(headers.pixelOffset) + " do not fit in " + Number(file.size()) + " bytes");
  return true;
}

ByteVector ReadPalette(const ByteVector& file, const BmpHeaders& headers) {
  // Sized for the full depth and zeroed, so entries that the file leaves out come out black and
  // pixels that index them still find a colour.
  ByteVector palette(PaletteSize(headers.bitsPerPixel), 0);
  const std::uint64_t start = PaletteOffset(headers);
  for (std::uint64_t i = 0; i < StoredPaletteEntries(headers); ++i) {
    const auto quad = static_cast<std::size_t>(start + 4 * i);
    const auto entry = static_cast<std::size_t>(3 * i);
    // The quad holds blue, green, red and an unused byte, so the first and third bytes change
    // places and the fourth is dropped.
    palette[entry] = file[quad + 2];
    palette[entry + 1] = file[quad + 1];
    palette[entry + 2] = file[quad];
  }
  return palette;
}

// The rows as the host stores them: bottom line first.
ByteVector ReadRows(const ByteVector& file, const BmpHeaders& headers) {
  const auto stride =
      static_cast<std::size_t>(rowStride(static_cast<std::uint32_t>(headers.width), headers.bitsPerPixel));
  const auto height = static_cast<std::size_t>(AbsoluteHeight(headers));
  const auto first = file.begin() + static_cast<std::ptrdiff_t>(headers.pixelOffset);
  ByteVector rows(first, first + static_cast<std::ptrdiff_t>(stride * height));
  // A positive height means the file already has the host's row order, and the copy is returned as
  // it is.
  if (headers.height > 0) return rows;
  ByteVector bottomUp(rows.size());
  for (std::size_t row = 0; row < height; ++row)
    std::memcpy(
        bottomUp.data() + row * stride,
        rows.data() + RowOffsetForLine(stride, static_cast<std::int64_t>(height), static_cast<std::int64_t>(row)),
        stride);
  return bottomUp;
}

bool CheckImage(const BmpImage& image, std::string& reason) {
  if (!IsHostDepth(image.bitsPerPixel))
    return Refuse(reason, "cannot write " + std::to_string(image.bitsPerPixel) + " bits per pixel as BMP");
  if (image.width <= 0 || image.height <= 0 || !ImageSizeFitsRecords(image.width, image.height, image.bitsPerPixel))
    return Refuse(reason, "cannot write an image of " + std::to_string(image.width) + " x " +
                              std::to_string(image.height) + " pixels as BMP");
  const std::uint64_t pixelBytes = BufferSize(image.width, image.height, image.bitsPerPixel);
  if (image.pixels.size() != pixelBytes)
    return Refuse(reason, "pixel buffer holds " + Number(image.pixels.size()) + " bytes, not " + Number(pixelBytes));
  const std::uint64_t paletteBytes = PaletteSize(image.bitsPerPixel);
  if (image.palette.size() != paletteBytes)
    return Refuse(reason, "palette holds " + Number(image.palette.size()) + " bytes, not " + Number(paletteBytes));
  // Triples become quads here: 256 entries take 768 bytes in the image and 1024 in the file. The
  // sum is made in 64 bits, and its limit is what lets WriteBmp narrow its sizes and offsets to 32
  // bits without loss.
  if (kFileHeaderSize + kInfoHeaderSize + paletteBytes / 3 * 4 + pixelBytes > kLargestBmpFile)
    return Refuse(reason, "image too large for a BMP file");
  return true;
}

std::uint32_t PaletteColour(const BmpImage& image, std::uint32_t index) {
  // The index is not checked. It stays in range when the palette is full for the depth, since the
  // callers mask or load no more than the pixel's own bits.
  const std::uint8_t* entry = image.palette.data() + 3 * index;
  return (std::uint32_t{entry[0]} << 16) | (std::uint32_t{entry[1]} << 8) | entry[2];
}

}  // namespace

bool ReadBmp(const ByteVector& file, BmpImage& image, std::string& reason) {
  BmpHeaders headers;
  // The order matters: each step relies on what the earlier ones have settled, and CheckExtents
  // needs the compression to place the palette. `image` is first touched after the last check,
  // which is how a refusal leaves it unchanged.
  if (!ReadHeaders(file, headers, reason) || !CheckImageSize(headers, reason) ||
      !CheckCompression(file, headers, reason) || !CheckExtents(file, headers, reason))
    return false;
  image.width = static_cast<std::int32_t>(headers.width);
  image.height = static_cast<std::int32_t>(AbsoluteHeight(headers));
  image.bitsPerPixel = static_cast<std::int32_t>(headers.bitsPerPixel);
  image.pixels = ReadRows(file, headers);
  image.palette = ReadPalette(file, headers);
  return true;
}

bool WriteBmp(const BmpImage& image, ByteVector& file, std::string& reason) {
  if (!CheckImage(image, reason)) return false;
  const auto paletteBytes = static_cast<std::uint32_t>(image.palette.size() / 3 * 4);
  const auto pixelOffset = static_cast<std::uint32_t>(kFileHeaderSize + kInfoHeaderSize) + paletteBytes;
  const auto pixelBytes = static_cast<std::uint32_t>(image.pixels.size());
  // Cleared only after the check, so a refused image leaves the caller's bytes in place.
  file.clear();
  file.reserve(std::size_t{pixelOffset} + pixelBytes);
  file.push_back('B');
  file.push_back('M');
  StoreU32(file, pixelOffset + pixelBytes);
  StoreU32(file, 0);  // two reserved words
  StoreU32(file, pixelOffset);
  StoreU32(file, static_cast<std::uint32_t>(kInfoHeaderSize));
  StoreI32(file, image.width);
  StoreI32(file, image.height);  // positive: bottom line first, as the host stores it
  StoreU16(file, 1);
  StoreU16(file, static_cast<std::uint32_t>(image.bitsPerPixel));
  StoreU32(file, kCompressionNone);
  StoreU32(file, pixelBytes);
  StoreI32(file, kPixelsPerMetre);
  StoreI32(file, kPixelsPerMetre);
  StoreU32(file, 0);  // colours used: the full palette
  StoreU32(file, 0);  // important colours: all
  for (std::size_t entry = 0; entry < image.palette.size(); entry += 3) {
    file.push_back(image.palette[entry + 2]);
    file.push_back(image.palette[entry + 1]);
    file.push_back(image.palette[entry]);
    file.push_back(0);
  }
  // The rows need no conversion: they already have BMP's order, stride and pixel encoding.
  file.insert(file.end(), image.pixels.begin(), image.pixels.end());
  return true;
}

std::uint32_t BmpPixelColour(const BmpImage& image, std::int32_t x, std::int32_t y) {
  const auto column = static_cast<std::uint32_t>(x);
  const auto bits = static_cast<std::uint32_t>(image.bitsPerPixel);
  const std::size_t stride = rowStride(static_cast<std::uint32_t>(image.width), bits);
  const std::uint8_t* row = image.pixels.data() + RowOffsetForLine(stride, image.height, y);
  switch (image.bitsPerPixel) {
    // The leftmost pixel is the highest bit: x = 10 reads byte 1 and shifts by 7 - 2 = 5.
    case 1: return PaletteColour(image, (row[column / 8] >> (7 - column % 8)) & 1u);
    // The left pixel of each pair is in the high four bits: x = 3 reads the low half of byte 1.
    case 4: return PaletteColour(image, (row[column / 2] >> (column % 2 == 0 ? 4 : 0)) & 0xFu);
    case 8: return PaletteColour(image, row[column]);
    case 16: {
      const std::uint32_t value = row[2 * column] | (std::uint32_t{row[2 * column + 1]} << 8);
      const std::uint32_t red = Expand5To8((value >> 10) & 31), green = Expand5To8((value >> 5) & 31);
      return (red << 16) | (green << 8) | Expand5To8(value & 31);
    }
    default: {
      // The product is formed before the division: at 24 bits, x = 5 gives 120 / 8 = byte 15. At
      // 32 bits the fourth byte of the pixel is left out of the colour.
      const std::uint8_t* pixel = row + column * bits / 8;
      return (std::uint32_t{pixel[2]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[0];
    }
  }
}
