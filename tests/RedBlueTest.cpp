// The red-blue swap at every length around its 16-pixel blocks.
#include <gtest/gtest.h>

#include <string>

#include "RowKernels.h"
#include "TestFiles.h"

namespace {

TEST(SwapRedBlue24, SwapsBytesZeroAndTwoOfEveryPixelOnly) {
  for (std::size_t count : {0u, 1u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    SCOPED_TRACE(std::to_string(count) + " pixels");
    Bytes pixels(count * 3 + 1);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes expected = pixels;
    for (std::size_t p = 0; p < count; ++p) std::swap(expected[3 * p], expected[3 * p + 2]);
    Bytes copy(pixels.size(), 0x5A);
    copy.back() = pixels.back();
    CopySwappingRedBlue24(copy.data(), pixels.data(), count);
    EXPECT_EQ(copy, expected) << "copied (the byte after them must stay)";
    SwapRedBlue24(pixels.data(), count);
    EXPECT_EQ(pixels, expected) << "in place (the byte after them must stay)";
  }
}

}  // namespace
