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

}  // namespace
