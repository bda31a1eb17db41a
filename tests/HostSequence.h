// The host's reading sequence through the loaded module: query, allocate
// exactly what the query implies, decode.
#pragma once

#include <cstdint>

#include "PlugInInterface.h"
#include "TestFiles.h"

inline constexpr std::uint8_t kHostPixelFill = 0xEE;    // what the host's buffer held before
inline constexpr std::uint8_t kHostPaletteFill = 0xCC;  // and its palette
// Room for the largest palette, so that a write beyond a smaller one shows.
inline constexpr std::size_t kFullPaletteBytes = PaletteSize(8);

// The one builder of the records the tests pass: the host's own bytes
// (kHostRecordFill) everywhere but in `size`, as the host hands a record to
// the query; with an image described, as it hands one to the decoder or a
// save. The save export does not examine `size`, so its tests may pass 0.
inline constexpr std::uint8_t kHostRecordFill = 0x5A;
FormatInfo HostRecord();
FormatInfo HostRecord(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel,
                      std::uint32_t size = kFormatInfoSize);

struct HostDecoded {
  std::int32_t queryResult = -1;
  std::int32_t decodeResult = -1;  // -1: not called, the query refused
  FormatInfo info{};
  Bytes pixels;   // exactly BufferSize of the record, filled with kHostPixelFill before
  Bytes palette;  // kFullPaletteBytes, filled with kHostPaletteFill before
};

enum class PalettePassed { Yes, No };

// Query, a buffer of exactly BufferSize bytes, a full palette or none,
// decode. An image without pixels gets a one-byte stand-in, which the
// decoder must not write.
HostDecoded QueryAndDecode(const HostPath& path, PalettePassed palette = PalettePassed::Yes);

// The query and the decoder both refuse `path` with 103, the decoder as if
// the query had described a 2 x 1 graymap, and leave the host's record,
// buffer and palette as they were.
void ExpectReadingRefused(const HostPath& path);
