/*
 * Plays the host's part against the loaded module. Records start out as a pattern with only chosen
 * fields set, the query overwrites one, and the decoder's buffers are then sized from what the
 * query wrote. The export pointers are called unchecked, so the callers need a test in which the
 * module has resolved.
 */
#include "HostSequence.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ModuleUnderTest.h"

FormatInfo HostRecord() {
  FormatInfo info;
  std::memset(&info, kHostRecordFill, sizeof info);
  info.size = kFormatInfoSize;
  return info;
}

FormatInfo HostRecord(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, std::uint32_t size) {
  FormatInfo info = HostRecord();
  info.size = size;
  info.width = width;
  info.height = height;
  info.bitsPerPixel = bitsPerPixel;
  return info;
}

HostDecoded QueryAndDecode(const HostPath& path, PalettePassed palette) {
  HostDecoded out;
  const ModuleExports& module = Module();
  out.info = HostRecord();
  out.queryResult = module.getFormatInfo(path.c_str(), &out.info);
  if (out.queryResult != ResultOk) return out;
  // The size rests on the record as the query left it, so this must follow the success check.
  out.pixels.assign(BufferSize(out.info.width, out.info.height, out.info.bitsPerPixel), kHostPixelFill);
  out.palette.assign(kFullPaletteBytes, kHostPaletteFill);
  // data() of an empty vector may be null, so the decoder gets the address of this byte instead,
  // and its value is checked after the call.
  std::uint8_t standIn = kHostPixelFill;
  out.decodeResult = module.decodeFormat(path.c_str(), &out.info, out.pixels.empty() ? &standIn : out.pixels.data(),
                                         palette == PalettePassed::Yes ? out.palette.data() : nullptr);
  EXPECT_EQ(standIn, kHostPixelFill) << "the decoder wrote into an image without pixels";
  return out;
}

void ExpectReadingRefused(const HostPath& path) {
  const ModuleExports& module = Module();
  FormatInfo info = HostRecord();
  const FormatInfo before = info;
  EXPECT_EQ(module.getFormatInfo(path.c_str(), &info), ResultOpenReadFailed) << "query";
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the query wrote the record";

  FormatInfo described = HostRecord(2, 1, 8);
  const FormatInfo describedBefore = described;
  // Two 8-bit pixels, rounded up to a row of 4 bytes.
  Bytes pixels(4, kHostPixelFill);
  Bytes palette(kFullPaletteBytes, kHostPaletteFill);
  EXPECT_EQ(module.decodeFormat(path.c_str(), &described, pixels.data(), palette.data()), ResultOpenReadFailed)
      << "decode";
  EXPECT_EQ(std::memcmp(&described, &describedBefore, sizeof described), 0) << "decode wrote the record";
  EXPECT_EQ(pixels, Bytes(4, kHostPixelFill)) << "decode wrote the buffer";
  EXPECT_EQ(palette, Bytes(kFullPaletteBytes, kHostPaletteFill)) << "decode wrote the palette";
}
