#include "HostSequence.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ModuleUnderTest.h"

FormatInfo HostQueryRecord() {
  FormatInfo info;
  std::memset(&info, 0x5A, sizeof info);
  info.size = kFormatInfoSize;
  return info;
}

HostDecoded QueryAndDecode(const HostPath& path, PalettePassed palette) {
  HostDecoded out;
  const ModuleExports& module = Module();
  out.info = HostQueryRecord();
  out.queryResult = module.getFormatInfo(path.c_str(), &out.info);
  if (out.queryResult != ResultOk) return out;
  out.pixels.assign(BufferSize(out.info.width, out.info.height, out.info.bitsPerPixel), kHostPixelFill);
  out.palette.assign(kFullPaletteBytes, kHostPaletteFill);
  std::uint8_t standIn = kHostPixelFill;
  out.decodeResult = module.decodeFormat(path.c_str(), &out.info, out.pixels.empty() ? &standIn : out.pixels.data(),
                                         palette == PalettePassed::Yes ? out.palette.data() : nullptr);
  EXPECT_EQ(standIn, kHostPixelFill) << "the decoder wrote into an image without pixels";
  return out;
}

void ExpectReadingRefused(const HostPath& path) {
  const ModuleExports& module = Module();
  FormatInfo info = HostQueryRecord();
  const FormatInfo before = info;
  EXPECT_EQ(module.getFormatInfo(path.c_str(), &info), ResultOpenReadFailed) << "query";
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the query wrote the record";

  FormatInfo described = before;
  described.width = 2;
  described.height = 1;
  described.bitsPerPixel = 8;
  const FormatInfo describedBefore = described;
  Bytes pixels(4, kHostPixelFill);
  Bytes palette(kFullPaletteBytes, kHostPaletteFill);
  EXPECT_EQ(module.decodeFormat(path.c_str(), &described, pixels.data(), palette.data()), ResultOpenReadFailed)
      << "decode";
  EXPECT_EQ(std::memcmp(&described, &describedBefore, sizeof described), 0) << "decode wrote the record";
  EXPECT_EQ(pixels, Bytes(4, kHostPixelFill)) << "decode wrote the buffer";
  EXPECT_EQ(palette, Bytes(kFullPaletteBytes, kHostPaletteFill)) << "decode wrote the palette";
}
