/*
 * Writes the digit raster of plain bitmaps, offers a scalar loop as the contender that reads them,
 * and names the kernel behind a row. Pixels go from the source image's packed bits, where 1 is
 * black, to text digits, and from there into host rows, bottom line first, where 1 is white.
 * ScalarPixelLoop runs its loop once untimed and checks the rows against the source before it
 * hands out a contender, whose timed runs share the same buffers object. A failed read or a wrong
 * pixel yields a skipped contender carrying the reason.
 */
#include "PlainBitmapBench.h"

#include <cstdio>
#include <memory>

#include "HostRecords.h"
#include "NarrowRowKernels.h"
#include "PlainBitmapKernels.h"

namespace {

constexpr std::size_t kPackedDigitsPerLine = 70;
// A digit and its separator take two characters, so 35 pairs fill the same 70 columns as a packed
// line.
constexpr std::size_t kSpacedDigitsPerLine = 35;

bool IsBlack(const SourceImage& image, std::size_t line, std::size_t x) {
  // The leftmost pixel sits in a byte's top bit: x = 10 reads byte 1 of the line and shifts it
  // right by 5.
  const std::size_t lineBytes = BitmapLineBytes(static_cast<std::uint32_t>(image.width));
  return ((image.bits[line * lineBytes + x / 8] >> (7 - x % 8)) & 1u) != 0;
}

// The file and the rows the loop reads into; in fresh memory new ones for
// every run, as the floor's.
struct ScalarLoopBuffers {
  HostBlock file;
  HostBlock rows;
};

struct ScalarLoopImage {
  std::string path;
  std::uint64_t fileSize;
  std::size_t width, height, stride;
};

// Our generated header is "P1", a line feed, the size and a line feed.
const std::uint8_t* RasterOf(const std::uint8_t* file, const std::uint8_t* end) {
  // For "P1\n8 2\n" the result is offset 7, the first digit. With fewer than two line feeds it is
  // `end`, which the caller treats as an empty raster.
  int lineFeeds = 0;
  while (file < end && lineFeeds < 2) lineFeeds += *file++ == '\n' ? 1 : 0;
  return file;
}

bool RunScalarLoop(const ScalarLoopImage& image, MemoryMode mode, ScalarLoopBuffers& buffers) {
  // In warm mode only the first run allocates. That is the checking run in ScalarPixelLoop, so the
  // timed ones find their blocks ready.
  if (mode == MemoryMode::Fresh || buffers.file.data == nullptr) {
    buffers = ScalarLoopBuffers();
    buffers.file = AllocateHostBlock(image.fileSize, kPageAligned);
    buffers.rows = AllocateHostBlock(image.stride * image.height, kPageAligned);
    if (buffers.file.data == nullptr || buffers.rows.data == nullptr) return false;
  }
  std::FILE* stream = std::fopen(image.path.c_str(), "rb");
  if (stream == nullptr) return false;
  std::setvbuf(stream, nullptr, _IONBF, 0);
  const std::size_t got = std::fread(buffers.file.data, 1, image.fileSize, stream);
  std::fclose(stream);
  const std::uint8_t* end = buffers.file.data + got;
  const std::uint8_t* p = RasterOf(buffers.file.data, end);
  for (std::size_t line = 0; line < image.height; ++line) {
    std::uint8_t* row = buffers.rows.data + image.stride * (image.height - 1 - line);
    for (std::size_t x = 0; x < image.width; ++x) {
      while (p < end && *p != '0' && *p != '1') ++p;
      // A digit is consumed exactly once per pixel, and only while p is short of the end. Text
      // that ends early leaves the remaining pixels white.
      const bool white = p == end || *p++ == '0';
      const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
      // Black has to clear its bit, not just skip it, because a warm buffer still holds the
      // previous run's rows. Padding bits past the width are left alone.
      row[x / 8] = static_cast<std::uint8_t>(white ? row[x / 8] | bit : row[x / 8] & ~bit);
    }
  }
  return got == image.fileSize;
}

// Empty when the rows hold the image: a set bit for white.
std::string CheckScalarLoop(const SourceImage& image, const ScalarLoopImage& shape, const HostBlock& rows) {
  for (std::size_t line = 0; line < shape.height; ++line)
    for (std::size_t x = 0; x < shape.width; ++x) {
      const std::uint8_t* row = rows.data + shape.stride * (shape.height - 1 - line);
      const bool white = ((row[x / 8] >> (7 - x % 8)) & 1u) != 0;
      // One side says white and the other black, so equal values mean a mismatch.
      if (white == IsBlack(image, line, x))
        return "FAILED: pixel " + std::to_string(x) + " of line " + std::to_string(line) + " is wrong";
    }
  return {};
}

// True when the maximum needs exactly eight bits: 127 and 256 both fail.
bool HasEightBits(std::uint32_t maxValue) { return maxValue >= 128 && maxValue <= 255; }

// The bytes of a raw line that reach its row, when the narrow kernels take it.
bool ReadsAsNarrowRows(const SourceImage& image) {
  if (image.plain || image.width <= 0) return false;
  const auto width = static_cast<std::size_t>(image.width);
  switch (image.kind) {
    case ImageKind::Bitmap:
      return AreNarrowLines(rowStride(static_cast<std::uint32_t>(width), 1), (width + 7) / 8, (width + 7) / 8);
    case ImageKind::Graymap:
      if (HasEightBits(image.maxValue))
        return AreNarrowLines(rowStride(static_cast<std::uint32_t>(width), 8), width, width);
      // Samples of two bytes: a raw line has 2 * width bytes, of which width reach the row, so 6
      // become 3 for a width of 3.
      return image.maxValue >= 32768 && image.maxValue <= 65535 &&
             AreNarrowLines(rowStride(static_cast<std::uint32_t>(width), 8), 2 * width, width);
    case ImageKind::Pixmap: return HasEightBits(image.maxValue) && width == 1;
  }
  return false;
}

}  // namespace

