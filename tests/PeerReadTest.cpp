// Files made by netpbm's own tools decode as the rules say. netpbm's plain
// form of each file is the oracle for its samples.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

// Makes small images with netpbm's commands and checks that the module decodes them to the
// expected bytes. Each image is written raw, then turned into plain text by pnmtoplainpnm. The
// plain text is parsed into samples, from which the expected buffer is built without the decoder.
// Both the raw and the plain file then go through the module and are compared with that buffer,
// whose bitmap bits depend on which of the two was read.
struct PlainImage {
  std::string magic;
  std::int64_t width = 0, height = 0, maxValue = 1;
  std::vector<std::uint32_t> samples;
};

// netpbm writes plain files without comments; bitmaps as runs of 0 and 1.
PlainImage ParsePlain(const std::string& text) {
  PlainImage image;
  std::istringstream in(text);
  in >> image.magic >> image.width >> image.height;
  // A P1 header has no maximum value, so reading one here would swallow raster digits; the field
  // keeps its default of 1.
  if (image.magic != "P1") in >> image.maxValue;
  if (image.magic == "P1") {
    // Read by character, since a run such as 0110 would parse as one number.
    for (char c; in >> c;)
      if (c == '0' || c == '1') image.samples.push_back(static_cast<std::uint32_t>(c - '0'));
  } else {
    for (std::uint32_t s; in >> s;) image.samples.push_back(s);
  }
  return image;
}

// What our decoder must deliver for `image`, read from a raw (P4-P6) or a
// plain (P1-P3) file: rows bottom-up, blue-green-red, samples shifted down
// to 8 bits, bitmaps with 1 = black for raw files and inverted for plain.
Bytes ExpectedBuffer(const PlainImage& image, bool rawFile) {
  const std::uint32_t channels = image.magic == "P3" ? 3 : 1;
  const std::uint32_t bpp = image.magic == "P1" ? 1 : 8 * channels;
  const auto width = static_cast<std::uint32_t>(image.width);
  const std::uint32_t stride = rowStride(width, bpp);
  const auto bits = static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint64_t>(image.maxValue)));
  // The shift depends on the bit width of the maximum, not on scaling to 255: 1000 needs 10 bits,
  // so samples shift by 2 and 1000 becomes 250, while with 15 they stay 0 to 15.
  const std::uint32_t shift = bits > 8 ? bits - 8 : 0;
  Bytes buffer(BufferSize(image.width, image.height, bpp), 0);
  // Runs on through the samples top line first; only the row's place in the buffer is flipped.
  std::size_t next = 0;
  for (std::int64_t line = 0; line < image.height; ++line) {
    std::uint8_t* row = buffer.data() + RowOffsetForLine(stride, image.height, line);
    for (std::uint32_t x = 0; x < width; ++x) {
      if (bpp == 1) {
        const bool black = image.samples[next++] == 1;
        // A raw file sets the bit for black, a plain one for white. The leftmost pixel is the high
        // bit: x = 9 is 0x40 in byte 1.
        if (black == rawFile) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
        continue;
      }
      for (std::uint32_t c = 0; c < channels; ++c)
        row[x * channels + (channels == 3 ? 2 - c : 0)] = static_cast<std::uint8_t>(image.samples[next++] >> shift);
    }
  }
  return buffer;
}

// A failed call gives an empty buffer, which the caller's comparison reports as a mismatch.
Bytes DecodeThroughModule(const HostPath& path, FormatInfo& info) {
  info = HostRecord();
  if (Module().getFormatInfo(path.c_str(), &info) != ResultOk) return {};
  // Zero-filled, like the expectation, so that bits no pixel covers agree.
  Bytes pixels(BufferSize(info.width, info.height, info.bitsPerPixel), 0);
  Bytes palette(PaletteSize(info.bitsPerPixel), 0);
  if (Module().decodeFormat(path.c_str(), &info, pixels.data(), palette.data()) != ResultOk) return {};
  return pixels;
}

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

using NetpbmFiles = ModuleTest;

TEST_F(NetpbmFiles, DecodeAsTheRulesSay) {
  // Only the last command's status counts, so the skip depends on finding pgmramp.
  if (!RunShell("pnmtoplainpnm </dev/null >/dev/null 2>&1; command -v pgmramp >/dev/null"))
    GTEST_SKIP() << "netpbm is not installed";
  const char* makers[] = {
      "pbmmake -g 13 7",
      "pbmmake -b 9 2",
      "pgmramp -lr 17 5",
      "pgmramp -diag 17 5 | pamdepth 15",
      "pgmramp -diag 17 5 | pamdepth 200",
      "pgmramp -diag 17 5 | pamdepth 1000",
      "pgmramp -diag 17 5 | pamdepth 65535",
      "ppmpat -g2 19 6",
      "ppmpat -g2 19 6 | pamdepth 100",
      "ppmpat -g2 19 6 | pamdepth 4095",
      "ppmpat -g2 19 6 | pamdepth 65535",
  };
  int index = 0;
  for (const char* maker : makers) {
    SCOPED_TRACE(maker);
    const std::u16string base = u"netpbm" + std::u16string(1, static_cast<char16_t>(u'a' + index++));
    const HostPath raw = TestPath(base + u".pnm");
    const HostPath plain = TestPath(base + u".plain.pnm");
    EXPECT_TRUE(RunShell(std::string(maker) + " > '" + Utf8Of(raw) + "' 2>/dev/null")) << "making the file";
    EXPECT_TRUE(RunShell("pnmtoplainpnm '" + Utf8Of(raw) + "' > '" + Utf8Of(plain) + "' 2>/dev/null"))
        << "its plain form";
    const Bytes plainBytes = ReadFileBytes(plain);
    const PlainImage image = ParsePlain(std::string(plainBytes.begin(), plainBytes.end()));
    const auto samples = static_cast<std::size_t>(image.width * image.height * (image.magic == "P3" ? 3 : 1));
    EXPECT_EQ(image.samples.size(), samples) << "samples in netpbm's plain form";
    // ExpectedBuffer indexes the samples without a bounds check, so a wrong count must not reach
    // it.
    if (image.samples.size() != samples) continue;

    FormatInfo info;
    EXPECT_EQ(DecodeThroughModule(raw, info), ExpectedBuffer(image, true)) << "raw";
    // Checks the record filled by the raw decode, before the plain decode resets it.
    EXPECT_EQ(info.width, image.width);
    EXPECT_EQ(DecodeThroughModule(plain, info), ExpectedBuffer(image, false)) << "plain";
  }
}

}  // namespace
