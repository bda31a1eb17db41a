// The characters and numbers of PNM text, over a PnmStream: comments
// removed, white space, and the decimal numbers of headers and plain
// rasters, exactly as the format's readers take them. The header's grammar,
// the plain raster paths and the plain kernels' fallbacks all read through
// these.
#pragma once

#include <cstdint>

#include "PnmStream.h"

// NextChar's slow path: `c` is a "#" just read; returns the byte after the
// comment (and any comments that follow at once), or kEndOfFile.
int SkipComments(PnmStream& stream, int c);

// The next byte with comments removed: a "#" starts a comment that runs to
// the first line feed or carriage return; the comment and that line end are
// dropped and the byte after them is returned (it may start another
// comment; after CR LF it is the LF). kEndOfFile at the end.
inline int NextChar(PnmStream& stream) {
  const int c = ReadByte(stream);
  return c == '#' ? SkipComments(stream, c) : c;
}

// Each number reader returns true when it read a number; the value comes
// back through the out-parameter, which is left alone on failure.

// Skips white space, takes an optional sign, then decimal digits in 32-bit
// arithmetic that wraps. Exactly one white-space byte must end the number
// and is consumed; a number that ends at the end of the file fails.
bool ReadSignedNumber(PnmStream& stream, std::int32_t& value);
// The same without a sign: "+" or "-" fails the read.
bool ReadUnsignedNumber(PnmStream& stream, std::uint32_t& value);
