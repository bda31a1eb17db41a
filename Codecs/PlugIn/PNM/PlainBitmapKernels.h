// Plain bitmaps (P1) read a block of bytes at a time: the blocks the
// read-ahead holds are classified into digit and one masks by a kernel of
// the processor's instruction set, and the digits' bits go straight into
// the rows; a comment, and the bytes around a refill, go through NextChar
// one at a time, exactly as the rules read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HostRecords.h"
#include "InstructionSet.h"

struct PnmStream;

// The classifying kernels, one per instruction set that has one; the
// portable one works on 64-bit words and is what other processors build.
enum class PlainBitmapKernel { Portable, Sse2, Avx2 };

// The kernel of an instruction set: the widest at or below it.
PlainBitmapKernel PlainBitmapKernelFor(InstructionSet set);

// "portable", "SSE2" or "AVX2".
const char* PlainBitmapKernelName(PlainBitmapKernel kernel);

// Where the pixels stopped: the file ended before pixel `x` of `line`, or
// `line` is the image's height when every pixel was read.
struct PlainBitmapEnd {
  std::int32_t line;
  std::size_t x;
};

// Reads the pixels of a plain bitmap `width` pixels wide into the rows, line
// by line from the stream's position, with the kernel of the active
// instruction set: "0" sets a pixel's bit, "1" clears it, every other byte
// is skipped and a comment is skipped as NextChar skips it. Only the bits
// of pixels read are written; the others of a byte they share are kept.
// Stops at the last pixel or at the end of the file, and says where.
PlainBitmapEnd ReadPlainBitmapPixels(PnmStream& stream, const HostRows& rows, std::size_t width);
