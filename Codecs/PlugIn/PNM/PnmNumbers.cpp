// The characters and numbers of PNM text (PnmNumbers.h).
#include "PnmNumbers.h"

namespace {

// The six white-space bytes of the "C" locale; bytes 128-255 are none.
bool IsWhiteSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The digits of a number after its sign, and the white space that ends it.
// Accumulates in unsigned 32 bits, so that long numbers wrap without
// undefined behaviour.
bool ReadDigits(PnmStream& stream, int c, std::uint32_t& value) {
  std::uint32_t accumulated = 0;
  while (IsDigit(c)) {
    accumulated = accumulated * 10u + static_cast<std::uint32_t>(c - '0');
    c = NextChar(stream);
    if (c == kEndOfFile) return false;
  }
  if (!IsWhiteSpace(c)) return false;
  value = accumulated;
  return true;
}

int SkipWhiteSpace(PnmStream& stream) {
  int c = NextChar(stream);
  while (IsWhiteSpace(c)) c = NextChar(stream);
  return c;
}

}  // namespace

int SkipComments(PnmStream& stream, int c) {
  while (c == '#') {
    do {
      c = ReadByte(stream);
      if (c == kEndOfFile) return kEndOfFile;
    } while (c != '\n' && c != '\r');
    // With CR LF the LF is the next character: white space.
    c = ReadByte(stream);
  }
  return c;
}

bool ReadSignedNumber(PnmStream& stream, std::int32_t& value) {
  int c = SkipWhiteSpace(stream);
  if (c == kEndOfFile) return false;
  const bool negative = c == '-';
  if (c == '-' || c == '+') {
    c = NextChar(stream);
    if (c == kEndOfFile) return false;
  }
  std::uint32_t magnitude = 0;
  if (!ReadDigits(stream, c, magnitude)) return false;
  // Negation and the conversion wrap modulo 2^32, as the format's readers do.
  value = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  return true;
}

bool ReadUnsignedNumber(PnmStream& stream, std::uint32_t& value) {
  const int c = SkipWhiteSpace(stream);
  if (c == kEndOfFile) return false;
  return ReadDigits(stream, c, value);
}
