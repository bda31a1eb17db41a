// The writer's palette look-ups and bit inversion, every instruction set's
// kernels forced in turn against the pixels the palette itself gives: widths around each
// kernel's block (16, 32, 64 pixels) and odd ones, both byte orders, rows
// with their fill bytes, and nothing written past a row's pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "InstructionSets.h"
#include "PaletteKernels.h"
#include "PnmWriter.h"
#include "TestFiles.h"

namespace {

constexpr std::uint8_t kCanary = 0xA5;

std::uint32_t NextRandom(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// Exactly the palette's bytes, so that a look-up past its last entry shows
// under the address sanitizer.
Bytes RandomPalette(std::uint32_t bpp, std::uint32_t seed) {
  Bytes palette(PaletteSize(bpp));
  for (std::uint8_t& byte : palette) byte = static_cast<std::uint8_t>(NextRandom(seed));
  return palette;
}

// Rows of random indices; the fill bytes past each row's pixels too, which
// no kernel may take for pixels.
Bytes RandomRows(std::uint32_t width, std::uint32_t bpp, std::uint32_t rows, std::uint32_t seed) {
  Bytes pixels(std::size_t{rowStride(width, bpp)} * rows);
  for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(NextRandom(seed));
  return pixels;
}

unsigned IndexAt(const std::uint8_t* row, std::uint32_t bpp, std::size_t x) {
  return bpp == 8 ? row[x] : (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15u);
}

// The row as the palette says, red-green-blue or blue-green-red.
Bytes Expected(const Bytes& pixels, const Bytes& palette, std::uint32_t width, std::uint32_t bpp, std::uint32_t row,
               ChannelOrder order) {
  const std::uint8_t* source = pixels.data() + std::size_t{row} * rowStride(width, bpp);
  Bytes out;
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* entry = palette.data() + 3 * IndexAt(source, bpp, x);
    if (order == ChannelOrder::RedGreenBlue)
      out.insert(out.end(), {entry[0], entry[1], entry[2]});
    else
      out.insert(out.end(), {entry[2], entry[1], entry[0]});
  }
  return out;
}

std::vector<std::uint32_t> Widths() {
  std::vector<std::uint32_t> widths;
  for (std::uint32_t width = 0; width <= 200; ++width) widths.push_back(width);
  for (std::uint32_t width : {255u, 256u, 257u, 511u, 1023u, 1024u, 1025u, 4097u}) widths.push_back(width);
  return widths;
}

TEST(PaletteKernels, EveryKernelGivesThePalettesPixelsAndNothingMore) {
  ForEachInstructionSet([] {
    std::uint32_t seed = 1;
    for (const std::uint32_t bpp : {4u, 8u})
      for (const std::uint32_t width : Widths())
        for (const ChannelOrder order : {ChannelOrder::RedGreenBlue, ChannelOrder::BlueGreenRed}) {
          SCOPED_TRACE(std::to_string(bpp) + "-bit, " + std::to_string(width) + " pixels, " +
                       (order == ChannelOrder::RedGreenBlue ? "red first" : "blue first"));
          const Bytes palette = RandomPalette(bpp, ++seed);
          const Bytes pixels = RandomRows(width, bpp, 3, ++seed);
          const RowConversion conversion = MakeRowConversion(palette.data(), width, bpp, order);
          for (std::uint32_t row = 0; row < 3; ++row) {
            Bytes out(3 * std::size_t{width} + 64, kCanary);
            ConvertRow(conversion, pixels.data(), row, out.data());
            const Bytes want = Expected(pixels, palette, width, bpp, row, order);
            ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.size())), want)
                << "row " << row;
            ASSERT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(want.size()), out.end()), Bytes(64, kCanary))
                << "written past the row's pixels";
          }
        }
  });
}

// The kernels straight, from every place in a block: a row that starts
// anywhere in memory, and every palette entry in use, the highest included.
TEST(PaletteKernels, EveryKernelTakesEveryEntryFromAnyPlace) {
  PaletteTables tables{};
  for (unsigned i = 0; i < 256; ++i)
    SetPaletteEntry(tables, i, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i ^ 0x5A),
                    static_cast<std::uint8_t>(255 - i));
  Bytes indices(600);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  ForEachInstructionSet([&] {
    for (const std::size_t start : {0u, 1u, 3u, 17u, 63u})
      for (const std::size_t count : {64u, 65u, 130u, 300u, 511u}) {
        SCOPED_TRACE("from " + std::to_string(start) + ", " + std::to_string(count) + " pixels");
        Bytes out8(3 * count + 1, kCanary);
        ExpandIndexed8(tables, indices.data() + start, count, out8.data() + 1);
        Bytes out4(3 * count + 1, kCanary);
        ExpandIndexed4(tables, indices.data() + start, count, out4.data() + 1);
        for (std::size_t x = 0; x < count; ++x) {
          const unsigned index8 = indices[start + x];
          const unsigned index4 = IndexAt(indices.data() + start, 4, x);
          ASSERT_EQ(out8[1 + 3 * x], index8) << x;
          ASSERT_EQ(out8[2 + 3 * x], index8 ^ 0x5A) << x;
          ASSERT_EQ(out8[3 + 3 * x], 255 - index8) << x;
          ASSERT_EQ(out4[1 + 3 * x], index4) << x;
          ASSERT_EQ(out4[2 + 3 * x], index4 ^ 0x5A) << x;
          ASSERT_EQ(out4[3 + 3 * x], 255 - index4) << x;
        }
        EXPECT_EQ(out8[0], kCanary);
        EXPECT_EQ(out4[0], kCanary);
      }
  });
}

