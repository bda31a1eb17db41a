// The host's reading sequence through the loaded module: query, allocate
// exactly what the query implies, decode.
#pragma once

#include <cstdint>

#include "PlugInInterface.h"
#include "TestFiles.h"

inline constexpr std::uint8_t kHostPixelFill = 0xEE;    // what the host's buffer held before
inline constexpr std::uint8_t kHostPaletteFill = 0xCC;  // and its palette
inline constexpr std::size_t kFullPaletteBytes = 256 * 3;

// A record as the host hands it to the query: its own bytes everywhere but
// in `size`.
FormatInfo HostQueryRecord();

// The bytes the host allocates for the image the record describes: 0 when
// it has no pixels (zero or negative width or height).
std::size_t HostBufferBytes(const FormatInfo& info);

struct HostDecoded {
  std::int32_t queryResult = -1;
  std::int32_t decodeResult = -1;  // -1: not called, the query refused
  FormatInfo info{};
  Bytes pixels;   // exactly HostBufferBytes(info), filled with kHostPixelFill before
  Bytes palette;  // kFullPaletteBytes, filled with kHostPaletteFill before
};

// Query, a buffer of exactly rowStride * height bytes, a full palette,
// decode.
HostDecoded QueryAndDecode(const HostPath& path);
