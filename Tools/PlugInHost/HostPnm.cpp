#include "HostPnm.h"

#include <algorithm>
#include <cstdio>

#include "HostRecords.h"
#include "HostText.h"
#include "Platform.h"

namespace {

constexpr int kEnd = -1;

// The module refuses a header longer than this (endless comment or white
// space), whatever its numbers say.
constexpr std::uint64_t kMaxHeaderBytes = 1u << 20;

// The file's bytes in order, a chunk at a time, with how many were taken.
struct ByteReader {
  std::FILE* file;
  std::uint8_t chunk[65536];
  std::size_t next = 0, filled = 0;
  std::uint64_t taken = 0;
  bool failed = false;
};

int ReadByte(ByteReader& reader) {
  if (reader.next == reader.filled) {
    reader.filled = std::fread(reader.chunk, 1, sizeof reader.chunk, reader.file);
    reader.next = 0;
    if (reader.filled == 0) {
      reader.failed = std::ferror(reader.file) != 0;
      return kEnd;
    }
  }
  ++reader.taken;
  return reader.chunk[reader.next++];
}

// The module's character rule: a "#" starts a comment that runs to the
// first line feed or carriage return, which goes with it.
int NextChar(ByteReader& reader) {
  int c = ReadByte(reader);
  while (c == '#') {
    do c = ReadByte(reader);
    while (c != kEnd && c != '\n' && c != '\r');
    if (c == kEnd) return kEnd;
    c = ReadByte(reader);
  }
  return c;
}

bool IsWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// How one number read of the module's ends.
enum class NumberRead { Read, Malformed, FileEnded };

// The module's number grammar: white space, a sign where allowed, digits
// in 32 bits that wrap, and one white-space byte to end them.
NumberRead ReadNumber(ByteReader& reader, bool signAllowed, std::int32_t& value) {
  int c = NextChar(reader);
  while (IsWhiteSpace(c)) c = NextChar(reader);
  if (c == kEnd) return NumberRead::FileEnded;
  bool negative = false;
  if (signAllowed && (c == '-' || c == '+')) {
    negative = c == '-';
    c = NextChar(reader);
    if (c == kEnd) return NumberRead::FileEnded;
  }
  std::uint32_t magnitude = 0;
  while (IsDigit(c)) {
    magnitude = magnitude * 10 + static_cast<std::uint32_t>(c - '0');
    c = NextChar(reader);
    if (c == kEnd) return NumberRead::FileEnded;
  }
  if (!IsWhiteSpace(c)) return NumberRead::Malformed;
  value = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  return NumberRead::Read;
}

std::uint32_t SignificantBits(std::uint32_t value) {
  std::uint32_t bits = 0;
  for (; value != 0; value >>= 1) ++bits;
  return bits;
}

int ChannelsOf(char kind) { return kind == '3' || kind == '6' ? 3 : 1; }
std::int32_t DepthOf(char kind) { return kind == '1' || kind == '4' ? 1 : kind == '2' || kind == '5' ? 8 : 24; }

void SetLines(PnmFileFacts& facts, std::uint64_t units, std::uint64_t unitsPerLine) {
  facts.wholeLines = std::min(facts.lines, units / unitsPerLine);
  facts.partOfNextLine = facts.wholeLines < facts.lines && units % unitsPerLine != 0;
}

// Raw lines: the raster's length against the bytes after the header.
void CountRawLines(PnmFileFacts& facts, std::uint64_t rasterBytes) {
  const char kind = facts.magic[1];
  const std::uint64_t width = static_cast<std::uint64_t>(facts.width);
  const std::uint32_t bytesPerSample = (SignificantBits(facts.maxValue) + 7) / 8;
  const std::uint64_t lineBytes =
      kind == '4' ? BitmapLineBytes(width) : width * static_cast<std::uint64_t>(ChannelsOf(kind)) * bytesPerSample;
  // Lines of single bytes are read a line at a time into their rows; wider
  // or narrower samples one by one, each missing one taking the last read.
  facts.missingPart = kind == '4' || SignificantBits(facts.maxValue) == 8
                          ? "the rest keep what the buffer held"
                          : "the missing samples repeat the last one read";
  if (lineBytes == 0) {
    facts.wholeLines = facts.lines;
    return;
  }
  SetLines(facts, rasterBytes, lineBytes);
}

// Plain lines: the samples (P2, P3) or pixels (P1) the module will read
// before the file ends, up to the image's last.
void CountPlainLines(PnmFileFacts& facts, ByteReader& reader, bool signedSamples) {
  const char kind = facts.magic[1];
  const std::uint64_t perLine = static_cast<std::uint64_t>(facts.width) * static_cast<std::uint64_t>(ChannelsOf(kind));
  const std::uint64_t wanted = perLine * facts.lines;
  std::uint64_t found = 0;
  if (kind == '1') {
    facts.missingPart = "the missing pixels are white";
    for (int c = NextChar(reader); c != kEnd && found < wanted; c = NextChar(reader))
      if (c == '0' || c == '1') ++found;
  } else {
    facts.missingPart = "the missing samples repeat the last one read";
    std::int32_t sample = 0;
    while (found < wanted && ReadNumber(reader, signedSamples, sample) != NumberRead::FileEnded) ++found;
  }
  SetLines(facts, found, perLine);
}

}  // namespace

