// Filling the host's rows from the read-ahead. A large image is written
// with streaming stores, which go to memory without first reading each
// line of the destination into the cache and without pushing the
// read-ahead out of it; a smaller one, which the host reads again right
// afterwards, stays with ordinary stores. Streaming stores are weakly
// ordered: whoever used them fences once before handing the buffer back.
#pragma once

#include <cstddef>
#include <cstdint>

enum class RowStores { Cached, Streaming };

// Images of at least this many bytes are filled with streaming stores.
// Measured on a 8192 x 8192 bitmap (8 MiB): 0.9 of a bare read's speed
// with them against 0.7 without, and no slower when the host then reads
// the whole buffer; smaller images, which stay in the cache for the host,
// keep the ordinary stores.
inline constexpr std::uint64_t kStreamingImageBytes = 8u << 20;

// Copies `count` bytes; `in` and `out` do not overlap.
void CopyRowBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores);

// Copies `count` 3-byte pixels with bytes 0 and 2 of each swapped; `in` and
// `out` do not overlap.
void CopyRowSwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores);

// Orders every streaming store before the stores that follow.
void FenceStreamingStores();

// `count` two-byte samples, most significant byte first, masked with `mask`
// and shifted right by `reduction` (at most 8) into bytes.
void ReduceTwoByteSamples(const std::uint8_t* in, std::size_t count, std::uint32_t mask, std::uint32_t reduction,
                          std::uint8_t* out);

// The same for `pixels` 3-sample pixels, with red and blue swapped in each
// pixel stored: one pass over the row instead of two.
void ReduceTwoByteSamplesSwappingRedBlue24(const std::uint8_t* in, std::size_t pixels, std::uint32_t mask,
                                           std::uint32_t reduction, std::uint8_t* out, RowStores stores);
