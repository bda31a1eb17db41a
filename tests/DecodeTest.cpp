// The format query and decoding, through the loaded module, as the host
// calls them: query, allocate exactly what the query implies, decode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

// Drives the module's query, decode and preview exports with small files written for each test,
// and compares results byte for byte. The decode tests go through QueryAndDecode, whose result
// carries the record, the pixel buffer and the palette; the refusal tests call the exports
// directly with hand-made records. Buffers and palettes are filled with known bytes before a call,
// so a byte the decoder should have left alone shows up as a difference. Expected pixels are in
// buffer order, with the file's first line in the last row.
constexpr std::uint8_t kFill = kHostPixelFill;
constexpr std::uint8_t kPaletteFill = kHostPaletteFill;
constexpr std::size_t kPaletteBytes = kFullPaletteBytes;

// The two-colour palettes are mirror images because the two bitmap kinds store opposite bits. Raw
// P4 bits reach the buffer as they are, 1 meaning black, so entry 0 is white. Plain P1 turns the
// digit 0 into index 1, so entry 1 must be white. Swapping one palette without its bits would
// invert the picture.
enum class PaletteWritten { Untouched, GreyRamp, BlackWhite, WhiteBlack };

// Starts from the host's fill and overwrites only what the decoder should write. A two-colour
// palette therefore still expects fill from byte 6 onwards, and Untouched expects nothing but
// fill.
Bytes ExpectedPalette(PaletteWritten written) {
  Bytes palette(kPaletteBytes, kPaletteFill);
  switch (written) {
    case PaletteWritten::Untouched: break;
    case PaletteWritten::GreyRamp:
      // Three bytes make one entry, so bytes 3, 4 and 5 all become 1: entry n is the grey n, n, n.
      for (std::size_t i = 0; i < kPaletteBytes; ++i) palette[i] = static_cast<std::uint8_t>(i / 3);
      break;
    // The count of 6 is explicit because the literal holds zero bytes, at which a string copy
    // would stop.
    case PaletteWritten::BlackWhite: std::memcpy(palette.data(), "\0\0\0\xff\xff\xff", 6); break;
    case PaletteWritten::WhiteBlack: std::memcpy(palette.data(), "\xff\xff\xff\0\0\0", 6); break;
  }
  return palette;
}

// One row of the decode table. The last two members have defaults, so a row may stop after its
// palette; these members must stay last for that to work.
struct DecodeCase {
  const char* name;
  Bytes file;
  // The query is expected to report these exactly as the header states them. Zero and negative
  // sizes also give ResultOk, for example a width of -3, and then leave no pixels to decode.
  std::int32_t width, height, bitsPerPixel;
  Bytes pixels;  // the whole buffer, bottom row first; 0xEE is an untouched byte
  PaletteWritten palette;
  PalettePassed passed = PalettePassed::Yes;
  std::u16string fileName = u"image.pnm";
};

constexpr std::uint8_t E = kFill;

using Decode = ModuleTest;
using Query = ModuleTest;
using DecodePreview = ModuleTest;

