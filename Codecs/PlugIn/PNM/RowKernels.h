// The row kernels: the loops that touch every byte of a raster row. Each
// comes in a scalar version and, on x86, vector versions side by side; the
// processor is asked once which of them it can run.
//
// Rows of an image too large to stay in the last-level cache beside the
// file's pages are written with streaming stores, which go to memory
// without first reading each line of the destination into the cache and
// without pushing the read-ahead out of it; a smaller image, which the host
// reads again right afterwards, keeps ordinary stores and stays in the
// cache for the host.
// Streaming stores are weakly ordered: whoever used them fences once
// before handing the buffer back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "InstructionSet.h"

enum class RowStores { Cached, Streaming };

// Images of at least the last-level cache divided by this (a quarter of
// it) are filled with streaming stores: there a decode followed by the
// host's read of the image took as long with them as with ordinary stores,
// and the decode alone ran faster; smaller images keep ordinary stores and
// stay cached for the host (figures: docs/performance.md, "The constants'
// measurements").
inline constexpr std::uint64_t kStreamingCacheDivisor = 4;

// The stores for an image of `imageBytes` with a last-level cache of `cacheBytes`.
RowStores StoresForImageBytes(std::uint64_t imageBytes, std::uint64_t cacheBytes);

// The same with this processor's last-level cache, asked of the system once.
RowStores StoresForImageBytes(std::uint64_t imageBytes);

// Copies `count` bytes; `in` and `out` do not overlap.
void CopyRowBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores);

// Swaps bytes 0 and 2 of each of `count` consecutive 3-byte pixels: the
// file's red-green-blue becomes the host's blue-green-red, and back.
void SwapRedBlue24(std::uint8_t* pixels, std::size_t count);

// Copies `count` 3-byte pixels from `in` to `out` (the same place, or not
// overlapping at all) with bytes 0 and 2 of each swapped: one pass instead
// of a copy and a swap.
void CopySwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count);

// The same with the stores given; `in` and `out` do not overlap.
void CopyRowSwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores);

// `count` lines of `lineBytes` bytes, one after another from `in`, into
// rows `stride` bytes apart upward from `out`, the last line into the row at
// `out`: a file's lines top down into the host's rows bottom up, filled in
// rising address order. Each row as CopyRowBytes writes it.
void CopyLinesIntoRows(std::uint8_t* out, std::size_t stride, const std::uint8_t* in, std::size_t lineBytes,
                       std::size_t count, RowStores stores);

// The same for lines of `pixels` 3-byte pixels, each row as
// CopyRowSwappingRedBlue24 writes it.
void CopyLinesSwappingRedBlueIntoRows(std::uint8_t* out, std::size_t stride, const std::uint8_t* in, std::size_t pixels,
                                      std::size_t count, RowStores stores);

// Orders every streaming store before the stores that follow.
void FenceStreamingStores();

// How a sample becomes a byte: masked to its significant bits, then shifted
// right to the eight most significant of them.
struct SampleReduction {
  std::uint32_t mask;
  std::uint32_t shift;  // at most 8 for two-byte samples
};

// `count` two-byte samples, most significant byte first, reduced into bytes.
void ReduceTwoByteSamples(const std::uint8_t* in, std::size_t count, SampleReduction reduction, std::uint8_t* out);

// The same for `pixels` 3-sample pixels, with red and blue swapped in each
// pixel stored: one pass over the row instead of two.
void ReduceTwoByteSamplesSwappingRedBlue24(const std::uint8_t* in, std::size_t pixels, SampleReduction reduction,
                                           std::uint8_t* out, RowStores stores);
