// What each magic means: one row of facts per magic, the only place a kind
// of file is described. The header reader copies its row into the header,
// and the raster code asks the header, never this table: its kind and
// encoding choose the decoder (bits for a bitmap, samples otherwise; plain
// or raw), its channels, depth and red-blue exchange how that one delivers.
// Internal to the reader.
#pragma once

#include <cstdint>

#include "PnmKinds.h"

struct MagicFacts {
  std::uint16_t magic;  // first byte * 256 + second byte
  PnmKind kind;
  PnmEncoding encoding;
  std::int32_t channels;      // samples a pixel
  std::int32_t bitsPerPixel;  // the delivery depth
  bool hasMaxValue;           // the header states a maximum value
  bool swapsRedBlue;          // the file's red-green-blue becomes the host's blue-green-red
};

constexpr std::uint16_t Magic(char second) { return static_cast<std::uint16_t>('P' * 256 + second); }

inline constexpr MagicFacts kMagics[] = {
    {Magic('1'), PnmKind::Bitmap, PnmEncoding::Plain, 1, 1, false, false},
    {Magic('2'), PnmKind::Graymap, PnmEncoding::Plain, 1, 8, true, false},
    {Magic('3'), PnmKind::Pixmap, PnmEncoding::Plain, 3, 24, true, true},
    {Magic('4'), PnmKind::Bitmap, PnmEncoding::Raw, 1, 1, false, false},
    {Magic('5'), PnmKind::Graymap, PnmEncoding::Raw, 1, 8, true, false},
    {Magic('6'), PnmKind::Pixmap, PnmEncoding::Raw, 3, 24, true, true},
};

// The row of a magic, or null for a magic of no kind.
constexpr const MagicFacts* FactsOfMagic(std::uint16_t magic) {
  for (const MagicFacts& facts : kMagics)
    if (facts.magic == magic) return &facts;
  return nullptr;
}

// The plain and the raw magic of a kind differ in their encoding alone, so
// that a kind has one depth, one channel count and one colour order.
constexpr bool MagicsOfAKindAgree() {
  for (const MagicFacts& a : kMagics)
    for (const MagicFacts& b : kMagics)
      if (a.kind == b.kind && (a.channels != b.channels || a.bitsPerPixel != b.bitsPerPixel ||
                               a.hasMaxValue != b.hasMaxValue || a.swapsRedBlue != b.swapsRedBlue))
        return false;
  return true;
}
static_assert(MagicsOfAKindAgree());
