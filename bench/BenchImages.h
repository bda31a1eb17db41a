// The images the benchmark works on: the PNM files it generates and reads
// back, the host images it saves, and the comparisons that prove a
// contender's output right before it is timed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

enum class ImageKind { Bitmap, Graymap, Pixmap };

// The content of one generated PNM file, top line first.
struct SourceImage {
  ImageKind kind = ImageKind::Pixmap;
  bool plain = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t maxValue = 1;          // 1 for bitmaps
  std::vector<std::uint16_t> samples;  // graymaps and pixmaps: red, green, blue per pixel
  Bytes bits;                          // bitmaps: (width + 7) / 8 bytes a line, 1 = black
  bool spacedBits = false;             // plain bitmaps: a space after every digit
};

struct BenchFile {
  std::string label;
  std::filesystem::path path;
  SourceImage image;
  std::uint64_t fileSize = 0;
};

// A decoded image brought into one comparable form: top line first, red,
// green, blue per pixel; bitmaps one sample a pixel, 1 = black.
struct DecodedImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int channels = 0;
  std::vector<std::uint32_t> samples;
};

// How a contender's samples relate to the file's.
enum class SampleMapping {
  FileSamples,         // the values as stored, whatever the maximum value
  ReducedToEightBits,  // samples of more than 8 bits shifted down to their top 8
  Incomparable,        // scaled some other way: not checked
};

// The host's image as the encode export receives it: bottom line first.
struct HostImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 24;
  Bytes pixels;
  Bytes palette;  // 3 bytes (red, green, blue) an entry; empty for 24 bits
};

int ChannelsOf(ImageKind kind);
const char* MagicOf(const SourceImage& image);

// Deterministic pseudo-random content; bitmaps ignore maxValue.
SourceImage MakeSourceImage(ImageKind kind, bool plain, std::int32_t width, std::int32_t height, std::uint32_t maxValue,
                            std::uint64_t seed);
Bytes EncodePnmFile(const SourceImage& image);

// A host image of 24, 8 or 1 bits. For 1 bit, `indexOneIsWhite` picks the
// palette black, white (true) or white, black (false).
HostImage MakeHostImage(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, bool indexOneIsWhite,
                        std::uint64_t seed);
// Whether a 1-bit host image's palette entry 1 is white (all of red, green
// and blue 255), which makes a P4 writer invert the host's bits.
bool IndexOneIsWhite(const HostImage& host);
// The raster a correct P6 or P4 writer produces for `host`, top line first.
Bytes ExpectedRaster(const HostImage& host);
// The whole file a writer would produce, for the write-only floor.
Bytes ExpectedFileImage(const HostImage& host);

// Empty when `decoded` holds the file's image under `mapping`; otherwise the
// first difference, "have X, want Y at ...".
std::string CompareDecoded(const SourceImage& image, const DecodedImage& decoded, SampleMapping mapping);
// Empty when `file` is a P6 (maxval 255) or P4 file of the host image's size
// whose raster is `expectedRaster`; otherwise what is wrong.
std::string CompareWrittenFile(const Bytes& file, const HostImage& host, const Bytes& expectedRaster);

std::string SizeLabel(const SourceImage& image);
bool WriteWholeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadWholeFile(const std::filesystem::path& path);
