// Saving through the loaded module: the files written, the saves refused
// before anything is touched, and the failures that are reported.
#include <gtest/gtest.h>

#include <string>

#include "HostSequence.h"
#include "PnmVersion.h"
#include "ModuleUnderTest.h"
#include "Platform.h"
#include "TestFiles.h"

namespace {

// Printable bytes as they are, the rest as \xNN, so headers stay readable.
std::string Shown(const Bytes& bytes) {
  std::string text;
  const char digits[] = "0123456789ABCDEF";
  for (std::uint8_t b : bytes) {
    // The backslash itself is escaped too, so a backslash in the shown text can only be the start
    // of an escape. A line feed comes out as \x0A.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += static_cast<char>(b);
    } else {
      text += "\\x";
      text += digits[b >> 4];
      text += digits[b & 15];
    }
  }
  return text;
}

// Copies the bytes by range, so zeros in the raster survive; nothing is added between the header
// and the raster.
Bytes FileOf(const std::string& header, const Bytes& raster) {
  Bytes file(header.begin(), header.end());
  file.insert(file.end(), raster.begin(), raster.end());
  return file;
}

// The header lines as they must be, then the raster.
Bytes P6(const char* size, const Bytes& raster) {
  // `size` is the text "width height", such as "2 1". PNM_WEB_ADDRESS has to expand to a string
  // literal, since it is joined to its neighbours at compile time.
  return FileOf(std::string("P6\n# https://" PNM_WEB_ADDRESS "\n") + size + "\n255\n", raster);
}

// Unlike P6 there is no "255" line: a P4 header ends with the size, and the packed bits follow at
// once.
Bytes P4(const char* size, const Bytes& raster) {
  return FileOf(std::string("P4\n# https://" PNM_WEB_ADDRESS "\n") + size + "\n", raster);
}

// The encode export does not examine `size`; the records given to it carry
// 0 there on purpose.
constexpr std::uint32_t kSizeNotExamined = 0;

// data() of an empty vector need not be null, so the null that stands for "no palette" is passed
// explicitly.
const Palette* PaletteOrNull(const Bytes& palette) { return palette.empty() ? nullptr : palette.data(); }

Bytes GreyRamp() {
  Bytes palette;
  // The counter is wider than a byte so that the loop can reach 256 and stop. The result is 768
  // bytes, entry i being i, i, i.
  for (unsigned i = 0; i < 256; ++i) palette.insert(palette.end(), 3, static_cast<std::uint8_t>(i));
  return palette;
}

// Entry i is red i, green 0x10 + i, blue 0x20 + i.
Bytes Palette16() {
  Bytes palette;
  for (std::uint8_t i = 0; i < 16; ++i)
    palette.insert(palette.end(), {i, static_cast<std::uint8_t>(0x10 + i), static_cast<std::uint8_t>(0x20 + i)});
  return palette;
}

// Entry 0 is black and entry 1 white. P4 uses 1 for black, so bits saved with this palette have to
// be inverted. Keep both palettes above kEncodeCases, which copies them while the file's globals
// are initialized in order.
const Bytes kBlackWhite = BytesOf("\x00\x00\x00\xFF\xFF\xFF");
// Entry 1 is black, which agrees with P4, so the bits go out unchanged.
const Bytes kWhiteBlack = BytesOf("\xFF\xFF\xFF\x00\x00\x00");

// One image and the exact file it must produce. Rows are padded to a multiple of four bytes: two
// 24-bit pixels take 6 bytes and 2 of padding. The padding holds marker values such as 0xEE, so a
// converter that copies it shows up in `want`.
struct EncodeCase {
  const char* name;
  std::int32_t width, height, bpp;
  Bytes pixels;   // bottom row first, rows of rowStride bytes
  Bytes palette;  // empty: no palette is passed
  Bytes want;     // the whole file
};

