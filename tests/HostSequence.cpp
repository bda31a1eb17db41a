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