// Samples with a maximum above 255 are shifted down to 8 bits: under 1000, which needs 10 bits,
// 1000, 4 and 300 become 250, 1 and 75. When a sample can't be read, the last good one is
// repeated. In "1 2 3" without a closing separator the 3 counts as unread, so the pixel is red 1,
// green 2, blue 2, stored as 2, 2, 1. Raw 8-bit rasters that end early keep the old bytes instead,
// though the red and blue exchange still moves them.
TEST_F(Decode, EveryPathFillsTheBufferAsTheRulesSay) {
  // clang-format off
  const DecodeCase cases[] = {
      {"P6: bottom-up, blue-green-red, fill bytes kept",
       BytesOf("P6 3 2 255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"), 3, 2, 24,
       {12, 11, 10, 15, 14, 13, 18, 17, 16, E, E, E, 3, 2, 1, 6, 5, 4, 9, 8, 7, E, E, E}, PaletteWritten::Untouched},
      {"P4: 10 pixels wide, 2 bytes into 4-byte rows, white then black", BytesOf("P4 10 2\n\xff\xc0\x81\x40"), 10, 2,
       1, {0x81, 0x40, E, E, 0xFF, 0xC0, E, E}, PaletteWritten::WhiteBlack},
      {"P1: 0 is index 1, other characters skipped, other bits kept", BytesOf("P1 3 2\n010\n1a10"), 3, 2, 1,
       {0x2E, E, E, E, 0xAE, E, E, E}, PaletteWritten::BlackWhite},
      {"P1: the end of the file is white", BytesOf("P1 3 1\n1"), 3, 1, 1, {0x6E, E, E, E}, PaletteWritten::BlackWhite},
      {"P5 65535: the high byte", BytesOf("P5 2 1 65535\n\x12\x34\xab\xcd"), 2, 1, 8, {0x12, 0xAB, E, E},
       PaletteWritten::GreyRamp},
      {"P5 15: raw samples masked", BytesOf("P5 2 1 15\n\xf3\x0a"), 2, 1, 8, {0x03, 0x0A, E, E},
       PaletteWritten::GreyRamp},
      {"P5 255: bytes as they are, CR LF and ^Z included", BytesOf("P5 3 1 255\n\x0d\x0a\x1a"), 3, 1, 8,
       {0x0D, 0x0A, 0x1A, E}, PaletteWritten::GreyRamp},
      {"P5 128: still one block of bytes, unmasked", BytesOf("P5 2 1 128\n\xff\x01"), 2, 1, 8, {0xFF, 0x01, E, E},
       PaletteWritten::GreyRamp},
      {"P5 256: two bytes a sample, shifted right by 1", BytesOf("P5 2 1 256\n\x01\x00\x00\xff"), 2, 1, 8,
       {0x80, 0x7F, E, E}, PaletteWritten::GreyRamp},
      {"P2 1000: shifted right by 2", BytesOf("P2 3 1 1000\n1000 4 300\n"), 3, 1, 8, {250, 1, 75, E},
       PaletteWritten::GreyRamp},
      {"P2: 300 under 255 stores its low byte", BytesOf("P2 1 1 255\n300 "), 1, 1, 8, {44, E, E, E},
       PaletteWritten::GreyRamp},
      {"P2: a negative maximum value reads signed samples", BytesOf("P2 2 1 -255\n-1 5 "), 2, 1, 8, {0xFF, 5, E, E},
       PaletteWritten::GreyRamp},
      {"P2: unsigned samples refuse a sign", BytesOf("P2 2 1 255\n7 -1 "), 2, 1, 8, {7, 7, E, E},
       PaletteWritten::GreyRamp},
      {"P6 65535: high bytes, red in byte 2", BytesOf("P6 1 1 65535\n\x01\x02\x03\x04\x05\x06"), 1, 1, 24,
       {5, 3, 1, E}, PaletteWritten::Untouched},
      {"P3: after the first pixel every sample repeats the last", BytesOf("P3 2 1 255\n1 2 3\n"), 2, 1, 24,
       {3, 2, 1, 3, 3, 3, E, E}, PaletteWritten::Untouched},
      {"P3: a number ending the file is a failed read", BytesOf("P3 2 1 255\n1 2 3"), 2, 1, 24,
       {2, 2, 1, 2, 2, 2, E, E}, PaletteWritten::Untouched},
      {"P6 255 ending in its second line: old bytes, still exchanged", BytesOf("P6 2 2 255\n\x01\x02\x03\x04\x05\x06\x07\x08"),
       2, 2, 24, {E, 8, 7, E, E, E, E, E, 3, 2, 1, 6, 5, 4, E, E}, PaletteWritten::Untouched},
      {"P4 ending early keeps the old bytes", BytesOf("P4 8 2\n\x0f"), 8, 2, 1, {E, E, E, E, 0x0F, E, E, E},
       PaletteWritten::WhiteBlack},
      {"16-bit raw ending inside the second sample repeats the first", BytesOf("P5 2 1 65535\n\x12\x34\xab"), 2, 1, 8,
       {0x12, 0x12, E, E}, PaletteWritten::GreyRamp},
      {"a sample failing before any was read is 0", BytesOf("P5 2 1 65535\n\x12"), 2, 1, 8, {0, 0, E, E},
       PaletteWritten::GreyRamp},
      {"maximum value -2^31: four bytes, top byte kept", BytesOf("P5 1 1 -2147483648\n\x89\xab\xcd\xef"), 1, 1, 8,
       {0x89, E, E, E}, PaletteWritten::GreyRamp},
      {"maximum value 2^31-1: four bytes, masked to 31 bits", BytesOf("P5 1 1 2147483647\n\xff\xab\xcd\xef"), 1, 1, 8,
       {0xFF, E, E, E}, PaletteWritten::GreyRamp},
      {"maximum value 0 reads no bytes", BytesOf("P5 2 1 0\n"), 2, 1, 8, {0, 0, E, E}, PaletteWritten::GreyRamp},
      {"maximum value 1", BytesOf("P5 2 1 1\n\x01\xfe"), 2, 1, 8, {1, 0, E, E}, PaletteWritten::GreyRamp},
      {"height 0 decodes nothing", BytesOf("P5 2 0 255\n"), 2, 0, 8, {}, PaletteWritten::GreyRamp},
      {"width 0 decodes nothing", BytesOf("P6 0 2 255\n"), 0, 2, 24, {}, PaletteWritten::Untouched},
      {"negative height decodes nothing", BytesOf("P1 2 -1\n"), 2, -1, 1, {}, PaletteWritten::BlackWhite},
      {"negative width writes the palette only", BytesOf("P2 -3 1 255\n1 2 3\n"), -3, 1, 8, {},
       PaletteWritten::GreyRamp},
      {"no palette passed: the pixels only", BytesOf("P5 2 1 255\n\x07\x09"), 2, 1, 8, {7, 9, E, E},
       PaletteWritten::Untouched, PalettePassed::No},
      {"a non-ASCII file name", BytesOf("P5 2 1 255\n\x0d\x0a"), 2, 1, 8, {0x0D, 0x0A, E, E},
       PaletteWritten::GreyRamp, PalettePassed::Yes, u"caf\u00e9-\u753b\u50cf.pgm"},
  };
  // clang-format on
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file first, so the query and the decode both read it from disk as
    // the host would.
    const HostDecoded decoded = QueryAndDecode(WriteTestFile(c.fileName, c.file), c.passed);
    EXPECT_EQ(decoded.queryResult, ResultOk);
    EXPECT_EQ(decoded.info.width, c.width);
    EXPECT_EQ(decoded.info.height, c.height);
    EXPECT_EQ(decoded.info.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(decoded.decodeResult, ResultOk);
    // Comparing the vectors compares their lengths too, so an empty expectation also demands that
    // the record implied a buffer of no bytes.
    EXPECT_EQ(decoded.pixels, c.pixels);
    EXPECT_EQ(decoded.palette, ExpectedPalette(c.palette));
  }
}