// The bitmap rows whose palette makes index 1 white: every bit inverted,
// around each kernel's step (32, 64, 128 and 256 bytes), from any place.
TEST(PaletteKernels, EveryKernelInvertsEveryBitAndNothingMore) {
  Bytes in(1200);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
  ForEachInstructionSet([&] {
    for (const std::size_t start : {0u, 1u, 33u})
      for (std::size_t count = 0; count <= 1100; count += count < 300 ? 1 : 97) {
        Bytes out(count + 2, kCanary);
        CopyInvertedBits(out.data() + 1, in.data() + start, count);
        for (std::size_t i = 0; i < count; ++i)
          ASSERT_EQ(out[1 + i], static_cast<std::uint8_t>(~in[start + i])) << count << " bytes from " << start;
        ASSERT_EQ(out.front(), kCanary);
        ASSERT_EQ(out.back(), kCanary) << count << " bytes from " << start;
      }
  });
}

// Rows of 4 bytes, bottom up, into lines: pixels of 3 bytes with red and
// blue exchanged, 8-bit indices through the palette, and bitmap lines of 1 to 4 bytes as they are or inverted;
// counts around the shuffles' four rows, nothing written past the lines.
TEST(PaletteKernels, EveryKernelTakesNarrowRowsIntoLines) {
  Bytes rows(4 * 1100);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 37 + i / 251);
  std::vector<std::size_t> counts;
  for (std::size_t count = 0; count <= 40; ++count) counts.push_back(count);
  counts.push_back(1023);
  counts.push_back(1100);
  ForEachInstructionSet([&] {
    for (const std::size_t count : counts) {
      // The first line's row is the highest.
      const auto row = [&](std::size_t line) { return rows.data() + 4 * (count - 1 - line); };
      Bytes pixels(3 * count + 16, kCanary);
      NarrowPixelsIntoLines(pixels.data(), rows.data(), count);
      for (std::size_t line = 0; line < count; ++line) {
        ASSERT_EQ(pixels[3 * line], row(line)[2]) << count << " rows, line " << line;
        ASSERT_EQ(pixels[3 * line + 1], row(line)[1]) << count << " rows, line " << line;
        ASSERT_EQ(pixels[3 * line + 2], row(line)[0]) << count << " rows, line " << line;
      }
      ASSERT_EQ(Bytes(pixels.end() - 16, pixels.end()), Bytes(16, kCanary)) << count << " rows";
      PaletteTables tables{};
      for (unsigned i = 0; i < 256; ++i)
        SetPaletteEntry(tables, i, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1),
                        static_cast<std::uint8_t>(i ^ 0xC3));
      Bytes indexed(3 * count + 16, kCanary);
      NarrowIndexed8IntoLines(tables, indexed.data(), rows.data(), count);
      for (std::size_t line = 0; line < count; ++line) {
        const unsigned index = row(line)[0];
        ASSERT_EQ(Bytes(indexed.begin() + static_cast<std::ptrdiff_t>(3 * line),
                        indexed.begin() + static_cast<std::ptrdiff_t>(3 * line + 3)),
                  Bytes({static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index + 1),
                         static_cast<std::uint8_t>(index ^ 0xC3)}))
            << count << " rows, line " << line;
      }
      ASSERT_EQ(Bytes(indexed.end() - 16, indexed.end()), Bytes(16, kCanary)) << count << " rows";
      for (std::size_t lineBytes = 1; lineBytes <= 4; ++lineBytes)
        for (const std::uint8_t flip : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
          Bytes lines(lineBytes * count + 16, kCanary);
          NarrowBitmapRowsIntoLines(lines.data(), rows.data(), count, lineBytes, flip);
          for (std::size_t line = 0; line < count; ++line)
            for (std::size_t i = 0; i < lineBytes; ++i)
              ASSERT_EQ(lines[line * lineBytes + i], row(line)[i] ^ flip)
                  << count << " rows of " << lineBytes << " bytes, line " << line;
          ASSERT_EQ(Bytes(lines.end() - 16, lines.end()), Bytes(16, kCanary)) << count << " rows of " << lineBytes;
        }
    }
  });
}

}  // namespace
