// libvips: a sequential load written out to memory, so that every pixel is
// decoded. The operation cache is off, or repeated loads of one file would
// be answered from it.
#include <vips/vips.h>

#include "Peers.h"

namespace {

template <typename Sample>
void CopySamples(const void* memory, std::size_t count, bool bitmap, DecodedImage& out) {
  const auto* samples = static_cast<const Sample*>(memory);
  out.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // libvips turns bitmaps into 8-bit grey: 0 for black.
    out.samples.push_back(bitmap ? (samples[i] == 0 ? 1u : 0u) : std::uint32_t{samples[i]});
  }
}

bool DecodeWithVips(const std::filesystem::path& path, DecodedImage* out) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) return false;
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  const bool decoded = memory != nullptr;
  if (decoded && out != nullptr) {
    out->width = vips_image_get_width(image);
    out->height = vips_image_get_height(image);
    out->channels = vips_image_get_bands(image);
    const bool bitmap = path.extension() == ".pbm";
    const std::size_t count = static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) *
                              static_cast<std::size_t>(out->channels);
    if (vips_image_get_format(image) == VIPS_FORMAT_UCHAR) {
      CopySamples<std::uint8_t>(memory, count, bitmap, *out);
    } else if (vips_image_get_format(image) == VIPS_FORMAT_USHORT) {
      CopySamples<std::uint16_t>(memory, count, bitmap, *out);
    } else {
      out->channels = -1;  // an unexpected sample format fails the check
    }
  }
  g_free(memory);
  g_object_unref(image);
  return decoded;
}

}  // namespace

void AddLibvips(Peers& peers, const char* programName) {
  if (VIPS_INIT(programName) != 0) {
    peers.notes.push_back("libvips: vips_init failed");
    return;
  }
  vips_cache_set_max(0);
  // One worker, like every other contender; it is also libvips's faster
  // setting here (a pool started per image costs more than a small file).
  vips_concurrency_set(1);
  PeerDecoder decoder;
  decoder.name = "libvips";
  decoder.cannotRead = [](const SourceImage&) { return std::string(); };
  decoder.mapping = [](const SourceImage&, std::string&) { return SampleMapping::FileSamples; };
  decoder.decode = DecodeWithVips;
  peers.decoders.push_back(decoder);
}
