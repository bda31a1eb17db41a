// Swapping red and blue in packed 24-bit pixels: the file's red-green-blue
// becomes the host's blue-green-red, and back. Both directions are the same
// swap of bytes 0 and 2 of each pixel.
#pragma once

#include <cstddef>
#include <cstdint>

// Swaps bytes 0 and 2 of each of `count` consecutive 3-byte pixels.
void SwapRedBlue24(std::uint8_t* pixels, std::size_t count);

// Copies `count` 3-byte pixels from `in` to `out` (the same place, or not
// overlapping at all) with bytes 0 and 2 of each swapped: one pass instead
// of a copy and a swap.
void CopySwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count);

// The same with streaming stores (see RowCopy.h), for targets that are not
// read again soon; `in` and `out` do not overlap.
void CopyStreamingSwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count);
