/*
 * Drives the loaded module through the calls a host makes, and turns the results into forms the
 * benchmark can check. Loading fills a table of function pointers that may stay null, so the two
 * Missing functions have to be asked before anything is called through it. Decoding is split in
 * two for warm buffers, one call that queries and allocates and a later one that queries and
 * decodes into the same buffers, while a third function does it all at once for fresh memory. What
 * the decode leaves in the buffers is then unpacked into plain samples and its palette compared on
 * its own.
 */
#include "OurModule.h"

namespace {

// The cast cannot check a signature, so the type given here must match the export's real
// parameters.
template <typename Function>
Function Export(ModuleHandle handle, const char* name) {
  return reinterpret_cast<Function>(FindExport(handle, name));
}

// Allocation and the check for room both size the rows here, so they cannot disagree. Call it only
// once ImageSizeFitsRecords has accepted the same record.
std::size_t PixelBytesFor(const FormatInfo& info) { return BufferSize(info.width, info.height, info.bitsPerPixel); }

}  // namespace

HostPath HostPathOf(const std::filesystem::path& path) { return HostPathOf(std::u16string_view(path.u16string())); }

OurModule LoadOurModule(const std::u16string& path) {
  OurModule module;
  module.handle = LoadModule(path, module.loadError);
  if (module.handle == nullptr) return module;
  // An export that is not found leaves its pointer null without failing the load, so a module that
  // only encodes can still be used for encoding.
  module.getFormatInfo = Export<GetFormatInfoFunction>(module.handle, "Dll_GetFormatInfo");
  module.decodeFormat = Export<DecodeFormatFunction>(module.handle, "Dll_DecodeFormat");
  module.encodeFormat = Export<EncodeFormatFunction>(module.handle, "Dll_EncodeFormat");
  return module;
}

std::string MissingDecodeExports(const OurModule& module) {
  // Tested first because a module that did not load has null pointers too, and would otherwise be
  // reported as lacking an export.
  if (module.handle == nullptr) return "skipped: the module does not load: " + module.loadError;
  if (module.getFormatInfo == nullptr) return "skipped: the module does not export Dll_GetFormatInfo";
  if (module.decodeFormat == nullptr) return "skipped: the module does not export Dll_DecodeFormat";
  return {};
}

std::string MissingEncodeExport(const OurModule& module) {
  if (module.handle == nullptr) return "skipped: the module does not load: " + module.loadError;
  if (module.encodeFormat == nullptr) return "skipped: the module does not export Dll_EncodeFormat";
  return {};
}

std::string QueryAndAllocate(const OurModule& module, const HostPath& path, Placement placement, HostBuffers& buffers) {
  buffers.info = FormatInfo{};
  buffers.info.size = kFormatInfoSize;
  const std::int32_t result = module.getFormatInfo(path.c_str(), &buffers.info);
  if (result != ResultOk) return "Dll_GetFormatInfo returned " + std::to_string(result);
  const FormatInfo& info = buffers.info;
  if (!ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel))
    return "Dll_GetFormatInfo reported an impossible size " + std::to_string(info.width) + "x" +
           std::to_string(info.height) + "x" + std::to_string(info.bitsPerPixel);
  // Drops the old block before asking for the new one. With the assignment below alone, both would
  // be alive during the allocation, raising the peak and keeping the allocator from reusing the
  // freed block.
  buffers.pixels = HostBlock();
  buffers.pixels = AllocateHostBlock(PixelBytesFor(info), placement);
  if (buffers.pixels.data == nullptr) return "cannot allocate " + std::to_string(PixelBytesFor(info)) + " bytes";
  buffers.palette.assign(PaletteSize(info.bitsPerPixel), 0);
  return {};
}

// Allocates nothing, so a timed call covers just the module's two calls. The buffers must come
// from an earlier QueryAndAllocate.
std::int32_t QueryAndDecode(const OurModule& module, const HostPath& path, HostBuffers& buffers) {
  buffers.info.size = kFormatInfoSize;
  const std::int32_t query = module.getFormatInfo(path.c_str(), &buffers.info);
  if (query != ResultOk) return query;
  // The order matters: the dimensions are accepted before a byte count is computed from them. A
  // file smaller than the one the buffers were made for passes.
  if (!ImageSizeFitsRecords(buffers.info.width, buffers.info.height, buffers.info.bitsPerPixel) ||
      PixelBytesFor(buffers.info) > buffers.pixels.size ||
      PaletteSize(buffers.info.bitsPerPixel) > buffers.palette.size())
    return -1;
  // Depths without a palette leave the vector empty, and the module is then given null.
  Palette* palette = buffers.palette.empty() ? nullptr : buffers.palette.data();
  return module.decodeFormat(path.c_str(), &buffers.info, buffers.pixels.data, palette);
}

