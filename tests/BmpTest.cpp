// The host's BMP reader and writer: every depth and row order it reads, the
// files it refuses, and that what it writes reads back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Bmp.h"
#include "PlugInInterface.h"

namespace {

// What a test BMP states; BuildBmp lays it out with a correct pixel offset.
struct BmpLayout {
  // Counts from its own four size bytes on, without the 14 bytes of file header before it, so 40
  // puts whatever follows the headers at offset 54.
  std::uint32_t headerSize = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;  // negative: top line first
  std::uint16_t bitsPerPixel = 24;
  // In the cases below, 0 stands for plain rows and 3 for bit fields, whose masks must then be
  // given.
  std::uint32_t compression = 0;
  // 0 means the full count for the depth: the 1-bit cases leave it 0 and still store two entries.
  std::uint32_t coloursUsed = 0;
  ByteVector masks;    // red, green, blue: inside a header of 52 bytes or more, else after it
  ByteVector palette;  // blue, green, red, 0 quads
  ByteVector rows;     // in file order
};

// Writes the low `width` bytes of the value, lowest byte first: 1102 over 4 bytes becomes 4E 04 00
// 00. It overwrites and never grows the vector, so at + width must not exceed its size.
void Put(ByteVector& bytes, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Appends masks, palette and rows in file order and fills in the header fields last, when the file
// size and the pixel offset are known. Nothing is checked, so a layout can state what its bytes do
// not bear out. The header must have at least 36 bytes, as the last field written ends at offset
// 50.
ByteVector BuildBmp(const BmpLayout& layout) {
  const bool masksInHeader = layout.headerSize >= 52;
  ByteVector file(14 + layout.headerSize, 0);
  // Offset 54 is the 14 bytes of file header plus the first 40 of the info header. Twelve bytes of
  // masks end at 66, which is why a header needs 52 bytes to hold them.
  if (!layout.masks.empty() && masksInHeader) std::copy(layout.masks.begin(), layout.masks.end(), file.begin() + 54);
  if (!masksInHeader) file.insert(file.end(), layout.masks.begin(), layout.masks.end());
  file.insert(file.end(), layout.palette.begin(), layout.palette.end());
  // Taken before the rows are appended: with a 40-byte header and two palette entries it is 54 + 8
  // = 62.
  const std::size_t pixelOffset = file.size();
  file.insert(file.end(), layout.rows.begin(), layout.rows.end());
  file[0] = 'B';
  file[1] = 'M';
  Put(file, 2, static_cast<std::uint32_t>(file.size()), 4);
  Put(file, 10, static_cast<std::uint32_t>(pixelOffset), 4);
  Put(file, 14, layout.headerSize, 4);
  Put(file, 18, static_cast<std::uint32_t>(layout.width), 4);
  Put(file, 22, static_cast<std::uint32_t>(layout.height), 4);
  Put(file, 26, 1, 2);
  Put(file, 28, layout.bitsPerPixel, 2);
  Put(file, 30, layout.compression, 4);
  Put(file, 46, layout.coloursUsed, 4);
  return file;
}

ByteVector Concat(const std::vector<ByteVector>& parts) {
  ByteVector all;
  for (const ByteVector& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Three 32-bit masks, lowest byte first, in the order red, green, blue: 0x7C00, 0x03E0 and 0x001F
// here, 0xFF0000, 0x00FF00 and 0x0000FF below.
const ByteVector kMasks555 = {0x00, 0x7C, 0, 0, 0xE0, 0x03, 0, 0, 0x1F, 0, 0, 0};
const ByteVector kMasks888 = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};

// A layout and what ReadBmp must make of it. The layout is initialised by position, so a change to
// the order of BmpLayout's fields shifts the values in each row of the table.
struct GoodCase {
  const char* name;
  BmpLayout layout;
  ByteVector pixels;        // the host's rows, bottom line first
  ByteVector paletteStart;  // the first entries, red-green-blue; the rest must be zero
};

TEST(ReadBmp, ReadsEveryDepthAndRowOrderIntoTheHostLayout) {
  // Three 1-bit pixels in the top bits of a row filled up to 4 bytes: 0x40 is 0 1 0 and 0xA0 is 1
  // 0 1. The two differ, so a row order mixed up by the reader shows.
  const ByteVector top = {0x40, 0, 0, 0}, bottom = {0xA0, 0, 0, 0};
  const ByteVector blackWhite = {0, 0, 0, 0, 255, 255, 255, 0};
  const GoodCase cases[] = {
      {"1 bit, bottom-up",
       {40, 3, 2, 1, 0, 0, {}, blackWhite, Concat({bottom, top})},
       Concat({bottom, top}),
       {0, 0, 0, 255, 255, 255}},
      {"1 bit, top-down",
       {40, 3, -2, 1, 0, 0, {}, blackWhite, Concat({top, bottom})},
       Concat({bottom, top}),
       {0, 0, 0, 255, 255, 255}},
      {"4 bits, 3 of 16 colours stored",
       {40, 3, 1, 4, 0, 3, {}, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {0x01, 0x20, 0, 0}},
       {0x01, 0x20, 0, 0},
       {3, 2, 1, 6, 5, 4, 9, 8, 7}},
      {"8 bits, top-down",
       {40, 2, -2, 8, 0, 2, {}, {10, 20, 30, 0, 40, 50, 60, 0}, {0, 1, 0, 0, 1, 0, 0, 0}},
       {1, 0, 0, 0, 0, 1, 0, 0},
       {30, 20, 10, 60, 50, 40}},
      {"16 bits, 5-5-5 uncompressed",
       {40, 2, 1, 16, 0, 0, {}, {}, {0x1F, 0x00, 0x00, 0x7C}},
       {0x1F, 0x00, 0x00, 0x7C},
       {}},
      {"16 bits, 5-5-5 bit fields after the header",
       {40, 2, 1, 16, 3, 0, kMasks555, {}, {0xE0, 0x03, 0xFF, 0xFF}},
       {0xE0, 0x03, 0xFF, 0xFF},
       {}},
      {"24 bits, V4 header", {108, 1, 2, 24, 0, 0, {}, {}, {1, 2, 3, 0, 4, 5, 6, 0}}, {1, 2, 3, 0, 4, 5, 6, 0}, {}},
      {"24 bits, top-down, fill bytes kept",
       {40, 1, -2, 24, 0, 0, {}, {}, {1, 2, 3, 9, 4, 5, 6, 8}},
       {4, 5, 6, 8, 1, 2, 3, 9},
       {}},
      {"32 bits, uncompressed", {40, 1, 1, 32, 0, 0, {}, {}, {1, 2, 3, 4}}, {1, 2, 3, 4}, {}},
      {"32 bits, 8-8-8 bit fields in a V5 header",
       {124, 2, 1, 32, 3, 0, kMasks888, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
       {1, 2, 3, 4, 5, 6, 7, 8},
       {}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    BmpImage image;
    std::string reason;
    EXPECT_TRUE(ReadBmp(BuildBmp(c.layout), image, reason)) << reason;
    EXPECT_EQ(image.width, c.layout.width);
    // The sign of the height only tells the row order: -2 in the file is an image of 2 lines,
    // already turned bottom line first.
    EXPECT_EQ(image.height, c.layout.height < 0 ? -c.layout.height : c.layout.height);
    EXPECT_EQ(image.bitsPerPixel, c.layout.bitsPerPixel);
    EXPECT_EQ(image.pixels, c.pixels);
    ByteVector palette = c.paletteStart;
    // A file may store fewer entries than its depth allows. With 3 colours at 4 bits, the 9 bytes
    // given are followed by zeros up to the full palette.
    palette.resize(PaletteSize(c.layout.bitsPerPixel), 0);
    EXPECT_EQ(image.palette, palette);
  }
}

// A change to a good file: `width` bytes of `value` at `offset`.
struct Patch {
  std::size_t offset;
  std::size_t width;
  std::uint32_t value;
};

// The patches are made to one good file, so that a row shows only what is wrong with it.
// reasonPart need only occur somewhere in the reason.
struct RefusalCase {
  const char* name;
  std::vector<Patch> patches;
  std::size_t keptBytes;  // the file is cut to this length; 0 keeps it whole
  const char* reasonPart;
};

TEST(ReadBmp, RefusesWhatItCannotReadWithoutReadingPastTheFile) {
  // 2 x 2 pixels at 24 bits: 54 bytes of headers and 16 of rows.
  const ByteVector good = BuildBmp({40, 2, 2, 24, 0, 0, {}, {}, ByteVector(16, 0x55)});
  // Several rows sit on a limit. 69 bytes is one short of the 70 needed; 100000 x 10000 pixels
  // take 3,000,000,000 bytes, beyond a signed 32-bit count; the height 0x80000000 has no positive
  // counterpart in 32 bits; and the offset 0xFFFFFFFF plus 16 bytes of rows would wrap to 15. At 8
  // bits with no colour count, 256 entries would need 1024 bytes where 16 follow the headers.
  const RefusalCase cases[] = {
      {"no signature", {{0, 2, 0x4D42 ^ 0x0101}}, 0, "not a BMP"},
      {"shorter than any header", {}, 10, "not a BMP"},
      {"core header", {{14, 4, 12}}, 0, "header of 12 bytes"},
      {"truncated header", {}, 40, "truncated BMP"},
      {"header larger than the file", {{14, 4, 0xFFFFFFF0}}, 0, "truncated BMP"},
      {"run-length compressed", {{30, 4, 1}}, 0, "compressed BMP"},
      {"JPEG inside", {{30, 4, 4}}, 0, "compressed BMP"},
      {"5-6-5 bit fields",
       {{28, 2, 16}, {30, 4, 3}, {54, 4, 0xF800}, {58, 4, 0x07E0}, {62, 4, 0x001F}},
       0,
       "bit fields"},
      {"bit fields at 24 bits", {{30, 4, 3}}, 0, "bit fields"},
      {"two planes", {{26, 2, 2}}, 0, "planes"},
      {"2 bits per pixel", {{28, 2, 2}}, 0, "depth"},
      {"zero width", {{18, 4, 0}}, 0, "empty or negative"},
      {"negative width", {{18, 4, 0xFFFFFFFE}}, 0, "empty or negative"},
      {"zero height", {{22, 4, 0}}, 0, "empty or negative"},
      {"most negative height", {{22, 4, 0x80000000}}, 0, "too large"},
      {"absurd size", {{18, 4, 0x7FFFFFFF}, {22, 4, 0x7FFFFFFF}}, 0, "too large"},
      {"large size, few bytes", {{18, 4, 100000}, {22, 4, 10000}}, 0, "truncated BMP"},
      {"truncated pixels", {}, 69, "truncated BMP"},
      {"pixel offset beyond the file", {{10, 4, 1000}}, 0, "truncated BMP"},
      {"pixel offset near 2^32", {{10, 4, 0xFFFFFFFF}}, 0, "truncated BMP"},
      {"pixel offset inside the headers", {{10, 4, 20}}, 0, "inside its headers"},
      {"palette larger than the depth", {{28, 2, 1}, {46, 4, 3}}, 0, "palette entries"},
      {"palette beyond the file", {{28, 2, 8}}, 0, "palette does not fit"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVector file = good;
    // Patched before the cut, while the file still has its full length, because Put does not check
    // its offsets.
    for (const Patch& patch : c.patches) Put(file, patch.offset, patch.value, patch.width);
    if (c.keptBytes != 0) file.resize(c.keptBytes);
    BmpImage image;
    std::string reason;
    EXPECT_FALSE(ReadBmp(file, image, reason));
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos)
        << "have \"" << reason << "\", want \"" << c.reasonPart << "\"";
    // A refusal must leave the caller's image as it was, here freshly constructed.
    EXPECT_EQ(image.width, 0) << "the image was touched";
    EXPECT_TRUE(image.pixels.empty()) << "the image was touched";
  }
}

// The odd width makes rows need fill bytes, and the pattern runs through these too, so a round
// trip must keep them. As 37 is odd, no pixel byte repeats within 256 bytes.
BmpImage PatternImage(std::int32_t bitsPerPixel) {
  BmpImage image;
  image.width = 5;
  image.height = 3;
  image.bitsPerPixel = bitsPerPixel;
  image.pixels.resize(BufferSize(image.width, image.height, bitsPerPixel));
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
  image.palette.resize(PaletteSize(bitsPerPixel));
  for (std::size_t i = 0; i < image.palette.size(); ++i) image.palette[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return image;
}

TEST(WriteBmp, WritesWhatReadsBackUnchangedAtEveryDepth) {
  for (std::int32_t bits : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const BmpImage written = PatternImage(bits);
    ByteVector file;
    std::string reason;
    EXPECT_TRUE(WriteBmp(written, file, reason)) << reason;
    // The expectation above does not end the test, so a failed write gets here, and the field
    // checks below would index past a short file.
    if (file.size() < 54) continue;  // no headers to look into
    // An entry takes 3 bytes in the image and 4 in the file: 256 entries are 768 bytes here and
    // 1024 there, which puts the rows at 1078.
    const std::size_t headers = 54 + written.palette.size() / 3 * 4;
    EXPECT_EQ(file.size(), headers + written.pixels.size());
    // The two low bytes are enough, as the largest file here, at 8 bits, has 1078 + 24 = 1102
    // bytes.
    EXPECT_EQ(file[2] | file[3] << 8, static_cast<int>(file.size())) << "file size field";
    EXPECT_EQ(file[10] | file[11] << 8, static_cast<int>(headers)) << "pixel offset field";
    BmpImage read;
    EXPECT_TRUE(ReadBmp(file, read, reason)) << reason;
    EXPECT_EQ(read.width, written.width);
    EXPECT_EQ(read.height, written.height);
    EXPECT_EQ(read.bitsPerPixel, written.bitsPerPixel);
    EXPECT_EQ(read.pixels, written.pixels);
    EXPECT_EQ(read.palette, written.palette);
  }
}

TEST(WriteBmp, RefusesInconsistentImages) {
  struct Case {
    const char* name;
    BmpImage image;
  };
  // Each image starts out consistent and gets a single change; here the rows end one byte early.
  BmpImage shortRows = PatternImage(24);
  shortRows.pixels.pop_back();
  BmpImage noPalette = PatternImage(8);
  noPalette.palette.clear();
  BmpImage twoBits = PatternImage(8);
  twoBits.bitsPerPixel = 2;
  BmpImage noWidth = PatternImage(24);
  noWidth.width = 0;
  const Case cases[] = {
      {"short rows", shortRows}, {"no palette", noPalette}, {"2 bits", twoBits}, {"no width", noWidth}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVector file;
    std::string reason;
    EXPECT_FALSE(WriteBmp(c.image, file, reason));
    EXPECT_FALSE(reason.empty()) << "no reason given";
  }
}

// Lines count from the top while the rows are stored bottom line first, so y = 1 is the bottom row
// of these 2 x 2 images. The colour comes back as 0xRRGGBB.
TEST(BmpPixelColour, ResolvesPalettesAndWidensFiveBitChannels) {
  // Palette entry k of PatternImage is 21k + 1, 21k + 8, 21k + 15.
  struct Case {
    const char* name;
    std::int32_t bitsPerPixel;
    ByteVector bottomRow;  // the image is 2 x 2; the top row is zero
    std::int32_t x, y;
    std::uint32_t colour;
  };
  // In the low nibble case x = 1 picks index 15, whose entry starts at 21 * 15 + 1 = 316, kept as
  // 60 or 0x3C in a byte. For 1-1-1, the value 0x0421 has 1 in each channel, and 255 / 31 rounds
  // to 8.
  const Case cases[] = {
      {"1 bit, second pixel", 1, {0x40, 0, 0, 0}, 1, 1, 0x161D24},
      {"4 bits, low nibble", 4, {0x1F, 0, 0, 0}, 1, 1, 0x3C434A},
      {"8 bits, top row", 8, {3, 3, 0, 0}, 0, 0, 0x01080F},
      {"16 bits, 1-1-1", 16, {0x21, 0x04, 0, 0}, 0, 1, 0x080808},
      {"16 bits, bit 15 only", 16, {0, 0, 0, 0x80}, 1, 1, 0x000000},
      {"24 bits", 24, {1, 2, 3, 4, 5, 6, 0, 0}, 1, 1, 0x060504},
      {"32 bits, fourth byte ignored", 32, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 1, 0x070605},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the depth and the palette of the pattern are kept; size and pixels are replaced below.
    BmpImage image = PatternImage(c.bitsPerPixel);
    image.width = 2;
    image.height = 2;
    image.pixels = c.bottomRow;
    // The zeros go after the bottom row and so form the top one.
    image.pixels.resize(2 * c.bottomRow.size(), 0);
    const std::uint32_t have = BmpPixelColour(image, c.x, c.y);
    EXPECT_EQ(have, c.colour) << "have " << std::hex << have << ", want " << c.colour;
  }
}

}  // namespace
