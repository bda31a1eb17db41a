// Raw rasters a few bytes wide, whose lines are put into rows of four a
// block of rows at a time, with each kernel forced, against a model of the
// rules written here: every narrow kind and the widths around it (rows of
// 4 and 8 bytes), heights that are no multiple of a block, files cut
// mid-raster, read-aheads of every size and host buffers at every offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "InstructionSets.h"
#include "Platform.h"
#include "NarrowRowKernels.h"
#include "PnmReader.h"
#include "ReadAheadDecode.h"
#include "TestFiles.h"

namespace {

enum class Kind { Bitmap, Graymap, Pixmap };

struct Shape {
  Kind kind;
  std::size_t width;
  std::uint32_t maxValue;  // 1 for bitmaps
};

std::size_t LineBytesOf(const Shape& shape) {
  if (shape.kind == Kind::Bitmap) return (shape.width + 7) / 8;
  const std::size_t samples = shape.width * (shape.kind == Kind::Pixmap ? 3 : 1);
  return shape.maxValue > 255 ? 2 * samples : samples;
}

std::uint32_t DepthOf(Kind kind) { return kind == Kind::Bitmap ? 1 : kind == Kind::Graymap ? 8 : 24; }

std::string HeaderOf(const Shape& shape, std::size_t height) {
  std::string header = shape.kind == Kind::Bitmap ? "P4" : shape.kind == Kind::Graymap ? "P5" : "P6";
  header.append(1, ' ').append(std::to_string(shape.width)).append(1, ' ').append(std::to_string(height));
  if (shape.kind != Kind::Bitmap) header.append(1, ' ').append(std::to_string(shape.maxValue));
  return header.append(1, '\n');
}

// The rules for these rasters: a line's bytes into the start of its row,
// bottom up, the rest of the row kept; a pixmap's red and blue exchanged in
// every pixel afterwards, read or not. Two-byte samples: the top 8 of
// their significant bits, and once the file ends (inside a sample too)
// the last whole sample again.
Bytes ModelDecode(const Shape& shape, std::size_t height, const Bytes& raster) {
  const std::size_t stride = rowStride(static_cast<std::uint32_t>(shape.width), DepthOf(shape.kind));
  const std::size_t lineBytes = LineBytesOf(shape);
  Bytes pixels = StartingBuffer(stride * height);
  const bool twoBytes = shape.maxValue > 255;
  std::uint32_t bits = 0;
  while ((shape.maxValue >> bits) != 0) ++bits;
  std::uint32_t previous = 0;
  for (std::size_t line = 0; line < height; ++line) {
    std::uint8_t* row = pixels.data() + stride * (height - 1 - line);
    const std::size_t start = line * lineBytes;
    if (!twoBytes) {
      for (std::size_t k = 0; k < lineBytes && start + k < raster.size(); ++k) row[k] = raster[start + k];
      continue;
    }
    for (std::size_t s = 0; s < lineBytes / 2; ++s) {
      const std::size_t at = start + 2 * s;
      if (at + 1 < raster.size()) previous = ((std::uint32_t{raster[at]} << 8) | raster[at + 1]) & ((1u << bits) - 1);
      row[s] = static_cast<std::uint8_t>(previous >> (bits - 8));
    }
  }
  if (shape.kind == Kind::Pixmap)
    for (std::size_t line = 0; line < height; ++line)
      for (std::size_t x = 0; x < shape.width; ++x)
        std::swap(pixels[line * stride + 3 * x], pixels[line * stride + 3 * x + 2]);
  return pixels;
}

Bytes RasterBytes(std::size_t size, std::size_t seed) {
  Bytes raster(size);
  for (std::size_t i = 0; i < size; ++i) raster[i] = static_cast<std::uint8_t>(i * 59 + i / 251 + seed * 13);
  return raster;
}

TEST(NarrowRowKernels, EveryKernelReadsNarrowRastersAsTheRulesSay) {
  std::vector<Shape> shapes;
  for (std::size_t width : {1u, 7u, 8u, 9u, 16u, 17u, 24u, 25u, 32u, 33u, 57u})
    shapes.push_back({Kind::Bitmap, width, 1});
  for (std::size_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u}) shapes.push_back({Kind::Graymap, width, 255});
  for (std::size_t width : {1u, 2u, 3u}) shapes.push_back({Kind::Graymap, width, 65535});
  shapes.push_back({Kind::Graymap, 1, 1000});
  for (std::size_t width : {1u, 2u}) shapes.push_back({Kind::Pixmap, width, 255});