// Does the work of QueryAndAllocate and QueryAndDecode in one call, so that timing it includes the
// allocation and the first touch of new pages. Failures come back as codes, with no message built.
std::int32_t QueryAllocateAndDecode(const OurModule& module, const HostPath& path, Placement placement,
                                    HostBuffers& buffers) {
  buffers.info = FormatInfo{};
  buffers.info.size = kFormatInfoSize;
  const std::int32_t query = module.getFormatInfo(path.c_str(), &buffers.info);
  if (query != ResultOk) return query;
  const FormatInfo& info = buffers.info;
  if (!ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel)) return -1;
  buffers.pixels = HostBlock();
  buffers.pixels = AllocateHostBlock(PixelBytesFor(info), placement);
  if (buffers.pixels.data == nullptr) return -1;
  buffers.palette.assign(PaletteSize(info.bitsPerPixel), 0);
  Palette* palette = buffers.palette.empty() ? nullptr : buffers.palette.data();
  return module.decodeFormat(path.c_str(), &buffers.info, buffers.pixels.data, palette);
}

// Undoes the host's layout: lines are taken top first wherever they lie in the buffer, and row
// padding is left out.
DecodedImage DecodedFromHost(const HostBuffers& buffers) {
  const FormatInfo& info = buffers.info;
  DecodedImage decoded;
  decoded.width = info.width;
  decoded.height = info.height;
  decoded.channels = info.bitsPerPixel == 24 ? 3 : 1;
  const auto width = static_cast<std::size_t>(info.width);
  const std::size_t stride =
      rowStride(static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.bitsPerPixel));
  // Plain bitmaps come with white as index 1: their bits are 1 for white.
  const std::uint32_t white = buffers.palette.size() >= 6 && IndexOneIsWhite(buffers.palette.data()) ? 1u : 0u;
  decoded.samples.reserve(width * static_cast<std::size_t>(info.height) * static_cast<std::size_t>(decoded.channels));
  for (std::int32_t line = 0; line < info.height; ++line) {
    const std::uint8_t* row = buffers.pixels.data + RowOffsetForLine(stride, info.height, line);
    for (std::size_t x = 0; x < width; ++x) {
      if (info.bitsPerPixel == 24) {
        // Host pixels are stored blue, green, red; the samples are wanted red first.
        decoded.samples.insert(decoded.samples.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      } else if (info.bitsPerPixel == 8) {
        decoded.samples.push_back(row[x]);
      } else {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5. The
        // exclusive or makes 1 mean black under either palette, so a stored 1 with white at index
        // 1 becomes 0.
        decoded.samples.push_back(((row[x / 8] >> (7 - x % 8)) & 1u) ^ white);
      }
    }
  }
  return decoded;
}

std::string CompareHostPalette(const SourceImage& image, const HostBuffers& buffers) {
  Bytes want;
  if (image.kind == ImageKind::Bitmap) {
    // The raw bits arrive as stored, so the palette turns 1 into black.
    want = image.plain ? Bytes{0, 0, 0, 255, 255, 255} : Bytes{255, 255, 255, 0, 0, 0};
  } else if (image.kind == ImageKind::Graymap) {
    // Three equal bytes for each level, 768 in all: entry 2 is bytes 6 to 8, each holding 2.
    for (unsigned level = 0; level < 256; ++level) want.insert(want.end(), 3, static_cast<std::uint8_t>(level));
  } else {
    // Pixmaps have no expected palette, so nothing is compared.
    return {};
  }
  if (buffers.palette.size() < want.size())
    return "have no palette, want " + std::to_string(want.size() / 3) + " entries";
  // Stops at the first difference; bytes beyond the expected ones are not looked at.
  for (std::size_t i = 0; i < want.size(); ++i)
    if (buffers.palette[i] != want[i])
      return "palette byte " + std::to_string(i) + ": have " + std::to_string(buffers.palette[i]) + ", want " +
             std::to_string(want[i]);
  return {};
}

// The record is built from the host image on each call, and the module's result code is returned
// unchanged.
std::int32_t EncodeWithModule(const OurModule& module, const HostPath& path, const HostImage& host) {
  FormatInfo info{};
  info.size = kFormatInfoSize;
  info.width = host.width;
  info.height = host.height;
  info.bitsPerPixel = host.bitsPerPixel;
  const Palette* palette = host.palette.empty() ? nullptr : host.palette.data();
  return module.encodeFormat(path.c_str(), &info, host.pixels.data(), palette);
}
