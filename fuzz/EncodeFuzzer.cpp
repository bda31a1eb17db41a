// fuzz_encode: the save export on arbitrary records, buffers and palettes,
// and the files it writes read back through our own decoder.
//
// Input layout: a flags byte; width, height and depth (small and valid
// unless the flags ask for raw 32-bit values); then the palette bytes and
// the pixel bytes, repeated or cut to the sizes the record implies. The
// pixel buffer and the palette are separate heap blocks of exactly the
// implied sizes, so a touch one byte beyond either is caught.
//
// Where the round trip must be exact it is compared: 24 bits go out as P6
// and come back as the same blue-green-red pixels; 1 bit goes out as P4 and
// comes back as the same bits, or all inverted when palette entry 1 is white.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzFiles.h"
#include "PlugInInterface.h"

namespace {

// Encoding writes the whole image to disk; keep single runs fast.
constexpr std::size_t kMaxBufferBytes = 4u << 20;
constexpr std::int32_t kDepths[] = {1, 4, 8, 16, 24, 32};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

std::uint32_t TakeBytes(Input& input, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = input.position < input.size ? input.data[input.position++] : 0;
    value = value << 8 | byte;
  }
  return value;
}

// The rest of the input, repeated to fill `size` bytes (zeros if none is left).
void FillFromInput(const Input& input, std::uint8_t* destination, std::size_t size) {
  const std::size_t left = input.size - input.position;
  for (std::size_t i = 0; i < size; ++i) destination[i] = left != 0 ? input.data[input.position + i % left] : 0;
}

FormatInfo RecordFromInput(Input& input) {
  FormatInfo info;
  std::memset(&info, 0xA5, sizeof info);  // every other field is the host's noise
  const std::uint32_t flags = TakeBytes(input, 1);
  if ((flags & 0x80u) != 0) {
    info.size = TakeBytes(input, 4);
    info.width = static_cast<std::int32_t>(TakeBytes(input, 4));
    info.height = static_cast<std::int32_t>(TakeBytes(input, 4));
    info.bitsPerPixel = static_cast<std::int32_t>(TakeBytes(input, 4));
  } else {
    info.size = kFormatInfoSize;
    info.width = static_cast<std::int32_t>(TakeBytes(input, 2) % 300);
    info.height = static_cast<std::int32_t>(TakeBytes(input, 1) % 64);
    info.bitsPerPixel = kDepths[flags % 6];
  }
  return info;
}

// 0 for a size the records cannot describe, which has no buffer to size.
std::size_t ImpliedBufferBytes(const FormatInfo& info) {
  if (!ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel)) return 0;
  return BufferSize(info.width, info.height, info.bitsPerPixel);
}

struct ReadBack {
  FormatInfo info;
  std::vector<std::uint8_t> pixels;
};

ReadBack DecodeWritten(const HostPath& path) {
  ReadBack back{};
  back.info.size = kFormatInfoSize;
  if (Dll_GetFormatInfo(path.c_str(), &back.info) != ResultOk) FuzzFailure("a written file does not query");
  back.pixels.assign(ImpliedBufferBytes(back.info) + 1, 0);  // +1: a valid pointer for empty images
  std::uint8_t palette[PaletteSize(8)];
  if (Dll_DecodeFormat(path.c_str(), &back.info, back.pixels.data(), palette) != ResultOk)
    FuzzFailure("a written file does not decode");
  return back;
}

void CompareRoundTrip(const FormatInfo& info, const std::uint8_t* pixels, const std::uint8_t* palette,
                      const HostPath& path) {
  const ReadBack back = DecodeWritten(path);
  if (back.info.width != info.width || back.info.height != info.height || back.info.bitsPerPixel != info.bitsPerPixel)
    FuzzFailure("the file reads back with another size or depth");
  const std::size_t stride =
      rowStride(static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.bitsPerPixel));
  for (std::size_t row = 0; row < static_cast<std::size_t>(info.height); ++row) {
    const std::uint8_t* written = pixels + row * stride;
    const std::uint8_t* read = back.pixels.data() + row * stride;
    if (info.bitsPerPixel == 24) {
      if (std::memcmp(written, read, static_cast<std::size_t>(info.width) * 3) != 0)
        FuzzFailure("a 24-bit row came back changed");
    } else {
      const bool inverted = IndexOneIsWhite(palette);
      const std::size_t width = static_cast<std::size_t>(info.width);
      for (std::size_t x = 0; x < width; ++x) {
        const unsigned bit = 7u - static_cast<unsigned>(x % 8);
        const bool before = ((static_cast<unsigned>(written[x / 8]) >> bit) & 1u) != 0;
        const bool after = ((static_cast<unsigned>(read[x / 8]) >> bit) & 1u) != 0;
        if (after != (before != inverted)) FuzzFailure("a 1-bit row came back changed");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HostPath path = ProcessTempPath("output");
  Input input{data, size, 0};
  const FormatInfo info = RecordFromInput(input);
  const std::size_t bufferBytes = ImpliedBufferBytes(info);
  if (bufferBytes > kMaxBufferBytes) return 0;
  const std::size_t paletteBytes = PaletteSize(info.bitsPerPixel);
  const std::unique_ptr<std::uint8_t[]> palette(new std::uint8_t[paletteBytes]);
  FillFromInput(input, palette.get(), paletteBytes);
  input.position += std::min(paletteBytes, input.size - input.position);
  const std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[bufferBytes]);
  FillFromInput(input, pixels.get(), bufferBytes);

  const std::int32_t encoded = Dll_EncodeFormat(path.c_str(), &info, pixels.get(), palette.get());
  if (encoded != ResultOk || info.width <= 0 || info.height <= 0) return 0;
  if (bufferBytes == 0) FuzzFailure("an image the records cannot describe was written");
  if (info.bitsPerPixel == 1 || info.bitsPerPixel == 24) CompareRoundTrip(info, pixels.get(), palette.get(), path);
  return 0;
}
