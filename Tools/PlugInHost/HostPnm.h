// What the host itself can tell of a PNM file from its bytes, for its
// messages: the magic and the header's numbers (to name a PAM file, or an
// image too large for the records, where the module says only 200), and
// how much of the image the file holds (the module decodes a file that
// ends early without a word). The module stays the one reader of images.
#pragma once

#include <cstdint>
#include <string>

struct PnmFileFacts {
  std::uint64_t fileLength = 0;  // when it was opened
  char magic[3] = {};            // the first two bytes, as they are
  bool headerWhole = false;      // a P1 to P6 magic and every number its header needs
  std::int32_t width = 0;        // read as the module reads them: 32 bits, wrapping
  std::int32_t height = 0;
  std::uint32_t maxValue = 1;     // its magnitude; 1 for bitmaps
  std::int32_t bitsPerPixel = 0;  // the depth it is delivered at
  // Only for a whole header with a positive width and height:
  std::uint64_t lines = 0;       // the lines of the image
  std::uint64_t wholeLines = 0;  // of those, the ones the file holds to their end
  bool partOfNextLine = false;   // and it holds part of the line after them
  const char* missingPart = "";  // what the lines it does not hold show
};

// Reads the header of the file at `path` and, for a whole header, counts
// what its raster holds (raw: from the file's length; plain: the numbers or
// digits as the module reads them, up to the image's last). False when the
// file cannot be opened or read.
bool ReadPnmFileFacts(const std::u16string& path, PnmFileFacts& facts);

// True when the file ends before the image does.
bool FileEndsEarly(const PnmFileFacts& facts);

// "the file ends before its image does: ..." with the lines it holds and
// what the rest show.
std::string EarlyEndText(const PnmFileFacts& facts);

// Why the records cannot describe the image of a whole header, with their
// limits, or empty when they can.
std::string TooLargeText(const PnmFileFacts& facts);
