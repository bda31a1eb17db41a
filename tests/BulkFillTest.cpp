// Tiny files that claim large images: once the file has ended, the rest of
// the buffer is filled in bulk, exactly as the rules say. Plain bitmap
// pixels turn white and the other bits of their last byte stay; samples
// repeat the last one read; raw lines keep their old bytes; pixmap rows are
// swapped once. Each expected buffer is built here from those rules alone.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

// The host's buffer before the decode, addressed by file line (the file's
// first line is the buffer's last row).
struct HostImage {
  std::int32_t width;
  std::int32_t height;
  std::uint32_t stride;
  Bytes bytes;
  std::uint8_t* Line(std::int32_t line) { return bytes.data() + RowOffsetForLine(stride, height, line); }
};

HostImage Untouched(std::int32_t width, std::int32_t height, std::uint32_t bpp) {
  return {width, height, rowStride(static_cast<std::uint32_t>(width), bpp),
          Bytes(BufferSize(width, height, bpp), kHostPixelFill)};
}

void SwapEveryPixel(HostImage& image) {
  for (std::int32_t line = 0; line < image.height; ++line)
    for (std::int32_t x = 0; x < image.width; ++x) std::swap(image.Line(line)[3 * x], image.Line(line)[3 * x + 2]);
}

// "1" is black (bit clear), "0" and every pixel after the file white (bit set).
HostImage PlainBitmap(std::int32_t width, std::int32_t height, const std::string& digits) {
  HostImage image = Untouched(width, height, 1);
  for (std::int32_t line = 0; line < height; ++line)
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t index =
          static_cast<std::size_t>(line) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
      std::uint8_t& byte = image.Line(line)[x / 8];
      byte = index < digits.size() && digits[index] == '1' ? static_cast<std::uint8_t>(byte & ~bit)
                                                           : static_cast<std::uint8_t>(byte | bit);
    }
  return image;
}

// Lines of `lineBytes` as the raster has them; the lines it does not reach keep their bytes.
HostImage RawLines(std::int32_t width, std::int32_t height, std::uint32_t bpp, std::size_t lineBytes,
                   const Bytes& raster) {
  HostImage image = Untouched(width, height, bpp);
  for (std::size_t i = 0; i < raster.size(); ++i)
    image.Line(static_cast<std::int32_t>(i / lineBytes))[i % lineBytes] = raster[i];
  if (bpp == 24) SwapEveryPixel(image);
  return image;
}

// The samples read, then `repeated` for every sample after them.
HostImage Samples(std::int32_t width, std::int32_t height, std::int32_t channels, const Bytes& read,
                  std::uint8_t repeated) {
  HostImage image = Untouched(width, height, channels == 3 ? 24 : 8);
  const auto perLine = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < perLine * static_cast<std::size_t>(height); ++i)
    image.Line(static_cast<std::int32_t>(i / perLine))[i % perLine] = i < read.size() ? read[i] : repeated;
  if (channels == 3) SwapEveryPixel(image);
  return image;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concatenated(const std::string& header, const Bytes& raster) {
  Bytes file = Text(header);
  file.insert(file.end(), raster.begin(), raster.end());
  return file;
}

using BulkFill = ModuleTest;

TEST_F(BulkFill, ATinyFileClaimingALargeImageFillsTheRestAsTheRulesSay) {
  const Bytes rawBytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  Bytes fifteenSamples;
  for (unsigned i = 0; i < 30; ++i) fifteenSamples.push_back(static_cast<std::uint8_t>(i * 9 + 1));
  Bytes fifteenReduced;  // maximum value 1000: 10 bits, shifted down by 2
  for (std::size_t i = 0; i < 30; i += 2)
    fifteenReduced.push_back(
        static_cast<std::uint8_t>((((unsigned{fifteenSamples[i]} << 8) | fifteenSamples[i + 1]) & 1023u) >> 2));
  struct Case {
    const char* name;
    Bytes file;
    HostImage expected;
  };
  const Case cases[] = {
      {"P1, ending in its first line", Text("P1 1001 1500\n0 1 1 0 1"), PlainBitmap(1001, 1500, "01101")},
      {"P1, ending in its second line", Text("P1 13 1000\n0110100111010 1110001"),
       PlainBitmap(13, 1000, "01101001110101110001")},
      {"P4", Concatenated("P4 5001 2000\n", {0x12, 0x34, 0x56}), RawLines(5001, 2000, 1, 626, {0x12, 0x34, 0x56})},
      {"P4, lines read straight into the rows", Concatenated("P4 200001 30\n", {0x81, 0x42}),
       RawLines(200001, 30, 1, 25001, {0x81, 0x42})},
      {"P5 255", Concatenated("P5 4001 2000 255\n", rawBytes), RawLines(4001, 2000, 8, 4001, rawBytes)},
      {"P6 255: every row swapped once", Concatenated("P6 1999 2000 255\n", rawBytes),
       RawLines(1999, 2000, 24, 1999 * 3, rawBytes)},
      {"P6 255, ending in its second line", Concatenated("P6 2 1000 255\n", rawBytes),
       RawLines(2, 1000, 24, 6, rawBytes)},
      {"P5 65535, ending inside a sample", Concatenated("P5 3001 2000 65535\n", {0x12, 0x34, 0xab, 0xcd, 0xef}),
       Samples(3001, 2000, 1, {0x12, 0xab}, 0xab)},
      {"P6 1000, ending inside a sample", Concatenated("P6 1501 1500 1000\n", {0x03, 0xff, 0x01, 0x23, 0x09}),
       Samples(1501, 1500, 3, {255, 72}, 72)},
      {"P5 1000, ending in its third line", Concatenated("P5 7 1000 1000\n", fifteenSamples),
       Samples(7, 1000, 1, fifteenReduced, fifteenReduced.back())},
      {"P2", Text("P2 3001 2000 255\n7 300 "), Samples(3001, 2000, 1, {7, 44}, 44)},
      {"P3: a number ending the file is a failed read", Text("P3 1001 2000 65535\n513 1024 9"),
       Samples(1001, 2000, 3, {2, 4}, 4)},
      {"P5 0 reads nothing", Text("P5 3001 200 0\n"), Samples(3001, 200, 1, {}, 0)},
      {"P5 65535, nothing read: 0", Text("P5 3001 200 65535\n"), Samples(3001, 200, 1, {}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostDecoded decoded = QueryAndDecode(WriteTestFile(u"tiny.pnm", c.file));
    EXPECT_EQ(decoded.queryResult, ResultOk);
    EXPECT_EQ(decoded.decodeResult, ResultOk);
    EXPECT_EQ(decoded.info.width, c.expected.width);
    EXPECT_EQ(decoded.info.height, c.expected.height);
    EXPECT_TRUE(decoded.pixels == c.expected.bytes) << "the buffer differs from the rules";
  }
}

}  // namespace