// Every file of this table also decodes through the module's own decoder
// into the colours it was written from (EncodeFormat.ReadsBackAsTheSameColours).
// clang-format off
const EncodeCase kEncodeCases[] = {
    {"24-bit pixels become red-green-blue", 2, 1, 24, BytesOf("\x01\x02\x03\x04\x05\x06\xEE\xEE"), {},
     P6("2 1", BytesOf("\x03\x02\x01\x06\x05\x04"))},
    {"top line first", 1, 2, 24, BytesOf("\x01\x02\x03\xEE\x04\x05\x06\xEE"), {},
     P6("1 2", BytesOf("\x06\x05\x04\x03\x02\x01"))},
    {"8-bit grey as three equal bytes", 3, 1, 8, BytesOf("\x00\x80\xFF\xEE"), GreyRamp(),
     P6("3 1", BytesOf("\x00\x00\x00\x80\x80\x80\xFF\xFF\xFF"))},
    {"4-bit through the palette", 3, 1, 4, BytesOf("\x1F\x20\xEE\xEE"), Palette16(),
     P6("3 1", BytesOf("\x01\x11\x21" "\x0F\x1F\x2F" "\x02\x12\x22"))},
    {"16-bit as maxval 255", 2, 1, 16, BytesOf("\xFF\x7F\x1F\x00"), {},
     P6("2 1", BytesOf("\xFF\xFF\xFF\x00\x00\xFF"))},
    {"32-bit as maxval 255", 2, 1, 32, BytesOf("\x01\x02\x03\xAA\x04\x05\x06\xBB"), {},
     P6("2 1", BytesOf("\x03\x02\x01\x06\x05\x04"))},
    {"1-bit white index 1 is inverted", 8, 1, 1, BytesOf("\xF0\xEE\xEE\xEE"), kBlackWhite,
     P4("8 1", BytesOf("\x0F"))},
    {"1-bit black index 1 is written as it is", 8, 1, 1, BytesOf("\xF0\xEE\xEE\xEE"), kWhiteBlack,
     P4("8 1", BytesOf("\xF0"))},
    {"1-bit entry 0 is never consulted", 8, 1, 1, BytesOf("\xF0\xEE\xEE\xEE"), BytesOf("\xFF\xFF\xFF\xFF\xFF\xFF"),
     P4("8 1", BytesOf("\x0F"))},
    {"1-bit entry 1 nearly white is not inverted", 8, 1, 1, BytesOf("\xF0\xEE\xEE\xEE"),
     BytesOf("\x00\x00\x00\xFF\xFF\xFE"), P4("8 1", BytesOf("\xF0"))},
    {"1-bit 10 wide: 2 bytes a line from 4-byte rows", 10, 2, 1, BytesOf("\xC0\x40\xEE\xEE\x12\x80\xDD\xDD"),
     kWhiteBlack, P4("10 2", BytesOf("\x12\x80\xC0\x40"))},
    {"1-bit 10 wide inverted, top line first", 10, 2, 1, BytesOf("\xC0\x40\xEE\xEE\x12\x80\xDD\xDD"), kBlackWhite,
     P4("10 2", BytesOf("\xED\x7F\x3F\xBF"))},
    {"height 0: the header lines only", 2, 0, 24, BytesOf("\xEE"), {}, P6("2 0", {})},
    {"width 0: the header lines only", 0, 3, 8, BytesOf("\xEE"), GreyRamp(), P6("0 3", {})},
    {"1-bit width 0: the header lines only", 0, 2, 1, BytesOf("\xEE"), kBlackWhite, P4("0 2", {})},
    {"1-bit width 0, the tallest height: the header lines only, at once", 0, 2147483647, 1, BytesOf("\xEE"),
     kBlackWhite, P4("0 2147483647", {})},
};
// clang-format on

using EncodeFormat = ModuleTest;

// The cases share one path, so a save must also replace the file of the case before it without
// leaving any of its tail. EXPECT rather than ASSERT lets the rest of the table run after a
// mismatch.
TEST_F(EncodeFormat, WritesEachImageExactly) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    const HostPath path = TestPath(u"image.pnm");
    const FormatInfo info = HostRecord(c.width, c.height, c.bpp, kSizeNotExamined);
    EXPECT_EQ(module.encodeFormat(path.c_str(), &info, c.pixels.data(), PaletteOrNull(c.palette)), ResultOk);
    const Bytes have = ReadFileBytes(path);
    EXPECT_EQ(have, c.want) << "\n have " << Shown(have) << "\n want " << Shown(c.want);
  }
}

