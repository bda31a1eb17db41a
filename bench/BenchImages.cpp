/*
 * Builds test images from seeds and judges what the contenders make of them. For reading,
 * MakeSourceImage fills a SourceImage, EncodePnmFile turns it into a file, and CompareDecoded
 * holds a decoder's samples against that same SourceImage. For writing, MakeHostImage builds the
 * host's buffer, ExpectedRaster works out the raster it should become, and CompareWrittenFile
 * parses a written header and compares the bytes after it. The functions share no state: every
 * random stream starts from the caller's seed, so equal arguments give equal bytes on each run.
 */
#include "BenchImages.h"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "PlainBitmapBench.h"
#include "PlugInInterface.h"

namespace {

// splitmix64: fast, deterministic, good enough to defeat any compression of
// runs in the rasters.
std::uint64_t NextRandom(std::uint64_t& state) {
  // Only this step changes the caller's state; the lines below mix a copy. The arithmetic is
  // unsigned, so overflow wraps and is part of the algorithm.
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Takes eight bytes from each random value, lowest byte first by shifting, so the content does not
// depend on the machine's byte order. When the size is no multiple of 8, the rest of the last
// value is dropped.
void FillRandomBytes(Bytes& bytes, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t value = NextRandom(state);
    for (std::size_t k = i; k < i + 8 && k < bytes.size(); ++k, value >>= 8)
      bytes[k] = static_cast<std::uint8_t>(value & 0xFF);
  }
}

std::size_t HostStride(std::int32_t width, std::int32_t bitsPerPixel) {
  return rowStride(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(bitsPerPixel));
}

// Counts the bits needed to hold maxValue: 1 for 1, 8 for 255, 10 for 1000, 16 for 65535, and 0
// for 0.
unsigned SignificantBitsOf(std::uint32_t maxValue) {
  unsigned bits = 0;
  while (maxValue != 0) {
    ++bits;
    maxValue >>= 1;
  }
  return bits;
}

std::uint32_t MappedSample(std::uint32_t sample, std::uint32_t maxValue, SampleMapping mapping) {
  const unsigned bits = SignificantBitsOf(maxValue);
  // The shift depends on the bits of the maximum, not on the 16 bits of storage, and nothing is
  // rescaled to 255. With a maximum of 1000 (10 bits) samples move down by 2, so 1000 becomes 250.
  if (mapping == SampleMapping::ReducedToEightBits && bits > 8) return sample >> (bits - 8);
  return sample;
}

// As netpbm writes it, with no comment: with the place of a reader's block,
// the header's length decides where the raster's reads land modulo a page,
// and the kernel copies at a third of its speed at some of those places (a
// comment line here put stb_image's reads under Wine into one of them).
std::string HeaderOf(const SourceImage& image) {
  std::string header = MagicOf(image);
  header += '\n';
  header += std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  // Bitmap headers have no maximum value; a line with one would be taken as raster data.
  if (image.kind != ImageKind::Bitmap) header += std::to_string(image.maxValue) + "\n";
  return header;
}

// The maximum value, not the sample, decides the width: above 255 even a small sample takes two
// bytes, high byte first. 1000 is written as 3, 232.
void AppendRawSamples(const SourceImage& image, Bytes& out) {
  if (image.maxValue <= 255) {
    for (const std::uint16_t sample : image.samples) out.push_back(static_cast<std::uint8_t>(sample));
    return;
  }
  for (const std::uint16_t sample : image.samples) {
    out.push_back(static_cast<std::uint8_t>(sample >> 8));
    out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
  }
}

// Numbers separated by spaces, lines kept under 70 characters as the format
// asks of writers.
void AppendPlainSamples(const SourceImage& image, Bytes& out) {
  std::size_t lineLength = 0;
  // A 16-bit sample has at most five digits, so to_chars has room enough.
  char digits[8];
  for (const std::uint16_t sample : image.samples) {
    const auto result = std::to_chars(digits, digits + sizeof digits, sample);
    const auto length = static_cast<std::size_t>(result.ptr - digits);
    // The 1 counts the space that would precede the number. After 65 characters a three-digit
    // sample still fits (65 + 1 + 3 = 69); after 66 it starts a new line.
    if (lineLength != 0 && lineLength + 1 + length > 69) {
      out.push_back('\n');
      lineLength = 0;
    } else if (lineLength != 0) {
      out.push_back(' ');
      ++lineLength;
    }
    out.insert(out.end(), digits, result.ptr);
    lineLength += length;
  }
  out.push_back('\n');
}

// Skips white space and comments; false at the end of the data.
bool SkipToToken(const Bytes& file, std::size_t& at) {
  while (at < file.size()) {
    // Skipping a comment stops on its newline, which the next turn of the loop then consumes as
    // white space.
    if (file[at] == '#') {
      while (at < file.size() && file[at] != '\n') ++at;
    } else if (file[at] == ' ' || file[at] == '\t' || file[at] == '\n' || file[at] == '\r' || file[at] == '\v' ||
               file[at] == '\f') {
      ++at;
    } else {
      return true;
    }
  }
  return false;
}

// Leaves `at` just past the last digit taken, which CompareWrittenFile relies on to find the
// raster. Returns false if the next token does not start with a digit.
bool ReadHeaderNumber(const Bytes& file, std::size_t& at, std::int64_t& value) {
  if (!SkipToToken(file, at) || file[at] < '0' || file[at] > '9') return false;
  value = 0;
  // The bound on value keeps the result at or below 9,999,999,999, so a long run of digits cannot
  // overflow the 64-bit integer.
  while (at < file.size() && file[at] >= '0' && file[at] <= '9' && value < 1'000'000'000)
    value = value * 10 + (file[at++] - '0');
  return true;
}

}  // namespace

int ChannelsOf(ImageKind kind) { return kind == ImageKind::Pixmap ? 3 : 1; }

const char* MagicOf(const SourceImage& image) {
  switch (image.kind) {
    case ImageKind::Bitmap: return image.plain ? "P1" : "P4";
    case ImageKind::Graymap: return image.plain ? "P2" : "P5";
    case ImageKind::Pixmap: return image.plain ? "P3" : "P6";
  }
  return "P?";
}

SourceImage MakeSourceImage(ImageKind kind, bool plain, std::int32_t width, std::int32_t height, std::uint32_t maxValue,
                            std::uint64_t seed) {
  SourceImage image;
  image.kind = kind;
  image.plain = plain;
  image.width = width;
  image.height = height;
  // CompareDecoded, HeaderOf and SizeLabel read the maximum from the image, so a bitmap gets 1
  // whatever the caller passed.
  image.maxValue = kind == ImageKind::Bitmap ? 1 : maxValue;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (kind == ImageKind::Bitmap) {
    // Whole bytes are filled, so when the width is no multiple of 8 the unused low bits at each
    // line's end are random too.
    image.bits.resize(BitmapLineBytes(static_cast<std::uint32_t>(width)) * static_cast<std::size_t>(height));
    FillRandomBytes(image.bits, seed);
    return image;
  }
  image.samples.resize(pixels * static_cast<std::size_t>(ChannelsOf(kind)));
  std::uint64_t state = seed;
  // Widened to 64 bits before adding 1, so the largest maxValue cannot wrap to a zero divisor. A
  // maximum of 255 gives samples from 0 to 255.
  const std::uint64_t range = std::uint64_t{maxValue} + 1;
  for (std::uint16_t& sample : image.samples) sample = static_cast<std::uint16_t>(NextRandom(state) % range);
  return image;
}

Bytes EncodePnmFile(const SourceImage& image) {
  const std::string header = HeaderOf(image);
  Bytes out(header.begin(), header.end());
  if (image.kind == ImageKind::Bitmap) {
    if (image.plain)
      AppendPlainBits(image, out);
    else
      out.insert(out.end(), image.bits.begin(), image.bits.end());
  } else if (image.plain) {
    AppendPlainSamples(image, out);
  } else {
    AppendRawSamples(image, out);
  }
  return out;
}

HostImage MakeHostImage(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, bool indexOneIsWhite,
                        std::uint64_t seed) {
  HostImage host;
  host.width = width;
  host.height = height;
  host.bitsPerPixel = bitsPerPixel;
  host.pixels.resize(BufferSize(width, height, bitsPerPixel));
  FillRandomBytes(host.pixels, seed);
  if (bitsPerPixel == 8 || bitsPerPixel == 4) {
    host.palette.resize(PaletteSize(bitsPerPixel));
    // The changed seed gives the palette its own stream; with the same seed it would repeat the
    // first bytes of the pixels.
    FillRandomBytes(host.palette, seed ^ 0x5A5A5A5A);
  } else if (bitsPerPixel == 1) {
    // Entry 0 comes first, so index 1 is the second group of three bytes.
    host.palette = indexOneIsWhite ? Bytes{0, 0, 0, 255, 255, 255} : Bytes{255, 255, 255, 0, 0, 0};
  }
  return host;
}

// The size check must come first: the overload called here gets a bare pointer and cannot tell
// whether two entries of 3 bytes are there. Images without a palette give false.
bool IndexOneIsWhite(const HostImage& host) { return host.palette.size() >= 6 && IndexOneIsWhite(host.palette.data()); }

Bytes ExpectedRaster(const HostImage& host) {
  const std::size_t stride = HostStride(host.width, host.bitsPerPixel);
  const auto width = static_cast<std::size_t>(host.width);
  Bytes raster;
  for (std::size_t line = 0; line < static_cast<std::size_t>(host.height); ++line) {
    // The raster is built top line first while the host's rows lie bottom first, so each line's
    // row has to be looked up.
    const std::uint8_t* row =
        host.pixels.data() + RowOffsetForLine(stride, host.height, static_cast<std::int64_t>(line));
    if (host.bitsPerPixel == 1) {
      // In P4 a 1 bit is black. If the host's index 1 is white, its bits mean the opposite and are
      // complemented, unused bits of the last byte included.
      const bool invert = IndexOneIsWhite(host);
      for (std::size_t i = 0; i < BitmapLineBytes(static_cast<std::uint32_t>(host.width)); ++i)
        raster.push_back(invert ? static_cast<std::uint8_t>(~row[i]) : row[i]);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) {
      if (host.bitsPerPixel == 24) {
        // Host pixels are stored blue, green, red; P6 wants red first.
        raster.insert(raster.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      } else {
        // At 4 bits the left pixel of each pair is in the high half of the byte: for 0xA3, x = 0
        // gives index 10 and x = 1 gives index 3.
        const unsigned index = host.bitsPerPixel == 4 ? (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15u) : row[x];
        const std::size_t entry = 3 * std::size_t{index};
        raster.insert(raster.end(), {host.palette[entry], host.palette[entry + 1], host.palette[entry + 2]});
      }
    }
  }
  return raster;
}

Bytes ExpectedFileImage(const HostImage& host) {
  std::string header = host.bitsPerPixel == 1 ? "P4\n" : "P6\n";
  // CompareWrittenFile skips comments, so a contender's header need not match this one byte for
  // byte.
  header += "# benchmark image\n" + std::to_string(host.width) + " " + std::to_string(host.height) + "\n";
  if (host.bitsPerPixel != 1) header += "255\n";
  Bytes file(header.begin(), header.end());
  const Bytes raster = ExpectedRaster(host);
  file.insert(file.end(), raster.begin(), raster.end());
  return file;
}

std::string CompareDecoded(const SourceImage& image, const DecodedImage& decoded, SampleMapping mapping) {
  const int channels = ChannelsOf(image.kind);
  if (decoded.width != image.width || decoded.height != image.height || decoded.channels != channels)
    return "have " + std::to_string(decoded.width) + "x" + std::to_string(decoded.height) + "x" +
           std::to_string(decoded.channels) + ", want " + std::to_string(image.width) + "x" +
           std::to_string(image.height) + "x" + std::to_string(channels);
  const auto width = static_cast<std::size_t>(image.width);
  const auto perLine = width * static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < decoded.samples.size(); ++i) {
    std::uint32_t want = 0;
    if (image.kind == ImageKind::Bitmap) {
      const std::size_t line = i / width;
      const std::size_t x = i % width;
      // The leftmost pixel is the highest bit: x = 10 is in byte 1 of its line, shifted down by 7
      // - 2 = 5.
      want = (image.bits[line * BitmapLineBytes(static_cast<std::uint32_t>(image.width)) + x / 8] >> (7 - x % 8)) & 1u;
    } else {
      want = MappedSample(image.samples[i], image.maxValue, mapping);
    }
    if (decoded.samples[i] != want)
      return "have " + std::to_string(decoded.samples[i]) + ", want " + std::to_string(want) + " at line " +
             std::to_string(i / perLine) + ", pixel " +
             std::to_string(i % perLine / static_cast<std::size_t>(channels)) + ", channel " +
             std::to_string(i % static_cast<std::size_t>(channels));
  }
  return {};
}

std::string CompareWrittenFile(const Bytes& file, const HostImage& host, const Bytes& expectedRaster) {
  const char* wantMagic = host.bitsPerPixel == 1 ? "P4" : "P6";
  if (file.size() < 3 || file[0] != wantMagic[0] || file[1] != static_cast<std::uint8_t>(wantMagic[1]))
    return std::string("the file does not start with ") + wantMagic;
  std::size_t at = 2;
  // maxValue starts at 255 so that a P4 file, whose header has none, passes the same check as a P6
  // file.
  std::int64_t width = 0, height = 0, maxValue = 255;
  if (!ReadHeaderNumber(file, at, width) || !ReadHeaderNumber(file, at, height) ||
      (host.bitsPerPixel != 1 && !ReadHeaderNumber(file, at, maxValue)) || at >= file.size())
    return "the header is incomplete";
  if (width != host.width || height != host.height || maxValue != 255)
    return "have " + std::to_string(width) + "x" + std::to_string(height) + " maxval " + std::to_string(maxValue) +
           ", want " + std::to_string(host.width) + "x" + std::to_string(host.height) + " maxval 255";
  // Exactly one byte is skipped, since the raster's first bytes may themselves look like white
  // space or '#'. The header check above made sure that this byte exists.
  ++at;  // the single white-space character before the raster
  // Lengths must be equal, so extra bytes at the end count as a failure and the loop below stays
  // within both buffers.
  if (file.size() - at != expectedRaster.size())
    return "have " + std::to_string(file.size() - at) + " raster bytes, want " + std::to_string(expectedRaster.size());
  for (std::size_t i = 0; i < expectedRaster.size(); ++i)
    if (file[at + i] != expectedRaster[i])
      return "have byte " + std::to_string(file[at + i]) + ", want " + std::to_string(expectedRaster[i]) +
             " at raster offset " + std::to_string(i);
  return {};
}

// Reads only the descriptive fields, so callers can label an image that has no content yet; the
// benchmark matches --only against such labels before generating a file.
std::string SizeLabel(const SourceImage& image) {
  std::string label =
      std::string(MagicOf(image)) + " " + std::to_string(image.width) + "x" + std::to_string(image.height);
  if (image.kind != ImageKind::Bitmap) label += " maxval " + std::to_string(image.maxValue);
  if (image.plain) label += " plain";
  return label;
}

// If the file cannot be opened, the stream is already in a failed state, the write does nothing
// and the result is false.
bool WriteWholeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Bytes ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file looks the same as an empty one; callers notice by the size or the missing
  // magic.
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
