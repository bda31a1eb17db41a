// fuzz_header: the header reader and the character and number readers on
// their own. The input is served from a file of its own through a read-ahead
// buffer whose size the first byte chooses, so that refills land at every
// possible offset inside a comment, a number or the header. After the header,
// the rest of the input is consumed by a mix of NextChar, ReadSignedNumber,
// ReadUnsignedNumber and ReadBlock, the same readers the raster paths use.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzFiles.h"
#include "PnmReader.h"

namespace {

constexpr std::size_t kMaxReadAhead = 64;

// What an accepted header's magic must give, worked out from its digit
// rather than taken from the reader's table: P1 to P3 are plain and P4 to
// P6 raw, and each three are a bitmap, a graymap and a pixmap in turn.
struct MagicFacts {
  PnmKind kind;
  PnmEncoding encoding;
  std::int32_t bitsPerPixel;
  std::int32_t channels;
};

bool FactsOfMagic(std::uint16_t magic, MagicFacts& facts) {
  const int digit = (magic & 0xFF) - '0';
  if ((magic >> 8) != 'P' || digit < 1 || digit > 6) return false;
  const int place = (digit - 1) % 3;
  facts.kind = place == 0 ? PnmKind::Bitmap : place == 1 ? PnmKind::Graymap : PnmKind::Pixmap;
  facts.encoding = digit <= 3 ? PnmEncoding::Plain : PnmEncoding::Raw;
  facts.bitsPerPixel = place == 0 ? 1 : place == 1 ? 8 : 24;
  facts.channels = place == 2 ? 3 : 1;
  return true;
}

void CheckHeader(const PnmHeader& header) {
  MagicFacts facts{};
  if (!FactsOfMagic(header.magic, facts)) FuzzFailure("a header without a kind was accepted");
  if (header.channels != facts.channels) FuzzFailure("channels do not follow the kind");
  if (header.kind != facts.kind || header.encoding != facts.encoding || header.bitsPerPixel != facts.bitsPerPixel)
    FuzzFailure("the header's kind, encoding or depth do not follow its magic");
  if (header.kind == PnmKind::Bitmap && (header.maxValue != 1 || header.negativeMaxValue))
    FuzzFailure("a bitmap has a maximum value other than 1");
}

// One reader call chosen by `selector`. Each call consumes at least one byte
// or meets the end, so the loop that drives it ends.
void ReadOnce(PnmStream& stream, std::uint8_t selector) {
  std::int32_t signedValue = 0x5A5A5A5A;
  std::uint32_t unsignedValue = 0x5A5A5A5A;
  std::uint8_t block[256];
  switch (selector % 4) {
    case 0: {
      const int c = NextChar(stream);
      if (c == '#' || c < kEndOfFile || c > 255) FuzzFailure("NextChar returned a comment start or no byte");
      break;
    }
    case 1:
      if (!ReadSignedNumber(stream, signedValue) && signedValue != 0x5A5A5A5A)
        FuzzFailure("a failed signed read stored a value");
      break;
    case 2:
      if (!ReadUnsignedNumber(stream, unsignedValue) && unsignedValue != 0x5A5A5A5A)
        FuzzFailure("a failed unsigned read stored a value");
      break;
    default: {
      const std::size_t wanted = std::size_t{selector} + 1u;
      if (ReadBlock(stream, block, wanted) > wanted) FuzzFailure("ReadBlock reported more than was asked");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t readAhead = 1 + data[0] % kMaxReadAhead;
  const std::uint8_t selectorSeed = data[1];
  static const HostPath path = ProcessTempPath("header");
  WriteWholeFile(path, data + 2, size - 2);
  const InputFile file = OpenInputFile(path.c_str());
  if (!IsOpen(file)) FuzzFailure("cannot open the temporary input file");
  std::uint8_t* buffer = new std::uint8_t[readAhead];
  PnmStream stream = MakePnmStream(file, buffer, readAhead);

  PnmHeader header{};
  if (ReadHeader(stream, header) == ReadStatus::Read) CheckHeader(header);
  // The rest of the input, by a reader sequence derived from the seed byte.
  std::uint8_t selector = selectorSeed;
  for (std::size_t calls = 0; !PnmStreamDrained(stream) && calls <= size; ++calls) {
    ReadOnce(stream, selector);
    selector = static_cast<std::uint8_t>(selector * 5u + 1u);
  }
  if (!PnmStreamDrained(stream)) FuzzFailure("the readers stopped consuming input");

  CloseInputFile(file);
  delete[] buffer;
  return 0;
}
