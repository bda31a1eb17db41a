// fuzz_decode: the host's reading sequence on arbitrary file contents.
// Recognition on the first bytes, the query, then a pixel buffer of exactly
// rowStride * height bytes and a palette of exactly 2^bpp entries, each its
// own heap block so that AddressSanitizer sees a touch one byte beyond
// either. Beyond memory safety it checks what the host relies on: a refused
// query leaves the record alone, an accepted one changes only its own
// fields, and a file that passed the query decodes with 0; a plain bitmap
// or rows of four bytes decode alike with the chosen kernels and the
// portable path, and so does a plain text with the plain kernel chosen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzFiles.h"
#include "PlainKernels.h"
#include "PlugInInterface.h"
#include "RowKernels.h"

namespace {

// Larger images are skipped: every byte of the buffer costs time on each
// run, and beyond this size no path of the decoder is new (lines of 16 KiB
// and more, read straight into the rows, still fit many times over).
constexpr std::size_t kMaxBufferBytes = 2u << 20;
constexpr std::uint8_t kHostByte = 0xA5;

FormatInfo HostRecord() {
  FormatInfo info;
  std::memset(&info, kHostByte, sizeof info);
  info.size = kFormatInfoSize;
  return info;
}

// Only width, height, bitsPerPixel and the three cleared words may change.
bool OnlyQueryFieldsChanged(const FormatInfo& before, const FormatInfo& after) {
  FormatInfo expected = before;
  expected.width = after.width;
  expected.height = after.height;
  expected.bitsPerPixel = after.bitsPerPixel;
  expected.clearedAt16 = expected.clearedAt32 = expected.clearedAt44 = 0;
  return std::memcmp(&expected, &after, sizeof after) == 0;
}

// Plain bitmaps and rows of four bytes (the narrow rasters) have kernels
// of their own: the ones this processor picks must decode what the
// portable path decodes, into a buffer that held the same bytes.
void CompareBlockKernelsWithPortablePath(const HostPath& path, const FormatInfo& info, const std::uint8_t* data,
                                         const std::uint8_t* decoded, std::size_t bufferBytes) {
  const bool plainBitmap = data[1] == '1';
  const bool narrowRows =
      rowStride(static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.bitsPerPixel)) == 4;
  if ((!plainBitmap && !narrowRows) || DetectedInstructionSet() == InstructionSet::Scalar) return;
  const std::unique_ptr<std::uint8_t[]> portable(new std::uint8_t[bufferBytes]);
  std::memset(portable.get(), kHostByte, bufferBytes);
  UseInstructionSetForTesting(InstructionSet::Scalar);
  const std::int32_t decodedAgain = Dll_DecodeFormat(path.c_str(), &info, portable.get(), nullptr);
  UseInstructionSetForTesting(DetectedInstructionSet());
  if (decodedAgain != ResultOk || std::memcmp(portable.get(), decoded, bufferBytes) != 0)
    FuzzFailure("the chosen kernels decoded other bytes than the portable path");
}

// Decodes again with the plain kernels' portable path and compares: the
// vector kernels must read every plain text exactly as it does.
bool PortablePlainKernelAgrees(const HostPath& path, const FormatInfo& info, const std::uint8_t* pixels,
                               std::size_t bufferBytes) {
  const PlainKernel chosen = ActivePlainKernel();
  if (chosen == PlainKernel::Portable) return true;
  const std::unique_ptr<std::uint8_t[]> portable(new std::uint8_t[bufferBytes]);
  std::memset(portable.get(), kHostByte, bufferBytes);
  UsePlainKernelForTesting(PlainKernel::Portable);
  const std::int32_t decoded = Dll_DecodeFormat(path.c_str(), &info, portable.get(), nullptr);
  UsePlainKernelForTesting(chosen);
  return decoded == ResultOk && std::memcmp(portable.get(), pixels, bufferBytes) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HostPath path = ProcessTempPath("input");
  WriteWholeFile(path, data, size);

  const std::int32_t recognised = Dll_IsFormat(data, 0, size);
  FormatInfo info = HostRecord();
  const FormatInfo before = info;
  const std::int32_t queried = Dll_GetFormatInfo(path.c_str(), &info);
  if (queried != ResultOk) {
    if (std::memcmp(&info, &before, sizeof info) != 0) FuzzFailure("a refused query wrote the record");
    return 0;
  }
  if (!OnlyQueryFieldsChanged(before, info)) FuzzFailure("the query wrote bytes that are the host's");
  if (recognised != 1) FuzzFailure("the query accepted a file that recognition refused");
  if (info.bitsPerPixel != 1 && info.bitsPerPixel != 8 && info.bitsPerPixel != 24)
    FuzzFailure("the query reported a depth the decoder does not deliver");
  if (!ImageSizeFitsRecords(info.width > 0 ? info.width : 0, info.height > 0 ? info.height : 0, info.bitsPerPixel))
    FuzzFailure("the query reported a size the records cannot describe");

  const std::size_t bufferBytes = BufferSize(info.width, info.height, info.bitsPerPixel);
  if (bufferBytes > kMaxBufferBytes) return 0;
  // Separate blocks of the exact sizes; a zero-sized block is still a valid
  // pointer that no byte of may be touched. Filled so that reads are defined.
  const std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[bufferBytes]);
  std::memset(pixels.get(), kHostByte, bufferBytes);
  const std::size_t paletteBytes = PaletteSize(info.bitsPerPixel);
  const std::unique_ptr<std::uint8_t[]> palette(new std::uint8_t[paletteBytes]);
  std::memset(palette.get(), kHostByte, paletteBytes);
  // The host may also pass no palette; let one input bit choose.
  const bool withPalette = (size & 1) == 0;

  const std::int32_t decoded =
      Dll_DecodeFormat(path.c_str(), &info, pixels.get(), withPalette ? palette.get() : nullptr);
  if (decoded != ResultOk) FuzzFailure("a file that passed the query did not decode");
  CompareBlockKernelsWithPortablePath(path, info, data, pixels.get(), bufferBytes);
  if (!PortablePlainKernelAgrees(path, info, pixels.get(), bufferBytes))
    FuzzFailure("the plain kernel chosen and the portable path decoded different pixels");
  return 0;
}