void AppendPlainBits(const SourceImage& image, Bytes& out) {
  const std::size_t perLine = image.spacedBits ? kSpacedDigitsPerLine : kPackedDigitsPerLine;
  std::size_t onLine = 0;
  for (std::size_t line = 0; line < static_cast<std::size_t>(image.height); ++line)
    for (std::size_t x = 0; x < static_cast<std::size_t>(image.width); ++x) {
      out.push_back(IsBlack(image, line, x) ? '1' : '0');
      if (++onLine == perLine) {
        out.push_back('\n');
        onLine = 0;
      } else if (image.spacedBits) {
        out.push_back(' ');
      }
    }
  out.push_back('\n');
}

std::string DigitLayoutLabel(const SourceImage& image) {
  if (image.kind != ImageKind::Bitmap || !image.plain) return {};
  return image.spacedBits ? " spaced" : " packed";
}

Contender ScalarPixelLoop(const BenchFile& file, MemoryMode mode) {
  const auto width = static_cast<std::size_t>(file.image.width);
  const ScalarLoopImage shape{file.path.string(), file.fileSize, width, static_cast<std::size_t>(file.image.height),
                              rowStride(static_cast<std::uint32_t>(width), 1)};
  auto buffers = std::make_shared<ScalarLoopBuffers>();
  std::string failure = RunScalarLoop(shape, mode, *buffers) ? std::string() : "FAILED: the file was not read";
  if (failure.empty()) failure = CheckScalarLoop(file.image, shape, buffers->rows);
  if (!failure.empty()) return SkippedContender(kScalarPixelLoopName, Role::Peer, failure);
  Contender contender;
  contender.name = kScalarPixelLoopName;
  contender.role = Role::Peer;
  contender.timed = true;
  contender.note = "checked; one unbuffered fread, then skip to each digit and set its bit";
  // The closure shares ownership of the buffers, which therefore outlive this function.
  contender.run = [shape, mode, buffers]() { RunScalarLoop(shape, mode, *buffers); };
  return contender;
}

std::vector<BenchCase> PlainBitmapCases(const std::vector<BenchCase>& reads) {
  std::vector<BenchCase> cases;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const BenchCase& benchCase : reads)
    if (benchCase.label.rfind("P1 ", 0) == 0) cases.push_back(benchCase);
  return cases;
}

std::string KernelNote(const SourceImage& image) {
  const InstructionSet set = ActiveInstructionSet();
  if (image.kind == ImageKind::Bitmap && image.plain)
    return std::string("; kernel ") + PlainBitmapKernelName(PlainBitmapKernelFor(set));
  if (ReadsAsNarrowRows(image)) return std::string("; kernel ") + NarrowRowKernelName(NarrowRowKernelFor(set));
  return {};
}