// Rasters of a mebibyte and more, whose read-ahead the DLL takes from the
// host's buffer where its rows are exactly the file's lines: every line in
// its row, bottom up, pixmaps blue first, fill bytes untouched.
TEST_F(Decode, LargeRawRastersFillEveryRowAsTheRulesSay) {
  // lineBytes is the length of a line in the file, without the fill that pads a buffer row to a
  // multiple of four bytes.
  struct Shape {
    const char* header;
    std::int32_t width, height, bitsPerPixel;
    std::size_t lineBytes;
  };
  // The first three shapes have lines that are already a multiple of four bytes, so file lines and
  // buffer rows have equal length. The last has lines of 3069 bytes in rows of 3072, so three fill
  // bytes must survive in each row. All four rasters exceed 1048576 bytes; the smallest is 1024 *
  // 1100 = 1126400.
  const Shape shapes[] = {{"P4 8192 1100\n", 8192, 1100, 1, 1024},
                          {"P5 4096 300 255\n", 4096, 300, 8, 4096},
                          {"P6 4096 100 255\n", 4096, 100, 24, 12288},
                          {"P6 1023 400 255\n", 1023, 400, 24, 3069}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.header);
    const std::string header = shape.header;
    Bytes file(header.begin(), header.end());
    // Taken before the raster is appended, this is the header's length and so the offset of the
    // first line.
    const std::size_t start = file.size();
    // The term i * 71 alone repeats every 256 bytes, which would make all lines equal in the
    // shapes whose line length is a multiple of 256. Adding i / 4093 moves the pattern on by one
    // every 4093 bytes, so an upside-down result is noticed.
    for (std::size_t i = 0; i < shape.lineBytes * static_cast<std::size_t>(shape.height); ++i)
      file.push_back(static_cast<std::uint8_t>(i * 71 + i / 4093));
    const std::size_t stride =
        rowStride(static_cast<std::uint32_t>(shape.width), static_cast<std::uint32_t>(shape.bitsPerPixel));
    Bytes expected(stride * static_cast<std::size_t>(shape.height), kFill);
    for (std::int32_t line = 0; line < shape.height; ++line) {
      const std::uint8_t* in = file.data() + start + shape.lineBytes * static_cast<std::size_t>(line);
      std::uint8_t* row = expected.data() + stride * static_cast<std::size_t>(shape.height - 1 - line);
      std::memcpy(row, in, shape.lineBytes);
      // The file has red first and the buffer blue first. The loop ends at lineBytes, so the fill
      // bytes after the last pixel are not exchanged.
      if (shape.bitsPerPixel == 24)
        for (std::size_t x = 0; x < shape.lineBytes; x += 3) std::swap(row[x], row[x + 2]);
    }
    const HostDecoded decoded = QueryAndDecode(WriteTestFile(u"large.pnm", file));
    EXPECT_EQ(decoded.decodeResult, ResultOk);
    EXPECT_TRUE(decoded.pixels == expected);
  }
}

