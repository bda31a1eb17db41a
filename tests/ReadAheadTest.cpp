// The raster readers take shortcuts through the read-ahead when whole
// samples lie in it. With a one-byte read-ahead no shortcut is ever
// possible, so that decode is the reference every larger read-ahead must
// reproduce byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PnmReader.h"
#include "TestFiles.h"

namespace {

Bytes DecodeWithReadAhead(const HostPath& path, std::size_t capacity) {
  std::FILE* file = OpenFileForReading(path.c_str());
  if (file == nullptr) return {};
  Bytes readAhead(capacity);
  PnmStream stream = MakePnmStream(file, readAhead.data(), capacity);
  PnmHeader header{};
  Bytes pixels;
  if (ReadHeader(stream, header) == 0) {
    const std::int32_t bpp = BitsPerPixelForKind(ClassifyMagic(header.magic));
    pixels.assign(BufferSize(header.width, header.height, bpp), 0xEE);
    DecodeRaster(stream, header, bpp, pixels.data());
  }
  std::fclose(file);
  return pixels;
}

// Sample spellings that the shortcuts must leave to the general reader, or
// must read exactly as it does.
const char* const kTokens[] = {
    "0",       "7",        "255",      "1000",      "65535",     "1234567", "12345678", "4294967295",
    "4294967301", "0000009", "000000000013", "-5", "+6",  "2#c\n55",  "9#\r\n",   "#x\n17",
    "3a",      "-",        "\t\v\f\r\n 8",  "99",  "300",
};

std::string PlainRaster(std::size_t samples, std::size_t seed) {
  std::string text;
  for (std::size_t i = 0; i < samples; ++i) {
    text += kTokens[(i * 7 + seed) % std::size(kTokens)];
    text += (i % 5 == 0) ? "\n" : " ";
  }
  return text;
}

TEST(ReadAhead, ShortcutsDecodeExactlyAsTheGeneralReaders) {
  struct Case {
    std::string name;
    std::string file;
  };
  std::vector<Case> cases;
  for (const char* maxValue : {"255", "65535", "-255", "15", "4294967295"}) {
    cases.push_back({std::string("P2 maxval ") + maxValue,
                     "P2 37 29 " + std::string(maxValue) + "\n" + PlainRaster(37 * 29, 1)});
    cases.push_back({std::string("P3 maxval ") + maxValue,
                     "P3 23 17 " + std::string(maxValue) + "\n" + PlainRaster(23 * 17 * 3, 2)});
  }
  cases.push_back({"P3 ending mid-raster", "P3 40 40 255\n" + PlainRaster(3000, 3)});
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += static_cast<char>(i * 37 + i / 256);
  for (const char* header : {"P5 61 40 65535\n", "P6 29 19 1000\n", "P5 33 20 16777215\n", "P6 17 9 -2147483648\n",
                             "P5 50 50 7\n", "P6 30 30 255\n", "P5 70 70 255\n", "P6 20 20 0\n",
                             "P5 100 100 255\n", "P6 7 300 255\n", "P4 301 200\n", "P4 7 9000\n"})
    cases.push_back({header, header + wide});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath path = WriteTestFile(u"raster.pnm", Bytes(c.file.begin(), c.file.end()));
    const Bytes reference = DecodeWithReadAhead(path, 1);
    EXPECT_FALSE(reference.empty()) << "the reference decode failed";
    for (std::size_t capacity : {2u, 7u, 8u, 9u, 64u, 1000u, 65536u})
      EXPECT_EQ(DecodeWithReadAhead(path, capacity), reference) << "read-ahead " << capacity;
  }
}

}  // namespace
