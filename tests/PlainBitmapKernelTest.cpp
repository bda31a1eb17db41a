// Plain bitmaps read a block at a time, with each kernel forced, against a
// model of the rules written here one character at a time: packed and
// spaced digits, other bytes, comments anywhere (at a block's and a
// read-ahead's edge too), widths around the blocks, bits past the width
// and files that end mid-raster.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "InstructionSets.h"
#include "Platform.h"
#include "PlainBitmapKernels.h"
#include "PnmReader.h"
#include "ReadAheadDecode.h"
#include "TestFiles.h"

namespace {

// The rules, a character at a time: "#" to the first LF or CR is dropped;
// "0" sets a pixel's bit, "1" clears it, other bytes are skipped; after the
// end of the file every pixel is white (set). Other bits stay.
Bytes ModelDecode(const std::string& raster, std::size_t width, std::size_t height) {
  const std::size_t stride = rowStride(static_cast<std::uint32_t>(width), 1);
  Bytes pixels = StartingBuffer(stride * height);
  std::size_t at = 0;
  const auto nextChar = [&]() -> int {
    while (at < raster.size()) {
      const char c = raster[at++];
      if (c != '#') return static_cast<unsigned char>(c);
      while (at < raster.size() && raster[at] != '\n' && raster[at] != '\r') ++at;
      if (at == raster.size()) return -1;
      ++at;
    }
    return -1;
  };
  bool ended = false;
  for (std::size_t line = 0; line < height; ++line) {
    std::uint8_t* row = pixels.data() + stride * (height - 1 - line);
    for (std::size_t x = 0; x < width; ++x) {
      int c = ended ? -1 : nextChar();
      while (c != -1 && c != '0' && c != '1') c = nextChar();
      ended = c == -1;
      const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
      row[x / 8] = static_cast<std::uint8_t>(c == '1' ? row[x / 8] & ~bit : row[x / 8] | bit);
    }
  }
  return pixels;
}

// Deterministic digits, and the other bytes a raster may hold.
struct Digits {
  std::uint64_t state;
  char Next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) & 1 ? '1' : '0';
  }
};

std::string Packed(std::size_t count, std::uint64_t seed, std::size_t lineLength = 70) {
  Digits digits{seed};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits.Next();
    if ((i + 1) % lineLength == 0) text += '\n';
  }
  return text;
}

std::string Spaced(std::size_t count, std::uint64_t seed, const std::string& separator, std::size_t perLine) {
  Digits digits{seed};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits.Next();
    text += (i + 1) % perLine == 0 ? std::string("\n") : separator;
  }
  return text;
}

// Every byte but the digits and "#", and the digits among them.
std::string Noisy(std::size_t count, std::uint64_t seed) {
  Digits digits{seed};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits.Next();
    const auto other = static_cast<char>((i * 97 + seed) % 256);
    if (other != '#' && i % 3 != 0) text += other;
  }
  return text;
}

// Comments inserted every `every` bytes, of every ending.
std::string WithComments(const std::string& text, std::size_t every, std::size_t first) {
  const char* const comments[] = {"# a comment\n", "#\r", "#x\r\n", "#1010\n#0101\n", "##\n"};
  std::string out;
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i >= first && (i - first) % every == 0) out += comments[k++ % std::size(comments)];
    out += text[i];
  }
  return out;
}

struct Case {
  std::string name;
  std::size_t width, height;
  std::string raster;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (std::size_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 129u, 1000u}) {
    const std::size_t height = width >= 100 ? 7 : 13;
    const std::size_t pixels = width * height;
    const std::string w = std::to_string(width);
    cases.push_back({"packed, width " + w, width, height, Packed(pixels, width)});
    cases.push_back({"packed in one line, width " + w, width, height, Packed(pixels, width + 1, pixels + 1)});
    cases.push_back({"spaced, width " + w, width, height, Spaced(pixels, width + 2, " ", width)});
    cases.push_back({"spaced by CR LF, width " + w, width, height, Spaced(pixels, width + 3, "\r\n", 35)});
    cases.push_back({"spaced by tabs and two spaces, width " + w, width, height, Spaced(pixels, width + 4, "\t  ", 9)});
    cases.push_back({"other bytes, width " + w, width, height, Noisy(pixels, width + 5)});
    cases.push_back(
        {"comments every 50 bytes, width " + w, width, height, WithComments(Packed(pixels, width + 6), 50, 0)});
    for (std::size_t first : {31u, 32u, 33u, 63u, 64u})
      cases.push_back({"a comment at byte " + std::to_string(first) + ", width " + w, width, height,
                       WithComments(Spaced(pixels, width + 7, " ", width), 1000000, first)});
    const std::string full = Packed(pixels + 40, width + 8);
    cases.push_back({"more digits than pixels, width " + w, width, height, full + "#\n"});
    for (std::size_t cut : {pixels / 2, pixels - 1, pixels / 3 + 1})
      cases.push_back({"cut after " + std::to_string(cut) + " digits, width " + w, width, height, full.substr(0, cut)});
    cases.push_back({"cut inside a comment, width " + w, width, height, Packed(pixels / 2, width + 9) + "# not ended"});
  }
  cases.push_back({"nothing after the header", 40, 3, ""});
  cases.push_back({"only white space", 40, 3, std::string(500, ' ')});
  return cases;
}

TEST(PlainBitmapKernels, EveryKernelReadsAsTheRulesSay) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = "P1 " + std::to_string(c.width) + " " + std::to_string(c.height) + "\n" + c.raster;
    const HostPath path = WriteTestFile(u"plain.pbm", Bytes(file.begin(), file.end()));
    const Bytes want = ModelDecode(c.raster, c.width, c.height);
    ForEachInstructionSet([&] {
      // One byte and a few: no block ever buffered, and blocks cut by
      // every kind of refill; the decoder's own sizes.
      for (std::size_t capacity : {1u, 31u, 32u, 33u, 65u, 100u, 4096u, 262144u})
        EXPECT_TRUE(DecodeWithReadAhead(path, capacity, {.patterned = true}) == want) << "read-ahead " << capacity;
    });
  }
}

}  // namespace