// The members are int so that a failure prints numbers; std::uint8_t would be streamed as
// characters.
struct Colour {
  int red, green, blue;
  bool operator==(const Colour&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Colour& c) {
  return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// The colour pixel (x, line) must have after the round trip, `line` 0 being
// the top. A bitmap keeps only black and white: index 1 is white when its
// palette entry is white, else black, and index 0 is then the other.
Colour ExpectedColour(const EncodeCase& c, std::uint32_t x, std::uint32_t line) {
  const std::uint32_t stride = rowStride(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.bpp));
  const std::uint8_t* row = c.pixels.data() + RowOffsetForLine(stride, c.height, line);
  const auto entry = [&](unsigned index) {
    return Colour{c.palette[3 * index], c.palette[3 * index + 1], c.palette[3 * index + 2]};
  };
  switch (c.bpp) {
    case 1: {
      // The leftmost pixel is the top bit of its byte. For x = 9 this reads byte 1 and shifts by
      // 6, so 0x40 there gives index 1.
      const unsigned index = (unsigned{row[x / 8]} >> (7 - x % 8)) & 1u;
      // Only an exact 255, 255, 255 counts as white; FF FF FE makes index 1 black and index 0
      // white. Entry 0 is not read.
      const bool indexOneWhite = entry(1) == Colour{255, 255, 255};
      // White when both sides agree: index 1 with a white entry 1, or index 0 with an entry 1 that
      // is not white.
      return (index == 1) == indexOneWhite ? Colour{255, 255, 255} : Colour{0, 0, 0};
    }
    // The left pixel of a pair is in the high four bits: byte 0x1F gives entry 1, then entry 15.
    case 4: return entry(x % 2 == 0 ? unsigned{row[x / 2]} >> 4 : row[x / 2] & 15u);
    case 8: return entry(row[x]);
    case 16: {
      // Low byte first, then five bits each for red, green and blue, with the top bit ignored. FF
      // 7F is 0x7FFF, white; 1F 00 is 0x001F, pure blue.
      const unsigned v = row[2 * x] + 256u * row[2 * x + 1];
      return Colour{Expand5To8((v >> 10) & 31), Expand5To8((v >> 5) & 31), Expand5To8(v & 31)};
    }
    default: {
      // Steps 3 bytes for 24-bit and 4 for 32-bit. Colours are stored blue, green, red, and the
      // fourth byte of a 32-bit pixel is not looked at.
      const std::uint8_t* pixel = row + x * static_cast<std::uint32_t>(c.bpp / 8);
      return Colour{pixel[2], pixel[1], pixel[0]};
    }
  }
}

TEST_F(EncodeFormat, ReadsBackAsTheSameColours) {
  for (const EncodeCase& c : kEncodeCases) {
    // An image without pixels has no colours to compare; WritesEachImageExactly covers its header.
    if (c.width == 0 || c.height == 0) continue;
    SCOPED_TRACE(c.name);
    const HostPath path = TestPath(u"image.pnm");
    const FormatInfo source = HostRecord(c.width, c.height, c.bpp, kSizeNotExamined);
    FormatInfo info = HostRecord();
    // The query runs only if the save succeeded, and it fills `info`, from which the decode
    // buffers are sized. Hence the order save, query, allocate, decode.
    const bool written =
        module.encodeFormat(path.c_str(), &source, c.pixels.data(), PaletteOrNull(c.palette)) == ResultOk &&
        module.getFormatInfo(path.c_str(), &info) == ResultOk;
    EXPECT_TRUE(written) << "the image was not saved, or its file does not query";
    if (!written) continue;
    const auto width = static_cast<std::uint32_t>(info.width);
    // Uses the depth the query reports, not the depth saved from: an 8-bit source is saved as P6
    // and read back here as three bytes a pixel.
    const std::uint32_t stride = rowStride(width, static_cast<std::uint32_t>(info.bitsPerPixel));
    Bytes pixels(BufferSize(info.width, info.height, info.bitsPerPixel));
    Bytes palette(PaletteSize(info.bitsPerPixel));
    EXPECT_EQ(module.decodeFormat(path.c_str(), &info, pixels.data(), palette.data()), ResultOk);
    for (std::uint32_t line = 0; line < static_cast<std::uint32_t>(c.height); ++line)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* row = pixels.data() + RowOffsetForLine(stride, c.height, line);
        Colour decoded{};
        if (info.bitsPerPixel == 1) {
          const unsigned index = (unsigned{row[x / 8]} >> (7 - x % 8)) & 1u;
          decoded = Colour{palette[3 * index], palette[3 * index + 1], palette[3 * index + 2]};
        } else {
          decoded = Colour{row[3 * x + 2], row[3 * x + 1], row[3 * x]};
        }
        // Worked out from the source pixels and palette alone, so it does not depend on what the
        // decoder returned.
        const Colour want = ExpectedColour(c, x, line);
        EXPECT_EQ(decoded, want) << "pixel " << x << " of line " << line;
      }
  }
}

