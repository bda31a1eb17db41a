// The writer's palette look-ups: rows of 8-bit and 4-bit indices into
// 24-bit pixels, and 1-bit rows whose palette makes index 1 white into the
// file's bits (1 black); scalar and vector side by side, chosen by the row
// kernels' instruction set (ActiveInstructionSet, so that a test can force
// one).
#pragma once

#include <cstddef>
#include <cstdint>

// What is the same for every row of an image, worked out once: each
// palette entry's three bytes in the output's order, as one word (the
// fourth byte 0), so that a scalar pixel costs one look-up and one store;
// and the same bytes as three planes of one output byte each, which the
// vector kernels look up many at a time (once a row). Aligned, so that no
// word straddles two cache lines; no more, as the Windows stack promises 16.
struct alignas(16) PaletteTables {
  std::uint8_t entries[256][4];
  std::uint8_t planes[3][256];
};

// Entry `index` of the tables gets the output bytes `first`, `second`, `third`.
void SetPaletteEntry(PaletteTables& tables, unsigned index, std::uint8_t first, std::uint8_t second,
                     std::uint8_t third);

// `count` pixels of one index byte each into 3 * count bytes at `out`;
// nothing beyond them is written.
void ExpandIndexed8(const PaletteTables& tables, const std::uint8_t* in, std::size_t count, std::uint8_t* out);

// The same for `count` pixels of 4-bit indices, two a byte, the high
// nibble first; only entries 0 to 15 are read.
void ExpandIndexed4(const PaletteTables& tables, const std::uint8_t* in, std::size_t count, std::uint8_t* out);

// `count` bytes with every bit inverted; `in` and `out` do not overlap. The
// source is a host row, rarely in a near cache: the wide kernels keep more
// of its lines on their way at once.
void CopyInvertedBits(std::uint8_t* out, const std::uint8_t* in, std::size_t count);
