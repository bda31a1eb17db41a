// Host rows of every depth turned into 24-bit pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PnmWriter.h"
#include "TestFiles.h"

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02X ", bytes[i]);
    text += digits;
  }
  return text;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// A freshly allocated row of rowStride(width, 24) bytes holding buffer row
// `row` in blue-green-red order, released with std::free; null when the row
// is not convertible.
std::uint8_t* ConvertRowToBgr24(const PixelBuffer* pixels, const Palette* palette, std::uint32_t width,
                                std::uint32_t bpp, std::uint32_t row) {
  if (pixels == nullptr || !RowIsConvertible(palette, width, bpp, row)) return nullptr;
  // At least one byte, so that an empty row is still a row and not "no block".
  const std::size_t size = rowStride(width, 24);
  auto* out = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (out != nullptr) ConvertRow(MakeRowConversion(palette, width, bpp, ChannelOrder::BlueGreenRed), pixels, row, out);
  return out;
}

// Every entry distinct and every channel distinct: red i, green i ^ 0x80,
// blue 255 - i. Entry 1 is blue-green-red FE 81 01, entry 15 F0 8F 0F.
Bytes DistinctPalette() {
  Bytes palette;
  for (unsigned i = 0; i < 256; ++i) {
    palette.push_back(static_cast<std::uint8_t>(i));
    palette.push_back(static_cast<std::uint8_t>(i ^ 0x80));
    palette.push_back(static_cast<std::uint8_t>(255 - i));
  }
  return palette;
}

// The same pixels with bytes 0 and 2 of each exchanged.
Bytes SwappedPixels(const Bytes& pixels, std::size_t width) {
  Bytes swapped(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(3 * width));
  for (std::size_t x = 0; x < width; ++x) std::swap(swapped[3 * x], swapped[3 * x + 2]);
  return swapped;
}

struct ConvertCase {
  const char* name;
  std::uint32_t bpp, width, row;
  Bytes pixels;  // whole buffer rows, fill bytes included
  Bytes want;    // blue-green-red; at 24 bits the whole row with its fill
};

