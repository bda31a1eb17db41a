// Files saved by the module, read back by other PNM programs (netpbm and
// ImageMagick) as the same pixels. These are native programs, so this file
// is built natively only; a missing program skips the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"
#include "HostText.h"

namespace {

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs `command` with its standard output in a file of the test's own;
// false when it does not exit with 0.
bool RunTool(const std::string& command, Bytes& output) {
  const HostPath out = TestPath(u"tool-output");
  const int status = std::system((command + " > '" + Utf8Of(out) + "' 2>/dev/null").c_str());
  output = ReadFileBytes(out);
  return status == 0;
}

bool ToolIsInstalled(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A bitmap line drawn as text, '#' black and '.' white, as 8-bit RGB.
Bytes BitmapRgb(const char* picture) {
  Bytes rgb;
  for (const char* p = picture; *p != 0; ++p) rgb.insert(rgb.end(), 3, *p == '#' ? 0 : 255);
  return rgb;
}

// The samples of a plain PNM after its size line (and maxval for P3), as
// 8-bit red-green-blue. In P1 every 0 or 1 is a pixel even without spaces
// between them, and 1 is black.
Bytes PlainSamples(const std::string& plain, bool bitmap) {
  std::istringstream in(plain);
  std::string magic;
  int width = 0, height = 0, maxValue = 0;
  in >> magic >> width >> height;
  if (!bitmap) in >> maxValue;
  Bytes samples;
  char c = 0;
  int value = 0;
  if (bitmap) {
    while (in >> c)
      if (c == '0' || c == '1') samples.insert(samples.end(), 3, static_cast<std::uint8_t>(c == '1' ? 0 : 255));
  } else {
    while (in >> value) samples.push_back(static_cast<std::uint8_t>(value));
  }
  return samples;
}

struct PeerCase {
  const char* name;
  std::int32_t width, height, bpp;
  Bytes pixels;   // bottom row first
  Bytes palette;  // empty: none passed
  const char* pamfileSays;
  const char* identifySays;
  Bytes rgb;  // what the peers must see, top line first, 8-bit red-green-blue
};

using PeerReadBack = ModuleTest;

TEST_F(PeerReadBack, PeersSeeTheSamePixels) {
  for (const char* tool : {"pamfile", "pnmtoplainpnm", "convert", "identify"})
    if (!ToolIsInstalled(tool)) GTEST_SKIP() << tool << " is not installed";

  Bytes grey;
  for (unsigned i = 0; i < 256; ++i) grey.insert(grey.end(), 3, static_cast<std::uint8_t>(i));
  // clang-format off
  const PeerCase cases[] = {
      {"24-bit 3 x 2", 3, 2, 24,
       BytesOf("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xEE\xEE\xEE\x10\x20\x30\x40\x50\x60\x70\x80\x90\xDD\xDD\xDD"), {},
       "PPM raw, 3 by 2  maxval 255", "PPM 3 2",
       BytesOf("\x30\x20\x10\x60\x50\x40\x90\x80\x70\x03\x02\x01\x06\x05\x04\x09\x08\x07")},
      {"8-bit grey", 3, 1, 8, BytesOf("\x00\x80\xFF\xEE"), grey, "PPM raw, 3 by 1  maxval 255", "PPM 3 1",
       BytesOf("\x00\x00\x00\x80\x80\x80\xFF\xFF\xFF")},
      {"16-bit", 2, 1, 16, BytesOf("\xFF\x7F\x1F\x00"), {}, "PPM raw, 2 by 1  maxval 255", "PPM 2 1",
       BytesOf("\xFF\xFF\xFF\x00\x00\xFF")},
      {"1-bit white index 1, inverted", 10, 2, 1, BytesOf("\xC0\x40\xEE\xEE\x12\x80\xDD\xDD"),
       BytesOf("\x00\x00\x00\xFF\xFF\xFF"), "PBM raw, 10 by 2", "PBM 10 2",
       BitmapRgb("###.##.#.#" "..#######.")},
      {"1-bit black index 1, as it is", 10, 1, 1, BytesOf("\x12\x80\xEE\xEE"), BytesOf("\xFF\xFF\xFF\x00\x00\x00"),
       "PBM raw, 10 by 1", "PBM 10 1", BitmapRgb("...#..#.#.")},
  };
  // clang-format on
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath path = TestPath(u"image.pnm");
    // Built in steps: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string.
    std::string file = "'";
    file += Utf8Of(path);
    file += '\'';
    const FormatInfo info = HostRecord(c.width, c.height, c.bpp);
    const std::int32_t saved =
        module.encodeFormat(path.c_str(), &info, c.pixels.data(), c.palette.empty() ? nullptr : c.palette.data());
    EXPECT_EQ(saved, ResultOk);
    if (saved != ResultOk) continue;

    Bytes out;
    EXPECT_TRUE(RunTool("pamfile " + file, out)) << "pamfile refused the file";
    EXPECT_NE(Text(out).find(c.pamfileSays), std::string::npos)
        << "pamfile says " << Text(out) << ", want " << c.pamfileSays;

    EXPECT_TRUE(RunTool("pnmtoplainpnm " + file, out)) << "pnmtoplainpnm refused the file";
    EXPECT_EQ(PlainSamples(Text(out), c.bpp == 1), c.rgb) << "pnmtoplainpnm gives " << Text(out);

    EXPECT_TRUE(RunTool("identify -format '%m %w %h' " + file, out)) << "identify refused the file";
    EXPECT_EQ(Text(out), c.identifySays) << "identify";

    EXPECT_TRUE(RunTool("convert " + file + " -depth 8 rgb:-", out)) << "convert refused the file";
    EXPECT_EQ(out, c.rgb) << "convert reads other pixels";
  }
}

}  // namespace
