// The layout rules the host and the plug-in share.
#include <gtest/gtest.h>

#include <string>

#include "PlugInInterface.h"

namespace {

std::string SizeName(std::int64_t width, std::int64_t height, std::int64_t bitsPerPixel) {
  return std::to_string(width) + " x " + std::to_string(height) + " at " + std::to_string(bitsPerPixel) + " bits";
}

TEST(RowStride, RoundsUpToFourBytesInUnsigned32BitArithmetic) {
  struct Case {
    std::uint32_t width, bitsPerPixel, expected;
  };
  // clang-format off
  const Case cases[] = {
      {1, 1, 4},   {32, 1, 4},     {33, 1, 8},    {0, 24, 0},     {10, 1, 4},
      {10, 8, 12}, {640, 24, 1920}, {3, 24, 12},  {2, 4, 4},      {9, 4, 8},
      {3, 16, 8},  {3, 32, 12},    {1, 24, 4},
      // width * bpp + 31 wraps in 32 bits, exactly as the host computes it.
      {0xFFFFFFFFu, 1, 0},          {0x80000000u, 8, 0}, {0x7FFFFFFFu, 24, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(SizeName(c.width, 1, c.bitsPerPixel));
    EXPECT_EQ(rowStride(c.width, c.bitsPerPixel), c.expected);
  }
}

TEST(BufferSize, IsRowStrideTimesHeightWithoutWrapping) {
  struct Case {
    std::int64_t width, height, bitsPerPixel;
    std::uint64_t expected;
  };
  // clang-format off
  const Case cases[] = {
      {640, 480, 24, 921600},
      {10, 3, 1, 12},
      {3, 2, 8, 8},
      {65536, 65537, 8, 0x100010000u},  // beyond 32 bits: stated, not wrapped
      {0, 5, 24, 0},
      {5, 0, 24, 0},
      {-3, 1, 8, 0},  // no pixels, whatever the row arithmetic would make of it
      {1, -1, 8, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(SizeName(c.width, c.height, c.bitsPerPixel));
    EXPECT_EQ(BufferSize(c.width, c.height, c.bitsPerPixel), c.expected);
  }
}

TEST(ImageSizeFitsRecords, GuardsTheRowAndBufferArithmetic) {
  struct Case {
    std::int64_t width, height, bitsPerPixel;
    bool fits;
  };
  // clang-format off
  const Case cases[] = {
      {0, 0, 24, true},
      {640, 480, 24, true},
      {-1, 1, 8, false},
      {1, -1, 8, false},
      {0xFFFFFFE0, 1, 1, true},           // width + 31 is exactly 2^32 - 1
      {0xFFFFFFE1, 1, 1, false},          // one more wraps the row arithmetic
      {0x7FFFFFFF, 0, 8, false},          // 8 * width overflows 32 bits
      {1024, 1048576, 32, false},         // 4096 * 2^20 = 2^32 bytes
      {1024, 1048575, 32, true},
      {0x7FFFFFFF, 1, 0, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(SizeName(c.width, c.height, c.bitsPerPixel));
    EXPECT_EQ(ImageSizeFitsRecords(c.width, c.height, c.bitsPerPixel), c.fits);
  }
}

TEST(Depths, KnownIndexedAndTheirPalettes) {
  struct Case {
    std::int64_t bitsPerPixel;
    bool host, indexed;
    std::uint32_t paletteEntries;
  };
  // clang-format off
  const Case cases[] = {
      {1, true, true, 2},     {4, true, true, 16},    {8, true, true, 256},  {16, true, false, 0},
      {24, true, false, 0},   {32, true, false, 0},   {0, false, false, 0},  {2, false, false, 0},
      {12, false, false, 0},  {33, false, false, 0},  {-8, false, false, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitsPerPixel) + " bits");
    EXPECT_EQ(IsHostDepth(c.bitsPerPixel), c.host);
    EXPECT_EQ(IsIndexedDepth(c.bitsPerPixel), c.indexed);
    EXPECT_EQ(PaletteEntries(c.bitsPerPixel), c.paletteEntries);
    EXPECT_EQ(PaletteSize(c.bitsPerPixel), 3 * c.paletteEntries);
  }
}

TEST(Expand5To8, RoundsToTheNearestOf255Steps) {
  // round(i * 255 / 31); no i lands exactly on a half.
  for (unsigned i = 0; i < 32; ++i) {
    SCOPED_TRACE("channel " + std::to_string(i));
    EXPECT_EQ(Expand5To8(i), (i * 255 * 2 + 31) / 62);
  }
  EXPECT_EQ(Expand5To8(0), 0);
  EXPECT_EQ(Expand5To8(16), 132);
  EXPECT_EQ(Expand5To8(31), 255);
}

}  // namespace