bool ReadPnmFileFacts(const std::u16string& path, PnmFileFacts& facts) {
  std::uint64_t length = 0;
  std::FILE* file = OpenFileForReading(HostPathOf(path).c_str(), length);
  if (file == nullptr) return false;
  ByteReader reader{file, {}, 0, 0, 0, false};
  facts = PnmFileFacts{};
  facts.fileLength = length;
  for (int i = 0; i < 2; ++i) {
    const int c = ReadByte(reader);
    if (c != kEnd) facts.magic[i] = static_cast<char>(c);
  }
  const char kind = facts.magic[1];
  const bool known = facts.magic[0] == 'P' && kind >= '1' && kind <= '6';
  std::int32_t maxValue = 1;
  facts.headerWhole = known && ReadNumber(reader, true, facts.width) == NumberRead::Read &&
                      ReadNumber(reader, true, facts.height) == NumberRead::Read &&
                      (kind == '1' || kind == '4' || ReadNumber(reader, true, maxValue) == NumberRead::Read) &&
                      reader.taken <= kMaxHeaderBytes;
  if (facts.headerWhole) {
    facts.maxValue = maxValue < 0 ? 0u - static_cast<std::uint32_t>(maxValue) : static_cast<std::uint32_t>(maxValue);
    facts.bitsPerPixel = DepthOf(kind);
  }
  if (facts.headerWhole && facts.width > 0 && facts.height > 0) {
    facts.lines = static_cast<std::uint64_t>(facts.height);
    if (kind >= '4')
      CountRawLines(facts, length > reader.taken ? length - reader.taken : 0);
    else
      CountPlainLines(facts, reader, maxValue < 0);
  }
  const bool failed = reader.failed;
  std::fclose(file);
  return !failed;
}

bool FileEndsEarly(const PnmFileFacts& facts) { return facts.wholeLines < facts.lines; }

std::string EarlyEndText(const PnmFileFacts& facts) {
  std::string text = "the file ends before its image does: it holds " + std::to_string(facts.wholeLines) + " of its " +
                     std::to_string(facts.lines) + (facts.lines == 1 ? " line" : " lines") + " in full";
  if (facts.partOfNextLine) text += ", and part of line " + std::to_string(facts.wholeLines + 1);
  return text + "; " + facts.missingPart;
}

std::string TooLargeText(const PnmFileFacts& facts) {
  if (!facts.headerWhole) return {};
  const std::int64_t width = std::max(facts.width, 0), height = std::max(facts.height, 0);
  if (ImageSizeFitsRecords(width, height, facts.bitsPerPixel)) return {};
  const std::string size =
      std::to_string(width) + " x " + std::to_string(height) + " at " + std::to_string(facts.bitsPerPixel) + " bits";
  const std::uint64_t lineBits = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(facts.bitsPerPixel);
  if (lineBits + 31 > 0xFFFFFFFFu)
    return size + " has lines of " + std::to_string(lineBits) +
           " bits, and its records hold lines of at most 4294967264 bits";
  return size + " takes " + std::to_string(BufferSize(width, height, facts.bitsPerPixel)) +
         " bytes, and its records hold at most 4294967295 (4 GiB less one)";
}
