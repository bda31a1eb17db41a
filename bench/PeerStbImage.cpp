// stb_image from Debian's header, compiled here (StbImage.c): stbi_load with
// the file's channel count, which allocates the image on every call and
// returns 8-bit samples.
#include <stb_image.h>

#include "Peers.h"

namespace {

bool DecodeWithStb(const std::filesystem::path& path, DecodedImage* out) {
  const std::string name = path.string();
  int width = 0, height = 0, channelsInFile = 0;
  if (stbi_info(name.c_str(), &width, &height, &channelsInFile) == 0) return false;
  stbi_uc* pixels = stbi_load(name.c_str(), &width, &height, &channelsInFile, channelsInFile);
  if (pixels == nullptr) return false;
  if (out != nullptr) {
    out->width = width;
    out->height = height;
    out->channels = channelsInFile;
    const std::size_t count =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channelsInFile);
    out->samples.assign(pixels, pixels + count);
  }
  stbi_image_free(pixels);
  return true;
}

}  // namespace

void AddStbImage(Peers& peers) {
  PeerDecoder decoder;
  decoder.name = "stb_image";
  decoder.cannotRead = [](const SourceImage& image) {
    if (image.plain || image.kind == ImageKind::Bitmap) return std::string("skipped: stb_image reads only P5 and P6");
    return std::string();
  };
  decoder.mapping = [](const SourceImage& image, std::string& why) {
    if (image.maxValue <= 255) return SampleMapping::FileSamples;
    // This version reads 16-bit samples in the machine's byte order and
    // then keeps the upper half, which on little-endian machines is the
    // file's low byte, and it ignores the maximum value.
    why = "not compared: stbi_load keeps one byte of each 16-bit sample (the low one here)";
    return SampleMapping::Incomparable;
  };
  decoder.decode = DecodeWithStb;
  peers.decoders.push_back(decoder);
}
