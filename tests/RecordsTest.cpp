// The row arithmetic the host and the plug-in share.
#include <gtest/gtest.h>

#include "PlugInInterface.h"

namespace {

TEST(RowStride, RoundsUpToFourBytesInUnsigned32BitArithmetic) {
  struct Case {
    std::uint32_t width, bitsPerPixel, expected;
  };
  const Case cases[] = {
      {1, 1, 4},   {32, 1, 4},     {33, 1, 8},    {0, 24, 0},     {10, 1, 4},
      {10, 8, 12}, {640, 24, 1920}, {3, 24, 12},  {2, 4, 4},      {9, 4, 8},
      {3, 16, 8},  {3, 32, 12},    {1, 24, 4},
      // width * bpp + 31 wraps in 32 bits, exactly as the host computes it.
      {0xFFFFFFFFu, 1, 0},          {0x80000000u, 8, 0}, {0x7FFFFFFFu, 24, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rowStride(c.width, c.bitsPerPixel), c.expected)
        << "width " << c.width << " at " << c.bitsPerPixel << " bits";
}

TEST(ImageSizeFitsRecords, GuardsTheRowAndBufferArithmetic) {
  struct Case {
    std::int64_t width, height, bitsPerPixel;
    bool fits;
  };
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
  for (const Case& c : cases)
    EXPECT_EQ(ImageSizeFitsRecords(c.width, c.height, c.bitsPerPixel), c.fits)
        << c.width << " x " << c.height << " at " << c.bitsPerPixel;
}

}  // namespace
