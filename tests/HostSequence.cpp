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

std::size_t HostBufferBytes(const FormatInfo& info) {
  if (info.width <= 0 || info.height <= 0) return 0;
  return std::size_t{rowStride(static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.bitsPerPixel))} *
         static_cast<std::size_t>(info.height);
}

HostDecoded QueryAndDecode(const HostPath& path) {
  HostDecoded out;
  const ModuleExports& module = Module();
  if (module.getFormatInfo == nullptr || module.decodeFormat == nullptr) {
    ADD_FAILURE() << "the module lacks the query or decode export";
    return out;
  }
  out.info = HostQueryRecord();
  out.queryResult = module.getFormatInfo(path.c_str(), &out.info);
  if (out.queryResult != ResultOk) return out;
  out.pixels.assign(HostBufferBytes(out.info), kHostPixelFill);
  out.palette.assign(kFullPaletteBytes, kHostPaletteFill);
  // A one-byte stand-in keeps the pointer valid for an empty image.
  std::uint8_t empty = kHostPixelFill;
  out.decodeResult =
      module.decodeFormat(path.c_str(), &out.info, out.pixels.empty() ? &empty : out.pixels.data(), out.palette.data());
  return out;
}
