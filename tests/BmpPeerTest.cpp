// BMPs that ImageMagick writes, at every depth it offers, read as the pixels
// ImageMagick itself reports for them. Skipped where convert is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Bmp.h"
#include "TestFiles.h"

namespace {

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
    SCOPED_TRACE(c.name);
    const HostPath bmpPath = TestPath(u"image" + std::u16string(1, char16_t(u'a' + index)) + u".bmp");
    const HostPath rgbPath = bmpPath + HostPathOf(u".rgb");
    const std::string bmp = Utf8Of(bmpPath);
    ++index;
    // 7 x 40: odd rows need fill bytes, and 40 lines give the 8-bit case its colours.
    EXPECT_TRUE(RunShell(std::string("convert -size 7x40 ") + c.options + " " + c.format + ":" + bmp));
    EXPECT_TRUE(RunShell("convert " + bmp + " -depth 8 rgb:" + Utf8Of(rgbPath)));
    const Bytes file = ReadFileBytes(bmpPath);
    const Bytes expected = ReadFileBytes(rgbPath);
    BmpImage image;
    std::string reason;
    EXPECT_TRUE(ReadBmp(file, image, reason)) << reason;
    EXPECT_EQ(image.bitsPerPixel, c.bitsPerPixel) << "ImageMagick chose another depth";
    EXPECT_EQ(expected.size(), std::size_t{3} * 7 * 40) << "ImageMagick's pixels";
    EXPECT_EQ(image.width, 7);
    EXPECT_EQ(image.height, 40);
    if (expected.size() != std::size_t{3} * 7 * 40 || image.width != 7 || image.height != 40) continue;
    // The first pixel that differs, if any: the rest would only repeat it.
    bool differs = false;
    for (std::int32_t y = 0; y < 40 && !differs; ++y) {
      for (std::int32_t x = 0; x < 7 && !differs; ++x) {
        const std::size_t at = 3 * static_cast<std::size_t>(y * 7 + x);
        const std::uint32_t want =
            ((std::uint32_t{expected[at]} << 16) | (std::uint32_t{expected[at + 1]} << 8) | expected[at + 2]) &
            ComparedBits(c.bitsPerPixel);
        const std::uint32_t have = BmpPixelColour(image, x, y) & ComparedBits(c.bitsPerPixel);
        differs = have != want;
        EXPECT_FALSE(differs) << "pixel (" << x << ", " << y << ") have " << std::hex << have << ", want " << want;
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
    SCOPED_TRACE(c.name);
    const HostPath bmpPath = TestPath(u"image" + std::u16string(1, char16_t(u'a' + index)) + u".bmp");
    ++index;
    EXPECT_TRUE(RunShell(std::string("convert -size 7x40 ") + c.options + " " + c.format + ":" + Utf8Of(bmpPath)));
    BmpImage image;
    std::string reason;
    EXPECT_FALSE(ReadBmp(ReadFileBytes(bmpPath), image, reason));
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos)
        << "have \"" << reason << "\", want \"" << c.reasonPart << "\"";
  }
}

}  // namespace
