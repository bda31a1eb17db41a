// The writer's palette look-ups: rows of 8-bit and 4-bit indices into
// 24-bit pixels, and 1-bit rows whose palette makes index 1 white into the
// file's bits (1 black); scalar and vector side by side, chosen by the row
// kernels' instruction set (ActiveInstructionSet, so that a test can force
// one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Rows narrower than a vector block go through the scalar loops below,
// inline in the writer's loop: for a tall image of narrow rows a call and
// the choice of kernel a row would cost more than the row.
inline constexpr std::size_t kNarrowestVectorPixels = 16;
inline constexpr std::size_t kNarrowestVectorBytes = 32;

// The vector kernels' share of a row: the pixels (or bytes) they did, from
// the first; the caller does the rest with the scalar loops.
std::size_t ExpandIndexed8Blocks(const PaletteTables& tables, const std::uint8_t* in, std::size_t count,
                                 std::uint8_t* out);
std::size_t ExpandIndexed4Blocks(const PaletteTables& tables, const std::uint8_t* in, std::size_t count,
                                 std::uint8_t* out);
std::size_t CopyInvertedBitsBlocks(std::uint8_t* out, const std::uint8_t* in, std::size_t count);

// Pixels `first` to `count` - 1, each index from `indexOf(x)`. Four bytes
// are stored per pixel; the fourth is overwritten by the next pixel, and
// the last pixel, which has no next one, is stored exactly.
template <typename IndexOf>
inline void ExpandIndexedScalar(const PaletteTables& tables, std::size_t first, std::size_t count, std::uint8_t* out,
                                IndexOf indexOf) {
  if (first >= count) return;
  const std::size_t last = count - 1;
  for (std::size_t x = first; x < last; ++x) std::memcpy(out + 3 * x, tables.entries[indexOf(x)], 4);
  std::memcpy(out + 3 * last, tables.entries[indexOf(last)], 3);
}

// `count` pixels of one index byte each into 3 * count bytes at `out`;
// nothing beyond them is written.
inline void ExpandIndexed8(const PaletteTables& tables, const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
  const std::size_t done = count >= kNarrowestVectorPixels ? ExpandIndexed8Blocks(tables, in, count, out) : 0;
  ExpandIndexedScalar(tables, done, count, out, [in](std::size_t x) { return in[x]; });
}

// The same for `count` pixels of 4-bit indices, two a byte, the high
// nibble first; only entries 0 to 15 are read.
inline void ExpandIndexed4(const PaletteTables& tables, const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
  const std::size_t done = count >= kNarrowestVectorPixels ? ExpandIndexed4Blocks(tables, in, count, out) : 0;
  ExpandIndexedScalar(tables, done, count, out, [in](std::size_t x) {
    const unsigned pair = in[x / 2];
    return x % 2 == 0 ? pair >> 4 : pair & 15u;
  });
}

// `count` bytes with every bit inverted; `in` and `out` do not overlap. The
// source is a host row, rarely in a near cache: the wide kernels keep more
// of its lines on their way at once.
inline void CopyInvertedBits(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  const std::size_t done = count >= kNarrowestVectorBytes ? CopyInvertedBitsBlocks(out, in, count) : 0;
  for (std::size_t i = done; i < count; ++i) out[i] = static_cast<std::uint8_t>(~in[i]);
}

// ---- Rows of four bytes, an image one pixel wide ----------------------------

// `count` rows of 4 bytes, the first line's row at the highest address and
// each next one 4 bytes lower (the host's rows bottom up, one pixel wide at
// 24 or 32 bits), into `count` lines of 3 bytes each with the row's bytes
// 0 and 2 exchanged: blue-green-red into the file's red-green-blue.
// `lowest` is the last line's row. Several rows a shuffle; nothing beyond
// the 3 * count bytes is written.
void NarrowPixelsIntoLines(std::uint8_t* out, const std::uint8_t* lowest, std::size_t count);

// The same for rows of one 8-bit index (an indexed image one pixel wide)
// into the entries' 3 bytes, once a block rather than once a row.
void NarrowIndexed8IntoLines(const PaletteTables& tables, std::uint8_t* out, const std::uint8_t* lowest,
                             std::size_t count);

// The same for bitmap rows of 4 bytes into lines of `lineBytes` (1 to 4)
// bytes each, every byte exclusive-or `flip` (0, or 0xFF to invert).
void NarrowBitmapRowsIntoLines(std::uint8_t* out, const std::uint8_t* lowest, std::size_t count, std::size_t lineBytes,
                               std::uint8_t flip);