TEST_F(Query, ReportsWhatTheFileSaysAndClearsThreeWords) {
  const auto query = module.getFormatInfo;
  // The file holds a header and no raster, yet the query must succeed: it answers from the header
  // alone.
  const HostPath path = WriteTestFile(u"big.ppm", BytesOf("P6 640 480 255\n"));
  FormatInfo info = HostRecord();
  const FormatInfo before = info;
  // A failed query leaves nothing worth checking below, so this stops the test where the other
  // checks let it go on.
  ASSERT_EQ(query(path.c_str(), &info), ResultOk);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  EXPECT_EQ(info.bitsPerPixel, 24);
  EXPECT_EQ(info.clearedAt16, 0u);
  EXPECT_EQ(info.clearedAt32, 0u);
  EXPECT_EQ(info.clearedAt44, 0u);
  // Every other byte is the host's.
  FormatInfo expected = before;
  expected.width = 640;
  expected.height = 480;
  expected.bitsPerPixel = 24;
  expected.clearedAt16 = expected.clearedAt32 = expected.clearedAt44 = 0;
  // The expected record is the host's own copy with six members changed. Comparing all of its
  // bytes catches a write to any other place, which the member checks above would miss.
  EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
}

// The kind of each magic shows as the depth the query reports; a magic of
// no kind is no PNM header.
TEST_F(Query, ReportsTheDeliveryDepthOfEachMagic) {
  struct Case {
    const char* file;
    // In the refused rows the depth is only a placeholder and is not compared.
    std::int32_t result, bitsPerPixel;
  };
  // clang-format off
  const Case cases[] = {
      {"P1 2 1\n", ResultOk, 1},           {"P2 2 1 255\n", ResultOk, 8},       {"P3 2 1 255\n", ResultOk, 24},
      {"P4 2 1\n", ResultOk, 1},           {"P5 2 1 255\n", ResultOk, 8},       {"P6 2 1 255\n", ResultOk, 24},
      {"P0 2 1 255\n", ResultBadHeader, 0}, {"P7 2 1 255\n", ResultBadHeader, 0}, {"p6 2 1 255\n", ResultBadHeader, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = c.file;
    FormatInfo info = HostRecord();
    const FormatInfo before = info;
    const HostPath path = WriteTestFile(u"magic.pnm", Bytes(text.begin(), text.end()));
    EXPECT_EQ(module.getFormatInfo(path.c_str(), &info), c.result);
    // After a refusal the depth must still be the one the host's record had before the call.
    EXPECT_EQ(info.bitsPerPixel, c.result == ResultOk ? c.bitsPerPixel : before.bitsPerPixel);
  }
}

// Paths that name no file are refused in BadPathTest.cpp.
TEST_F(Query, RefusalsLeaveTheRecordUnchanged) {
  const auto query = module.getFormatInfo;
  const HostPath good = WriteTestFile(u"good.pgm", BytesOf("P5 1 1 255\n\x01"));
  struct Case {
    const char* name;
    HostPath path;
    std::uint32_t size;
    std::int32_t expected;
  };
  // Sizes on both sides are refused, so the record's size must match exactly and is no mere
  // minimum. A width of 178956970 at 24 bits gives 4294967280 bits, 16 short of 2^32; rounded up
  // to whole 32-bit words it reaches 2^32 and no longer fits. The tall image needs 65536 * 65537 =
  // 4295032832 bytes, which cut to 32 bits would look like a harmless 65536.
  const Case cases[] = {
      {"size 711", good, 711, ResultInvalidArgument},
      {"size 713", good, 713, ResultInvalidArgument},
      {"not PNM", WriteTestFile(u"text.txt", BytesOf("hello world\n")), kFormatInfoSize, ResultBadHeader},
      {"empty file", WriteTestFile(u"empty.pnm", Bytes()), kFormatInfoSize, ResultBadHeader},
      {"row arithmetic wraps", WriteTestFile(u"wide.ppm", BytesOf("P6 178956970 1 255\n")), kFormatInfoSize,
       ResultBadHeader},
      {"buffer beyond 32 bits", WriteTestFile(u"tall.pgm", BytesOf("P5 65536 65537 255\n")), kFormatInfoSize,
       ResultBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatInfo info = HostRecord();
    info.size = c.size;
    // Copied after the size is set, so the comparison covers the altered size as well.
    const FormatInfo before = info;
    EXPECT_EQ(query(c.path.c_str(), &info), c.expected);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the record was written";
  }
  FormatInfo info = HostRecord();
  EXPECT_EQ(query(nullptr, &info), ResultInvalidArgument);
  EXPECT_EQ(query(good.c_str(), nullptr), ResultInvalidArgument);
  // The largest rows that still fit are reported.
  const HostPath widest = WriteTestFile(u"widest.ppm", BytesOf("P6 178956969 1 255\n"));
  // One pixel less than the refused width gives 4294967256 bits, which round up to 4294967264 and
  // still fit in 32 bits. Together the two widths pin the limit from both sides.
  EXPECT_EQ(query(widest.c_str(), &info), ResultOk);
}

// Paths that name no file are refused in BadPathTest.cpp.
TEST_F(Decode, RefusalsTouchNeitherBufferNorPalette) {
  const auto decode = module.decodeFormat;
  const HostPath gray = WriteTestFile(u"gray.pgm", BytesOf("P5 2 1 255\n\x07\x09"));
  // Filled in by hand to agree with gray.pgm, so that each case below can spoil one thing and be
  // refused for that alone.
  FormatInfo matching = HostRecord();
  matching.width = 2;
  matching.height = 1;
  matching.bitsPerPixel = 8;
  struct Case {
    const char* name;
    HostPath path;
    std::uint32_t size;
    std::int32_t width, height, bitsPerPixel;
    std::int32_t expected;
  };
  // The decoder must check the file's header against the record again, since the buffer was sized
  // from the record. In the last row record and header agree, so only the size calculation can
  // refuse it. The query answers ResultBadHeader for that same header, the decoder
  // ResultDecodeFailed.
  const Case cases[] = {
      {"size 711", gray, 711, 2, 1, 8, ResultInvalidArgument},
      {"size 713", gray, 713, 2, 1, 8, ResultInvalidArgument},
      {"not PNM", WriteTestFile(u"text.txt", BytesOf("hello\n")), kFormatInfoSize, 2, 1, 8, ResultBadHeader},
      // The file changed since the query: its header no longer matches the buffer.
      {"wider than the record", gray, kFormatInfoSize, 1, 1, 8, ResultDecodeFailed},
      {"taller than the record", gray, kFormatInfoSize, 2, 0, 8, ResultDecodeFailed},
      {"another depth", gray, kFormatInfoSize, 2, 1, 24, ResultDecodeFailed},
      {"rows beyond 32 bits", WriteTestFile(u"tall.pgm", BytesOf("P5 65536 65537 255\n")), kFormatInfoSize, 65536,
       65537, 8, ResultDecodeFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatInfo info = matching;
    info.size = c.size;
    info.width = c.width;
    info.height = c.height;
    info.bitsPerPixel = c.bitsPerPixel;
    // The buffer is far smaller than the last case claims, so the refusal has to come before any
    // pixel is written. For the 2 x 1 file it is larger than the 4 bytes needed, which leaves room
    // to notice stray writes.
    Bytes pixels(64, kFill);
    Bytes palette(kPaletteBytes, kPaletteFill);
    EXPECT_EQ(decode(c.path.c_str(), &info, pixels.data(), palette.data()), c.expected);
    EXPECT_EQ(pixels, Bytes(64, kFill)) << "the buffer was written";
    EXPECT_EQ(palette, Bytes(kPaletteBytes, kPaletteFill)) << "the palette was written";
  }
  Bytes pixels(4, kFill);
  // Path, record and buffer are null in turn while the other two stay valid, so each one is shown
  // to be required.
  EXPECT_EQ(decode(nullptr, &matching, pixels.data(), nullptr), ResultInvalidArgument);
  EXPECT_EQ(decode(gray.c_str(), nullptr, pixels.data(), nullptr), ResultInvalidArgument);
  EXPECT_EQ(decode(gray.c_str(), &matching, nullptr, nullptr), ResultInvalidArgument);
}

TEST_F(DecodePreview, IsNotOffered) {
  const auto preview = module.decodeFormatPreview;
  // The answer must be the same with no arguments and with four, so it can't depend on what the
  // host passes.
  EXPECT_EQ(preview(), ResultNotSupported);
  EXPECT_EQ(preview(nullptr, nullptr, 0, 0), ResultNotSupported);
}

}  // namespace
