// Reading PNM files: the header's grammar and the raster decoder, over a
// PnmStream the caller has opened.
//
// The decode's read-ahead is the one allocation, made once (DecodeReadAhead),
// and the bytes the header reader has fetched beyond the header are handed
// on to the raster reader. The readers
// say what happened (ReadStatus); the exports decide the host's codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "HostRecords.h"
#include "PnmKinds.h"
#include "PnmNumbers.h"
#include "PnmStream.h"
#include "RowKernels.h"

// ---- Results ------------------------------------------------------------------

// What a read came to: the export turns it into the host's code.
enum class ReadStatus {
  Read,        // what was asked for is there
  Malformed,   // the bytes are no valid header: the file ended, or the grammar or a limit refused them
  ReadFailed,  // a read failed other than at the end of the file
};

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

// The read-ahead in the host's buffer: a raster of raw lines may read
// ahead through the buffer's first rows, which the raster reaches last and
// which hold it until the tail's own lines are read. Images below
// kHostReadAheadImageBytes do not, so that the tail stays a small part.
inline constexpr std::size_t kHostReadAheadBytes = 256 * 1024;
inline constexpr std::uint64_t kHostReadAheadImageBytes = 4 * kHostReadAheadBytes;

// A decode's read-ahead, its one allocation, which the reader places. The
// export offers the host's buffer and the length the file had when it was
// examined; the reader takes the heap's block (page-aligned, no larger than
// the file needs) from the file's first byte, which takes a small file
// whole in one read, unless the file is long enough for the host's buffer
// to take the raster's: then the header is read through the caller's small
// block and the raster decides (DecodeRaster). Where the heap has no memory
// for the block, the stream stays on the caller's small block. A file not
// examined (its length unknown) is sized by the host's buffer, as a plain
// file of it would be; its raster never takes the host's buffer.
struct DecodeReadAhead {
  std::uint64_t fileLength;      // when examined; else kUnknownLength
  bool hostBufferOffered;        // the raster's read-ahead may lie in DecodeRaster's `pixels`
  std::uint64_t imageBytes = 0;  // the host's buffer, as its record gives it
  void* block = nullptr;         // what malloc returned, to be freed; null for none
};

// Whether a raster decoded into a host buffer of `imageBytes` bytes may take
// its read-ahead from that buffer, for which the reader must know the file's
// length: the export examines the file first only then.
inline bool HostBufferMayTakeReadAhead(std::uint64_t imageBytes) { return imageBytes >= kHostReadAheadImageBytes; }

// A stream over `file` for a decode, on `small` (the header's read-ahead
// where the host's buffer may take the raster's) or on the heap's block.
PnmStream OpenDecodeStream(const InputFile& file, std::uint8_t* small, std::size_t smallBytes,
                           DecodeReadAhead& readAhead);

// Frees the heap's block, if one was taken.
void ReleaseDecodeReadAhead(const DecodeReadAhead& readAhead);

// True when the raster takes its read-ahead from the host's buffer offered
// in `readAhead`, the stream standing at its first byte: raw lines stored
// as bytes (P4, and P5 and P6 with 8 significant bits) that fill their
// rows exactly, at least kHostReadAheadImageBytes of them and rows beyond
// those the read-ahead lies in, in a file that held them all at its open.
bool RasterTakesHostBuffer(const PnmStream& stream, const PnmHeader& header, const DecodeReadAhead& readAhead);

// Fills the bottom-up rows of `pixels` from the raster of a header that
// ReadHeader accepted, with the stores given (the bytes are the same either
// way; streaming stores are fenced before it returns). The buffer must hold
// rowStride(width, header.bitsPerPixel) * height bytes. A file that ends
// early leaves the rest as the format's rules say and is still Read; a read
// that fails is taken for the end of the file, and the result is then
// ReadFailed.
//
// With a decode's `readAhead`, the raster is read through the host's buffer
// where RasterTakesHostBuffer says so: the lines whose rows lie above the
// read-ahead through it, then the rest, the buffer's first rows, in one
// read straight into them, put in row order there. The file must then
// still hold the whole raster: one that ends early has lost the rows the
// read-ahead lay in, and the result is ReadFailed. Otherwise the raster
// is read through the heap's block, taken now if the stream is still on
// the caller's small one. Without, through the stream as it stands.
ReadStatus DecodeRaster(PnmStream& stream, const PnmHeader& header, std::uint8_t* pixels, RowStores stores,
                        DecodeReadAhead* readAhead = nullptr);

// Writes the palette of the delivery depth for a header that ReadHeader
// accepted: a grey ramp, or for raw bitmaps white then black. Nothing for
// pixmaps or a null `palette`.
void WritePalette(const PnmHeader& header, Palette* palette);
