// The rows of plain bitmaps and of narrow rasters: the plain bitmap files,
// packed and spaced, the simple scalar pixel loop they are measured
// against, and the kernel each of our rows used.
#pragma once

#include <string>
#include <vector>

#include "BenchImages.h"
#include "Harness.h"
#include "HostMemory.h"

// The contender the plain bitmap rows are set against.
inline constexpr const char* kScalarPixelLoopName = "scalar pixel loop";

// A plain bitmap's raster: "0" for white, "1" for black, 70 digits to a
// line, or each digit followed by a space (a line feed every 35).
void AppendPlainBits(const SourceImage& image, Bytes& out);

// " packed" or " spaced" for a plain bitmap's label; empty for the others.
std::string DigitLayoutLabel(const SourceImage& image);

// One fread of the whole file, then a loop that skips to each pixel's
// digit and sets its bit in the host's rows, bottom up; checked.
Contender ScalarPixelLoop(const BenchFile& file, MemoryMode mode);

// The plain bitmap rows among `reads`, for their own table.
std::vector<BenchCase> PlainBitmapCases(const std::vector<BenchCase>& reads);

// "; kernel NAME" for the rows whose reading has kernels of its own (plain
// bitmaps, rasters one to three bytes wide), as this processor picks them;
// empty for the others.
std::string KernelNote(const SourceImage& image);