// Every depth at widths around the converters' vector blocks (16, 32 and 64
// pixels; 32, 64, 128 and 256 bitmap bytes) and odd ones, each file byte
// against what the rows and the palette say: the vector paths write the
// bytes the pixel-by-pixel rules give.
TEST_F(EncodeFormat, WritesEveryDepthAtWidthsAroundEveryBlockExactly) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The arithmetic
  // wraps at 32 bits, and the top byte is taken because the low bits of such a generator repeat
  // after short periods.
  std::uint32_t seed = 5;
  const auto random = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  // As bitmaps, 255 and 257 pixels are 32 and 33 bytes a line, 1023 are 128 and 2049 are 257,
  // which puts lines at or just past the block sizes.
  const std::int32_t widths[] = {1, 2, 3, 15, 16, 17, 31, 33, 63, 64, 65, 127, 129, 255, 257, 1023, 2049, 2100};
  for (const std::int32_t bpp : {1, 4, 8, 16, 24, 32})
    for (const std::int32_t width : widths)
      for (const bool indexOneWhite : {false, true}) {
        // The flag matters only to bitmaps, so the other depths run once per width.
        if (bpp != 1 && indexOneWhite) continue;
        // Narrow rows are taken several at a time: heights around those.
        const std::int32_t height = width <= 33 ? 3 + width % 8 * 5 : 3;
        // Filled in below so that ExpectedColour can read it; `want` stays empty, as the expected
        // file is built separately.
        EncodeCase c{"", width, height, bpp, {}, {}, {}};
        c.pixels.resize(BufferSize(width, c.height, bpp));
        // Row padding is random as well, so padding that leaks into the file breaks the
        // comparison.
        for (std::uint8_t& byte : c.pixels) byte = random();
        if (bpp == 1) c.palette = indexOneWhite ? kBlackWhite : kWhiteBlack;
        if (bpp == 4 || bpp == 8) {
          c.palette.resize(PaletteSize(bpp));
          for (std::uint8_t& byte : c.palette) byte = random();
        }
        const std::string size = std::to_string(width) + " " + std::to_string(c.height);
        Bytes raster;
        const auto uwidth = static_cast<std::uint32_t>(width);
        for (std::uint32_t line = 0; line < static_cast<std::uint32_t>(height); ++line) {
          if (bpp == 1) {
            const std::uint8_t* row = c.pixels.data() + RowOffsetForLine(rowStride(uwidth, 1), c.height, line);
            // Compared by whole bytes, because the unused bits at the end of a line count too:
            // they are copied or inverted with the rest. At width 10 a second byte of 0x80 becomes
            // 0x7F when inverted, not 0x40.
            for (std::uint32_t i = 0; i < BitmapLineBytes(uwidth); ++i)
              raster.push_back(indexOneWhite ? static_cast<std::uint8_t>(~row[i]) : row[i]);
            continue;
          }
          for (std::uint32_t x = 0; x < uwidth; ++x) {
            const Colour colour = ExpectedColour(c, x, line);
            raster.insert(raster.end(), {static_cast<std::uint8_t>(colour.red), static_cast<std::uint8_t>(colour.green),
                                         static_cast<std::uint8_t>(colour.blue)});
          }
        }
        const Bytes want = bpp == 1 ? P4(size.c_str(), raster) : P6(size.c_str(), raster);
        SCOPED_TRACE(std::to_string(bpp) + "-bit, " + size + (indexOneWhite ? ", index 1 white" : ""));
        const HostPath path = TestPath(u"image.pnm");
        const FormatInfo info = HostRecord(width, c.height, bpp, kSizeNotExamined);
        // ASSERT ends the test at the first bad image, and the trace names its depth and size.
        // Comparing inside ASSERT_TRUE keeps thousands of raster bytes out of the message.
        ASSERT_EQ(module.encodeFormat(path.c_str(), &info, c.pixels.data(), PaletteOrNull(c.palette)), ResultOk);
        ASSERT_TRUE(ReadFileBytes(path) == want);
      }
}

