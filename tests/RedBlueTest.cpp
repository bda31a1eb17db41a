// The row kernels of every instruction set this processor runs, at every
// length around their vector blocks and at every target alignment that
// decides where streaming stores start.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "InstructionSets.h"
#include "Platform.h"
#include "RowKernels.h"
#include "TestFiles.h"

namespace {

Bytes Pattern(std::size_t size, std::size_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  return bytes;
}

// The DLL's processor check is its own (the compiler's cached one need not
// have been set up in a mingw-w64 DLL): it must find what the system says.
TEST(RowKernels, DetectsTheWidestInstructionSetTheSystemAnnounces) {
  const std::string flags = ProcessorFlags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo to compare with";
  const auto has = [&](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  const bool vbmi = has("avx512f") && has("avx512bw") && has("avx512vbmi");
  const InstructionSet expected = vbmi && has("avx2") ? InstructionSet::Avx512Vbmi
                                  : has("avx2")       ? InstructionSet::Avx2
                                  : has("ssse3")      ? InstructionSet::Ssse3
                                  : has("sse2")       ? InstructionSet::Sse2
                                                      : InstructionSet::Scalar;
  EXPECT_EQ(InstructionSetName(DetectedInstructionSet()), std::string(InstructionSetName(expected)));
}

// Streaming stores from a quarter of the last-level cache on, ordinary
// ones below, whatever the cache's size.
TEST(RowKernels, ChoosesStreamingStoresOnlyForImagesTooLargeToStayCached) {
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    std::uint64_t imageBytes, cacheBytes;
    RowStores want;
  } const cases[] = {
      {0, 32 * kMiB, RowStores::Cached},           {8 * kMiB - 1, 32 * kMiB, RowStores::Cached},
      {8 * kMiB, 32 * kMiB, RowStores::Streaming}, {151 * kMiB, 32 * kMiB, RowStores::Streaming},
      {3 * kMiB, 16 * kMiB, RowStores::Cached},    {4 * kMiB, 16 * kMiB, RowStores::Streaming},
      {4 * kMiB, 384 * kMiB, RowStores::Cached},   {~std::uint64_t{0}, ~std::uint64_t{0}, RowStores::Streaming},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StoresForImageBytes(c.imageBytes, c.cacheBytes), c.want)
        << c.imageBytes << " bytes of image, " << c.cacheBytes << " of cache";
  const std::uint64_t quarter = LastLevelCacheBytes() / kStreamingCacheDivisor;
  EXPECT_EQ(StoresForImageBytes(quarter - 1), RowStores::Cached) << "with this processor's cache";
  EXPECT_EQ(StoresForImageBytes(quarter), RowStores::Streaming) << "with this processor's cache";
}

const std::size_t kCounts[] = {0, 1, 5, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 127, 128, 129, 200, 250, 321};

// At every offset modulo 64, as the widest kernel first steps to a cache
// line's start.
TEST(SwapRedBlue24, SwapsBytesZeroAndTwoOfEveryPixelOnly) {
  ForEachInstructionSet([] {
    for (std::size_t offset = 0; offset < 64; ++offset)
      for (std::size_t count : kCounts) {
        SCOPED_TRACE(std::to_string(count) + " pixels at offset " + std::to_string(offset));
        Bytes pixels = Pattern(offset + count * 3 + 1, 1);
        Bytes expected = pixels;
        for (std::size_t p = 0; p < count; ++p) std::swap(expected[offset + 3 * p], expected[offset + 3 * p + 2]);
        Bytes copy(pixels.size(), 0x5A);
        std::copy(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(offset), copy.begin());
        copy.back() = pixels.back();
        CopySwappingRedBlue24(copy.data() + offset, pixels.data() + offset, count);
        EXPECT_EQ(copy, expected) << "copied (the bytes around them must stay)";
        SwapRedBlue24(pixels.data() + offset, count);
        EXPECT_EQ(pixels, expected) << "in place (the bytes around them must stay)";
      }
  });
}

// The row copies with either kind of store, into a target at every offset
// modulo 64 with guard bytes on both sides; streaming stores are fenced as
// the decoder does.
TEST(RowKernels, RowCopiesWriteTheirRowsExactlyWithEitherStores) {
  constexpr std::size_t kGuard = 64;
  ForEachInstructionSet([] {
    for (RowStores stores : {RowStores::Cached, RowStores::Streaming})
      for (std::size_t offset = 0; offset < 64; ++offset)
        for (std::size_t count : kCounts) {
          SCOPED_TRACE(std::string(stores == RowStores::Cached ? "cached" : "streaming") + ", offset " +
                       std::to_string(offset) + ", count " + std::to_string(count));
          const Bytes in = Pattern(count * 6 + 1, offset);  // never empty: memcpy wants a real source
          Bytes block(offset + count * 3 + kGuard, 0xEE);
          CopyRowBytes(block.data() + offset, in.data(), count * 3, stores);
          FenceStreamingStores();
          Bytes expected(block.size(), 0xEE);
          std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count * 3),
                    expected.begin() + static_cast<std::ptrdiff_t>(offset));
          EXPECT_EQ(block, expected) << "bytes";
          std::fill(block.begin(), block.end(), 0xEE);
          CopyRowSwappingRedBlue24(block.data() + offset, in.data(), count, stores);
          FenceStreamingStores();
          for (std::size_t p = 0; p < count; ++p) std::swap(expected[offset + 3 * p], expected[offset + 3 * p + 2]);
          EXPECT_EQ(block, expected) << "pixels swapped";
          // Two-byte samples: 16 significant bits, and 10 (maximum value 1000).
          for (std::uint32_t bits : {16u, 10u}) {
            const std::uint32_t mask = (1u << bits) - 1u;
            const std::uint32_t reduction = bits - 8;
            Bytes reduced(block.size(), 0xEE);
            for (std::size_t i = 0; i < count * 3; ++i)
              reduced[offset + i] =
                  static_cast<std::uint8_t>(((std::uint32_t{in[2 * i]} << 8 | in[2 * i + 1]) & mask) >> reduction);
            std::fill(block.begin(), block.end(), 0xEE);
            ReduceTwoByteSamples(in.data(), count * 3, {mask, reduction}, block.data() + offset);
            EXPECT_EQ(block, reduced) << bits << " bits reduced";
            for (std::size_t p = 0; p < count; ++p) std::swap(reduced[offset + 3 * p], reduced[offset + 3 * p + 2]);
            std::fill(block.begin(), block.end(), 0xEE);
            ReduceTwoByteSamplesSwappingRedBlue24(in.data(), count, {mask, reduction}, block.data() + offset, stores);
            FenceStreamingStores();
            EXPECT_EQ(block, reduced) << bits << " bits reduced, pixels swapped";
          }
        }
  });
}

}  // namespace
