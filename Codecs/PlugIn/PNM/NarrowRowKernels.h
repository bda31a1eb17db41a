// Rasters one pixel (or a few bytes) wide: lines of one to three bytes
// into rows of four. Copied line by line, each row costs more than its
// bytes; these kernels put a block of lines into a block of rows with one
// byte shuffle (4 rows with SSSE3, 8 with AVX2, 16 with AVX-512 VBMI), and
// leave every row's fill bytes as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "InstructionSet.h"

// The row these kernels fill: 4 bytes, of which a line fills 1 to 3.
inline constexpr std::size_t kNarrowRowBytes = 4;

enum class NarrowRowKernel { Portable, Ssse3, Avx2, Avx512Vbmi };

// The kernel of an instruction set: the widest at or below it.
NarrowRowKernel NarrowRowKernelFor(InstructionSet set);

// "portable", "SSSE3", "AVX2" or "AVX-512 VBMI".
const char* NarrowRowKernelName(NarrowRowKernel kernel);

// How a file line becomes the start of its row: row byte k is line byte
// source[k], for k below rowBytes. Lines of up to kNarrowRowBytes bytes.
struct NarrowLines {
  std::uint8_t lineBytes;
  std::uint8_t rowBytes;
  std::uint8_t source[kNarrowRowBytes - 1];
};

// Lines of 1 to 3 bytes stored as they are (P4, and P5 with 8 significant bits).
NarrowLines NarrowByteLines(std::size_t lineBytes);
// One pixel a line, red and blue exchanged (P6 with 8 significant bits).
NarrowLines NarrowPixelLines();
// One or two samples a line, each two bytes of 16 significant bits, most
// significant first: the row takes each sample's first byte.
NarrowLines NarrowHighByteLines(std::size_t samples);

// True when lines of `lineBytes` bytes, of which `rowBytes` reach rows of
// `stride` bytes, are narrow lines these kernels take.
bool AreNarrowLines(std::size_t stride, std::size_t lineBytes, std::size_t rowBytes);

// `count` lines, one after another from `in`, into rows of kNarrowRowBytes
// upward from `out`, the last line into the row at `out` (the file's lines
// top down into the host's rows bottom up), with the kernel of the active
// instruction set. Only the first `lines.rowBytes` bytes of each row are
// written; `in` is read only within its count * lines.lineBytes bytes.
void CopyNarrowLinesIntoRows(std::uint8_t* out, const std::uint8_t* in, const NarrowLines& lines, std::size_t count);
