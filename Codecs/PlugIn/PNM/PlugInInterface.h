// The boundary between the host image application and this plug-in: the
// host's records and their layout rules (HostRecords.h), the result codes
// and the exported functions.
//
// Ownership: the host owns every record, buffer and palette before, during
// and after a call; no export keeps a pointer to them or hands memory of its
// own to the host. Every export is self-contained: it opens and closes its
// own file and may run concurrently with calls on other files. The module
// keeps four process-wide caches, none of them about an image: the
// instruction set the row kernels use and the last-level cache's size that
// decides their stores (each asked once, RowKernels.cpp), and on Windows
// the volumes that refused the POSIX rename and the folders swept of dead
// saves' files lately (SaveNewFileWindows.cpp). Each is atomic or under a
// lock, so that concurrent calls share it safely, and each holds only what
// a call would find out again for itself: the processor's answer, the
// system's, a file system's, the time of a folder's last sweep.
#pragma once

#include <cstdint>

#include "HostRecords.h"
#include "HostTypes.h"

// ---- Result codes of the image exports ------------------------------------

enum ResultCode : std::int32_t {
  ResultOk = 0,
  ResultOpenReadFailed = 103,   // opening the file for reading failed
  ResultOpenWriteFailed = 104,  // creating the file for writing failed
  ResultBadHeader = 200,        // the file does not start with a valid PNM header
  ResultNotSupported = 206,     // the operation is not offered by this plug-in
  ResultDecodeFailed = 404,     // decoding the raster failed
  ResultEncodeFailed = 405,     // encoding the raster failed
  ResultInvalidArgument = 601,  // a required pointer is null or FormatInfo.size is wrong
};

// ---- Texts compiled into the module ---------------------------------------

inline constexpr char16_t kModuleFileName[] = u"QEL_PNM.dll";

// ---- Exports ---------------------------------------------------------------

extern "C" {

// Fills `info` with the plug-in's names, extensions, file-dialog filter,
// flags and credits. Returns 1, or 0 without writing anything when `info` is
// null or its interfaceVersion is not 2. Bytes 4 to 523 are never touched.
PNM_EXPORT std::int32_t Dll_GetPlugInInfo(PlugInInfo* info);

// Writes the module's file name into `buffer` (capacity in code units), cut
// to capacity - 1 and zero-terminated. Returns 0 only for a null buffer;
// capacity 0 writes nothing, a negative capacity writes one zero unit.
PNM_EXPORT std::int32_t Dll_GetPlugInFiles(Utf16Char* buffer, std::int32_t capacity);

// Returns 1 when at least four bytes lie at `offset` in data of `size`
// bytes and the first two are "P" and a decimal digit; else 0.
PNM_EXPORT std::int32_t Dll_IsFormat(const std::uint8_t* data, std::uint64_t offset, std::uint64_t size);

// Reports the width, height and delivery depth (24, 8 or 1) of the PNM file
// at `path` in `info`, and zeroes its words at offsets 16, 32 and 44.
// 601: a null pointer or info->size != 712; 103: the file does not open,
// is not a regular file (checked without waiting), memory ran out, or a read
// failed (not at the end of the file) before the header was whole; 200: no
// valid PNM header, or one longer than 1 MiB. Nothing is written into `info`
// on failure.
PNM_EXPORT std::int32_t Dll_GetFormatInfo(const Utf16Char* path, FormatInfo* info);

// Decodes the file into `pixels`, which the host sized from the query as
// rowStride(width, bitsPerPixel) * height bytes, and for indexed depths
// writes the grey or black-and-white palette (`palette` may be null).
// 601, 103, 200 as above; 404 when the header no longer matches `info` or
// describes rows that 32-bit arithmetic cannot hold (nothing written), or
// when a read failed other than at the end of the file (what arrived before
// the failure is in the buffer, the rest as for a file that ends there).
PNM_EXPORT std::int32_t Dll_DecodeFormat(const Utf16Char* path, const FormatInfo* info, PixelBuffer* pixels,
                                         Palette* palette);

// No preview decoding is offered: always 206, whatever the arguments.
PNM_EXPORT std::int32_t Dll_DecodeFormatPreview(...);

// Saves the image as P4 (1 bit per pixel) or P6 (every other depth), into a
// new file beside the target that replaces it only once complete.
// 601: a null pointer, an unknown depth, a missing palette for an indexed
// depth or an impossible size, all refused before the file is touched;
// 104: nothing was created: the target exists but is not a regular file or
// is read-only, the path leads through a link the system would not follow
// for this process, the path names no file that can be created, or memory
// ran out; 405: no room for the image (a full disk or quota at any step,
// the new file's creation included, or a file-size limit), writing,
// flushing or replacing failed, or the target does not hold exactly the
// bytes written. After a failure the
// target is as it was, unless it had to be rewritten in place (see
// BeginSave), and no new file is left.
PNM_EXPORT std::int32_t Dll_EncodeFormat(const Utf16Char* path, const FormatInfo* info, const PixelBuffer* pixels,
                                         const Palette* palette);

}  // extern "C"
