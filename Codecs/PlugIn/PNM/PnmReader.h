// Reading PNM files: the header's grammar and the raster decoder, over a
// PnmStream the caller has opened.
//
// Nothing is allocated while reading, and the bytes the header reader has
// fetched beyond the header are handed on to the raster reader. The readers
// say what happened (ReadStatus); the exports decide the host's codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "HostRecords.h"
#include "PnmKinds.h"
#include "PnmStream.h"
#include "RowKernels.h"

// ---- Results ------------------------------------------------------------------

// What a read came to: the export turns it into the host's code.
enum class ReadStatus {
  Read,        // what was asked for is there
  Malformed,   // the bytes are no valid header: the file ended, or the grammar or a limit refused them
  ReadFailed,  // a read failed other than at the end of the file
};

// ---- Characters and numbers -------------------------------------------------

// NextChar's slow path: `c` is a "#" just read; returns the byte after the
// comment (and any comments that follow at once), or kEndOfFile.
int SkipComments(PnmStream& stream, int c);

// Each number reader returns true when it read a number; the value comes
// back through the out-parameter, which is left alone on failure.

// The next byte with comments removed: a "#" starts a comment that runs to
// the first line feed or carriage return; the comment and that line end are
// dropped and the byte after them is returned (it may start another
// comment; after CR LF it is the LF). kEndOfFile at the end.
inline int NextChar(PnmStream& stream) {
  const int c = ReadByte(stream);
  return c == '#' ? SkipComments(stream, c) : c;
}

// Skips white space, takes an optional sign, then decimal digits in 32-bit
// arithmetic that wraps. Exactly one white-space byte must end the number
// and is consumed; a number that ends at the end of the file fails.
bool ReadSignedNumber(PnmStream& stream, std::int32_t& value);
// The same without a sign: "+" or "-" fails the read.
bool ReadUnsignedNumber(PnmStream& stream, std::uint32_t& value);

// ---- Header -----------------------------------------------------------------

struct PnmHeader {
  std::uint16_t magic;  // first byte * 256 + second byte
  std::int32_t width;   // as written, zero and negative included
  std::int32_t height;
  std::int32_t channels;   // samples a pixel: 3 for pixmaps, 1 otherwise
  std::uint32_t maxValue;  // magnitude of the maximum value (2^31 for -2^31); 1 for bitmaps
  bool negativeMaxValue;   // it was written with a minus sign
  // Copied from the magic's row of facts (PnmMagic.h) once, by ReadHeader.
  PnmKind kind = PnmKind::None;
  PnmEncoding encoding = PnmEncoding::None;
  std::int32_t bitsPerPixel = 0;  // the delivery depth
  bool swapsRedBlue = false;      // the file's red-green-blue becomes the host's blue-green-red
};

// No real header comes near this; it keeps a file of endless comment or
// white space (a sparse file, say) from holding the reader.
inline constexpr std::uint64_t kMaxHeaderBytes = 1u << 20;

// Reads the magic (two bytes as they are), width, height and, except for
// bitmaps, the maximum value, from a stream at the start of its file. On
// success the stream stands just after the one white-space byte that ended
// the last number: the raster's first byte. A header that needs more than
// kMaxHeaderBytes, that one white-space byte included, is Malformed; a
// failed read before the header was whole is ReadFailed. `header` is left
// alone unless the result is Read.
ReadStatus ReadHeader(PnmStream& stream, PnmHeader& header);

// True when the header's rows and buffer can be described in 32 bits at the
// delivery depth. Zero and negative sizes describe no pixels and fit.
bool HeaderSizeFitsRecords(const PnmHeader& header);

// ---- Raster -----------------------------------------------------------------

// How the rows of this image are best written: streaming stores only for a
// buffer the last-level cache cannot hold (StoresForImageBytes).
RowStores RowStoresForImage(const PnmHeader& header);

// Fills the bottom-up rows of `pixels` from the raster of a header that
// ReadHeader accepted, with the stores given (the bytes are the same either
// way; streaming stores are fenced before it returns). The buffer must hold
// rowStride(width, header.bitsPerPixel) * height bytes. A file that ends
// early leaves the rest as the format's rules say and is still Read; a read
// that fails is taken for the end of the file, and the result is then
// ReadFailed.
ReadStatus DecodeRaster(PnmStream& stream, const PnmHeader& header, std::uint8_t* pixels, RowStores stores);

// The read-ahead a raster of raw lines may take from the host's buffer
// instead of the heap: the buffer's first rows, which the raster reaches
// last, hold it until the tail's own lines are read. Images below
// kHostReadAheadImageBytes do not, so that the tail stays a small part.
inline constexpr std::size_t kHostReadAheadBytes = 256 * 1024;
inline constexpr std::uint64_t kHostReadAheadImageBytes = 4 * kHostReadAheadBytes;

// True when DecodeRasterInHostBuffer can read this raster, the stream
// standing at its first byte: raw lines stored as bytes (P4, and P5 and P6
// with 8 significant bits) that fill their rows exactly, at least
// kHostReadAheadImageBytes of them, in a file of `fileLength` bytes that
// holds them all.
bool CanDecodeInHostBuffer(const PnmStream& stream, const PnmHeader& header, std::uint64_t fileLength);

// Decodes such a raster as DecodeRaster does, with the read-ahead in the
// host's buffer: the lines whose rows lie above it through it, then the
// rest, the buffer's first rows, in one read straight into them, put in
// row order there. The file must still hold the whole raster: one that
// ends early has lost the rows the read-ahead lay in, and the result is
// ReadFailed.
ReadStatus DecodeRasterInHostBuffer(PnmStream& stream, const PnmHeader& header, std::uint8_t* pixels, RowStores stores);

// Writes the palette of the delivery depth for a header that ReadHeader
// accepted: a grey ramp, or for raw bitmaps white then black. Nothing for
// pixmaps or a null `palette`.
void WritePalette(const PnmHeader& header, Palette* palette);
