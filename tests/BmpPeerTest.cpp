// BMPs that ImageMagick writes, at every depth it offers, read as the pixels
// ImageMagick itself reports for them. Skipped where convert is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Bmp.h"
#include "TestFiles.h"

namespace {

std::string Narrow(const HostPath& path) { return std::string(path.begin(), path.end()); }

bool RunShell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct PeerCase {
  const char* name;
  const char* options;  // between the source image and the output file
  const char* format;   // ImageMagick's output coder
  std::int32_t bitsPerPixel;
};

// ImageMagick widens 5-bit channels by repeating their top bits, we round
// i * 255 / 31: both keep the five bits themselves, which is what is compared.
std::uint32_t ComparedBits(std::int32_t bitsPerPixel) { return bitsPerPixel == 16 ? 0xF8F8F8 : 0xFFFFFF; }

TEST(ImageMagickBmp, ReadsAsImageMagickReportsThePixels) {
  if (!RunShell("convert -version")) GTEST_SKIP() << "convert is not installed";
  const PeerCase cases[] = {
      {"1 bit", "gradient: -type bilevel -compress none", "BMP3", 1},
      {"4 bits", "gradient: -type palette -colors 12 -compress none", "BMP3", 4},
      {"8 bits", "gradient: -type palette -colors 40 -compress none", "BMP3", 8},
      {"16 bits, 5-5-5 bit fields, V5 header", "gradient:red-blue -define bmp:subtype=RGB555", "BMP", 16},
      {"24 bits", "gradient:red-blue -type truecolor", "BMP3", 24},
      {"24 bits, V5 header", "gradient:red-blue -type truecolor", "BMP", 24},
      {"32 bits", "gradient:red-blue -alpha set -type truecolormatte -define bmp3:alpha=true", "BMP3", 32},
      {"32 bits, bit fields, V5 header", "gradient:red-blue -alpha set -type truecolormatte", "BMP", 32},
  };
  int index = 0;
  for (const PeerCase& c : cases) {
    const std::string bmp = Narrow(TestPath(u"image" + std::u16string(1, char16_t(u'a' + index)) + u".bmp"));
    const std::string rgb = bmp + ".rgb";
    ++index;
    // 7 x 40: odd rows need fill bytes, and 40 lines give the 8-bit case its colours.
    ASSERT_TRUE(RunShell(std::string("convert -size 7x40 ") + c.options + " " + c.format + ":" + bmp)) << c.name;
    ASSERT_TRUE(RunShell("convert " + bmp + " -depth 8 rgb:" + rgb)) << c.name;
    const Bytes file = ReadFileBytes(HostPath(bmp.begin(), bmp.end()));
    const Bytes expected = ReadFileBytes(HostPath(rgb.begin(), rgb.end()));
    BmpImage image;
    std::string reason;
    ASSERT_TRUE(ReadBmp(file, image, reason)) << c.name << ": " << reason;
    EXPECT_EQ(image.bitsPerPixel, c.bitsPerPixel) << c.name << ": ImageMagick chose another depth";
    ASSERT_EQ(expected.size(), std::size_t{3} * 7 * 40) << c.name;
    ASSERT_EQ(image.width, 7) << c.name;
    ASSERT_EQ(image.height, 40) << c.name;
    for (std::int32_t y = 0; y < 40; ++y) {
      for (std::int32_t x = 0; x < 7; ++x) {
        const std::size_t at = 3 * static_cast<std::size_t>(y * 7 + x);
        const std::uint32_t want = ((std::uint32_t{expected[at]} << 16) | (std::uint32_t{expected[at + 1]} << 8) |
                                    expected[at + 2]) &
                                   ComparedBits(c.bitsPerPixel);
        const std::uint32_t have = BmpPixelColour(image, x, y) & ComparedBits(c.bitsPerPixel);
        ASSERT_EQ(have, want) << c.name << ": pixel (" << x << ", " << y << ") have " << std::hex << have
                              << ", want " << want;
      }
    }
  }
}

TEST(ImageMagickBmp, RefusesWhatItCannotRead) {
  if (!RunShell("convert -version")) GTEST_SKIP() << "convert is not installed";
  struct RefusedCase {
    const char* name;
    const char* options;
    const char* format;
    const char* reasonPart;
  };
  const RefusedCase cases[] = {
      {"run-length 8 bits", "gradient: -type palette -colors 40", "BMP3", "compressed BMP"},
      {"5-6-5 bit fields", "gradient:red-blue -define bmp:subtype=RGB565", "BMP", "bit fields"},
      {"OS/2 core header", "gradient:red-blue", "BMP2", "header of 12 bytes"},
  };
  int index = 0;
  for (const RefusedCase& c : cases) {
    const std::string bmp = Narrow(TestPath(u"image" + std::u16string(1, char16_t(u'a' + index)) + u".bmp"));
    ++index;
    ASSERT_TRUE(RunShell(std::string("convert -size 7x40 ") + c.options + " " + c.format + ":" + bmp)) << c.name;
    BmpImage image;
    std::string reason;
    EXPECT_FALSE(ReadBmp(ReadFileBytes(HostPath(bmp.begin(), bmp.end())), image, reason)) << c.name;
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos)
        << c.name << ": have \"" << reason << "\", want \"" << c.reasonPart << "\"";
  }
}

}  // namespace