TEST(ConvertRowToBgr24, ConvertsEveryDepth) {
  const Bytes palette = DistinctPalette();
  // clang-format off
  const ConvertCase cases[] = {
      {"16-bit all fifteen colour bits", 16, 1, 0, BytesOf("\xFF\x7F\xAA\xAA"), BytesOf("\xFF\xFF\xFF")},
      {"16-bit only bit 15", 16, 1, 0, BytesOf("\x00\x80\xAA\xAA"), BytesOf("\x00\x00\x00")},
      {"16-bit five lowest bits", 16, 1, 0, BytesOf("\x1F\x00\xAA\xAA"), BytesOf("\xFF\x00\x00")},
      {"16-bit only red", 16, 1, 0, BytesOf("\x00\x7C\xAA\xAA"), BytesOf("\x00\x00\xFF")},
      {"16-bit lowest bit of each channel", 16, 1, 0, BytesOf("\x21\x04\xAA\xAA"), BytesOf("\x08\x08\x08")},
      {"16-bit two pixels", 16, 2, 0, BytesOf("\x10\x00\xE0\x03"), BytesOf("\x84\x00\x00\x00\xFF\x00")},
      {"4-bit high nibble first", 4, 3, 0, BytesOf("\x1F\x20\xAA\xAA"),
       BytesOf("\xFE\x81\x01" "\xF0\x8F\x0F" "\xFD\x82\x02")},
      {"1-bit most significant bit first", 1, 8, 0, BytesOf("\x80\xFF\xFF\xFF"),
       BytesOf("\xFE\x81\x01" "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00"
               "\xFF\x80\x00" "\xFF\x80\x00")},
      {"1-bit tenth pixel in the second byte", 1, 10, 0, BytesOf("\x00\x40\xFF\xFF"),
       BytesOf("\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00"
               "\xFF\x80\x00" "\xFF\x80\x00" "\xFF\x80\x00" "\xFE\x81\x01")},
      {"8-bit indices", 8, 3, 0, BytesOf("\x00\x01\xFF\xAA"), BytesOf("\xFF\x80\x00" "\xFE\x81\x01" "\x00\x7F\xFF")},
      {"8-bit row 0 is the bottom line", 8, 1, 0, BytesOf("\x01\xAA\xAA\xAA\x02\xAA\xAA\xAA"),
       BytesOf("\xFE\x81\x01")},
      {"8-bit row 1 is the next line up", 8, 1, 1, BytesOf("\x01\xAA\xAA\xAA\x02\xAA\xAA\xAA"),
       BytesOf("\xFD\x82\x02")},
      {"24-bit one copy with the fill bytes", 24, 1, 0, BytesOf("\x01\x02\x03\xEE"), BytesOf("\x01\x02\x03\xEE")},
      {"24-bit second row", 24, 2, 1, BytesOf("\x01\x02\x03\x04\x05\x06\xEE\xEE\x11\x12\x13\x14\x15\x16\xDD\xDD"),
       BytesOf("\x11\x12\x13\x14\x15\x16\xDD\xDD")},
      {"32-bit drops the fourth byte", 32, 2, 0, BytesOf("\x01\x02\x03\xAA\x04\x05\x06\x55"),
       BytesOf("\x01\x02\x03\x04\x05\x06")},
  };
  // clang-format on
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The palette is handed over only where the depth needs it.
    const Palette* pal = IsIndexedDepth(c.bpp) ? palette.data() : nullptr;
    std::uint8_t* row = ConvertRowToBgr24(c.pixels.data(), pal, c.width, c.bpp, c.row);
    EXPECT_NE(row, nullptr);
    if (row != nullptr) {
      const Bytes have(row, row + c.want.size());
      std::free(row);
      EXPECT_EQ(have, c.want) << "have " << Hex(have) << ", want " << Hex(c.want);
    }

    // The pixmap writer's fused exchange: the same pixels in red-green-blue.
    Bytes rgb(rowStride(c.width, 24));
    ConvertRow(MakeRowConversion(pal, c.width, c.bpp, ChannelOrder::RedGreenBlue), c.pixels.data(), c.row, rgb.data());
    const Bytes wantRgb = SwappedPixels(c.want, c.width);
    const Bytes haveRgb(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(wantRgb.size()));
    EXPECT_EQ(haveRgb, wantRgb) << "in red-green-blue: have " << Hex(haveRgb) << ", want " << Hex(wantRgb);
  }
}

struct RefusedRow {
  const char* name;
  std::uint32_t bpp, width, row;
  bool withPalette;
};

TEST(ConvertRowToBgr24, RefusesRowsItCannotDefine) {
  const Bytes palette = DistinctPalette();
  const Bytes pixels(16, 0xAA);
  const RefusedRow cases[] = {
      {"depth 0", 0, 1, 0, true},
      {"depth 2", 2, 1, 0, true},
      {"depth 15", 15, 1, 0, true},
      {"depth 33", 33, 1, 0, true},
      {"1-bit without a palette", 1, 1, 0, false},
      {"4-bit without a palette", 4, 1, 0, false},
      {"8-bit without a palette", 8, 1, 0, false},
      {"24-bit result row beyond 32 bits", 4, 200000000, 0, true},
      {"source row beyond 32 bits", 32, 1024, 1048575, true},
  };
  for (const RefusedRow& c : cases) {
    SCOPED_TRACE(c.name);
    const Palette* pal = c.withPalette ? palette.data() : nullptr;
    std::uint8_t* row = ConvertRowToBgr24(pixels.data(), pal, c.width, c.bpp, c.row);
    EXPECT_EQ(row, nullptr);
    std::free(row);
  }
}

}  // namespace