  for (const Shape& shape : shapes)
    for (std::size_t height : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 33u, 63u, 65u, 1001u, 100003u}) {
      const std::size_t rasterBytes = LineBytesOf(shape) * height;
      const Bytes whole = RasterBytes(rasterBytes, shape.width + height);
      for (std::size_t length : {rasterBytes, rasterBytes * 2 / 3 + 1, rasterBytes / 2}) {
        const std::string header = HeaderOf(shape, height);
        SCOPED_TRACE(header.substr(0, header.size() - 1) + ", " + std::to_string(length) + " bytes of raster");
        const Bytes raster(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        Bytes file(header.begin(), header.end());
        file.insert(file.end(), raster.begin(), raster.end());
        const HostPath path = WriteTestFile(u"narrow.pnm", file);
        const Bytes want = ModelDecode(shape, height, raster);
        ForEachInstructionSet([&] {
          const bool tall = height > 2000;
          for (std::size_t capacity : {1u, 7u, 64u, 4096u, 262144u}) {
            if (tall && capacity < 4096) continue;
            EXPECT_TRUE(DecodeWithReadAhead(path, capacity, {.patterned = true}) == want) << "read-ahead " << capacity;
          }
          for (std::size_t offset : {1u, 2u, 3u, 30u})
            EXPECT_TRUE(DecodeWithReadAhead(path, 4096, {.offset = offset, .patterned = true}) == want)
                << "buffer offset " << offset;
        });
      }
    }
}

// The kernels on their own: every count of lines from 0 to well past the
// widest block, every narrow line shape, lines read only within their
// bytes (the source is exactly their size, so a read past it is one
// AddressSanitizer sees) and fill bytes kept. The rows start at every
// 4-byte place in a cache line, where the rows before the first that starts
// a line are copied on their own, and at places no row of which starts one;
// the bytes around the rows stay as they were.
TEST(NarrowRowKernels, EveryKernelCopiesEveryCountOfLines) {
  constexpr std::size_t kLine = 64;
  std::vector<std::size_t> places;
  for (std::size_t place = 0; place < kLine; place += kNarrowRowBytes) places.push_back(place);
  for (std::size_t place : {1u, 2u, 3u, 33u}) places.push_back(place);
  const std::pair<const char*, NarrowLines> shapes[] = {
      {"1 byte", NarrowByteLines(1)},
      {"2 bytes", NarrowByteLines(2)},
      {"3 bytes", NarrowByteLines(3)},
      {"a pixel, red and blue exchanged", NarrowPixelLines()},
      {"a 2-byte sample", NarrowHighByteLines(1)},
      {"two 2-byte samples", NarrowHighByteLines(2)},
  };
  for (const auto& [name, lines] : shapes)
    for (std::size_t count = 0; count <= 100; ++count) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(count) + " lines");
      const Bytes source = RasterBytes(count * lines.lineBytes, count);
      // The rows at `at` in `block` as the kernels must leave them.
      const auto withRows = [&](Bytes block, std::size_t at) {
        for (std::size_t j = 0; j < count; ++j)
          for (std::size_t k = 0; k < lines.rowBytes; ++k)
            block[at + j * kNarrowRowBytes + k] = source[(count - 1 - j) * lines.lineBytes + lines.source[k]];
        return block;
      };
      ForEachInstructionSet([&] {
        for (std::size_t place : places) {
          // Whole cache lines around the rows, which start `place` bytes into the second.
          Bytes block = StartingBuffer(count * kNarrowRowBytes + 4 * kLine);
          const std::size_t toLine = (kLine - reinterpret_cast<std::uintptr_t>(block.data()) % kLine) % kLine;
          const std::size_t at = toLine + kLine + place;
          const Bytes want = withRows(block, at);
          CopyNarrowLinesIntoRows(block.data() + at, source.data(), lines, count);
          EXPECT_TRUE(block == want) << "rows " << place << " bytes into a cache line";
        }
      });
    }
}

}  // namespace
