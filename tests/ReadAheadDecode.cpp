/*
 * Decodes a file into a block with guard bytes on both sides and returns just the pixels, one
 * stream serving first the header, then the raster.
 */
#include "ReadAheadDecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "Platform.h"
#include "PnmReader.h"

Bytes StartingBuffer(std::size_t size) {
  Bytes buffer(size);
  // The step 151 is odd, so 256 bytes in a row all differ: 90, 241, then 392 - 256 = 136.
  for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i * 151 + 0x5A);
  return buffer;
}

Bytes DecodeWithReadAhead(const HostPath& path, std::size_t capacity, const ReadAheadDecode& how) {
  constexpr std::size_t kTail = 64;
  const InputFile file = OpenInputFile(path.c_str());
  if (!IsOpen(file)) return {};
  Bytes readAhead(capacity);
  PnmStream stream = MakePnmStream(file, readAhead.data(), capacity);
  stream.scatteredLines = how.scattered;
  PnmHeader header{};
  Bytes pixels;
  if (ReadHeader(stream, header) == ReadStatus::Read) {
    const std::size_t size = BufferSize(header.width, header.height, header.bitsPerPixel);
    const auto at = static_cast<std::ptrdiff_t>(how.offset);
    // With offset 16 and 100 pixel bytes, the block has 180 bytes and the pixels fill 16 to 115.
    Bytes block(how.offset + size + kTail, 0xEE);
    if (how.patterned) {
      const Bytes start = StartingBuffer(size);
      std::copy(start.begin(), start.end(), block.begin() + at);
    }
    // The status is dropped, so a raster that ends early still yields its buffer for comparison.
    DecodeRaster(stream, header, block.data() + how.offset, RowStores::Cached);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + at), Bytes(how.offset, 0xEE)) << "bytes before the buffer";
    EXPECT_EQ(Bytes(block.end() - kTail, block.end()), Bytes(kTail, 0xEE)) << "bytes after the buffer";
    pixels.assign(block.begin() + at, block.begin() + at + static_cast<std::ptrdiff_t>(size));
  }
  CloseInputFile(file);
  return pixels;
}