// Binary mode: no line feed becomes a carriage return and line feed, and the
// name reaches the system as the host gave it.
TEST_F(EncodeFormat, WritesLineFeedsAsTheyAreAtANonAsciiPath) {
  const auto encode = module.encodeFormat;
  // The last character lies outside the basic plane and takes two UTF-16 units, so the name also
  // tests surrogate pairs.
  const HostPath path = TestPath(u"r\u00e9sum\u00e9-\u753b\u50cf-\U0001F600.ppm");
  const FormatInfo info = HostRecord(2, 1, 24, kSizeNotExamined);
  // Reversed to red, green, blue, the pixels put 0D 0A pairs and a 1A in the file, bytes that
  // Windows text mode treats specially.
  const Bytes pixels = BytesOf("\x0A\x0D\x0A\x1A\x0A\x0D\xEE\xEE");
  ASSERT_EQ(encode(path.c_str(), &info, pixels.data(), nullptr), ResultOk);
  const Bytes want = P6("2 1", BytesOf("\x0A\x0D\x0A\x0D\x0A\x1A"));
  const Bytes have = ReadFileBytes(path);
  EXPECT_EQ(have, want) << "have " << Shown(have) << ", want " << Shown(want);
  EXPECT_TRUE(RemoveFile(path.c_str()));
}

// The three flags choose between a real pointer and null for the matching argument.
struct RefusedSave {
  const char* name;
  std::int32_t width, height, bpp;
  bool withInfo, withPixels, withPalette;
};

TEST_F(EncodeFormat, RefusesBeforeTouchingAnExistingFile) {
  const auto encode = module.encodeFormat;
  const Bytes existing = BytesOf("P5\n1 1\n255\n\x7F");
  // Far smaller than some of the sizes claimed below, which is enough only because a refused save
  // must not read the pixels.
  const Bytes pixels(64, 0xEE);
  const Bytes palette = GreyRamp();
  // Each row has one thing wrong. 1024 pixels of 32 bits make 4096 bytes a row, and 1048576 rows
  // make exactly 2^32 bytes, one too many for 32 bits. 200000000 pixels are 800000000 bits at
  // 4-bit but 4800000000 once converted to 24-bit, so only the converted row overflows.
  const RefusedSave cases[] = {
      {"null info", 1, 1, 24, false, true, true},
      {"null pixels", 1, 1, 24, true, false, true},
      {"depth 0", 1, 1, 0, true, true, true},
      {"depth 2", 1, 1, 2, true, true, true},
      {"depth 12", 1, 1, 12, true, true, true},
      {"depth 33", 1, 1, 33, true, true, true},
      {"depth -8", 1, 1, -8, true, true, true},
      {"1-bit without a palette", 1, 1, 1, true, true, false},
      {"4-bit without a palette", 1, 1, 4, true, true, false},
      {"8-bit without a palette", 1, 1, 8, true, true, false},
      {"negative width", -1, 1, 24, true, true, true},
      {"negative height", 1, -1, 24, true, true, true},
      {"row arithmetic beyond 32 bits", 0x7FFFFFFF, 1, 24, true, true, true},
      {"buffer beyond 32 bits", 1024, 1048576, 32, true, true, true},
      {"converted row beyond 32 bits", 200000000, 1, 4, true, true, true},
  };
  for (const RefusedSave& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so damage done by one case cannot show up in the next.
    const HostPath path = WriteTestFile(u"existing.pgm", existing);
    const FormatInfo info = HostRecord(c.width, c.height, c.bpp, kSizeNotExamined);
    const std::int32_t result =
        encode(path.c_str(), c.withInfo ? &info : nullptr, c.withPixels ? pixels.data() : nullptr,
               c.withPalette ? palette.data() : nullptr);
    EXPECT_EQ(result, ResultInvalidArgument);
    // Opening a file for writing usually empties it, so this fails if the arguments are checked
    // only after the open.
    EXPECT_EQ(ReadFileBytes(path), existing) << "the existing file changed";
  }
  // Kept out of the table because without a path there is no file to compare. The other arguments
  // are valid, as 24-bit needs no palette.
  const FormatInfo info = HostRecord(1, 1, 24, kSizeNotExamined);
  EXPECT_EQ(encode(nullptr, &info, pixels.data(), nullptr), ResultInvalidArgument) << "null path";
}

}  // namespace
