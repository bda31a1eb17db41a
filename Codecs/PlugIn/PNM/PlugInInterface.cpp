// The seven exports: each checks the host's records, calls into the reader,
// the writer and the platform, and turns what they report into the host's
// result codes, all in this file.
#include "PlugInInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "Platform.h"
#include "PnmReader.h"
#include "PnmVersion.h"
#include "PnmWriter.h"
#include "Text.h"

namespace {

constexpr char16_t kFormatName[] = u"PNM - Portable Any Map";
constexpr char16_t kDefaultExtension[] = u"pnm";
// The two lists order the extensions differently; hosts rely on both as they are.
constexpr char16_t kExtensionList[] = u"pnm|ppm|pgm|pbm";
constexpr char16_t kFilterDescription[] = u"PNM - Portable Any Map (*.pnm;*.pbm;*.ppm;*.pgm)";
constexpr char16_t kFilterPattern[] = u"*.pnm;*.pbm;*.ppm;*.pgm";
// The registration's version names the release of the interface that hosts
// know the plug-in by; the file's own version is in its version block.
constexpr char16_t kVersionFormat[] = u"QEL PNM Codec 1.2 (%s)";
constexpr char16_t kAuthorText[] = u"Tovelmar";
constexpr char16_t kWebText[] = u"" PNM_WEB_ADDRESS;

template <std::size_t N>
void CopyText(Utf16Char (&field)[N], const char16_t* text) {
  CopyTextToField(field, N, text);
}

// ---- What the reader reports, as the host's codes -----------------------------

// A read that fails inside the header could not read the file for the
// query (103); the decode had the file read once already and fails (404).
std::int32_t ResultOf(ReadStatus status, std::int32_t readFailed) {
  switch (status) {
    case ReadStatus::Read: return ResultOk;
    case ReadStatus::Malformed: return ResultBadHeader;
    case ReadStatus::ReadFailed: break;
  }
  return readFailed;
}

std::int32_t QueryResultOf(ReadStatus status) { return ResultOf(status, ResultOpenReadFailed); }

std::int32_t DecodeResultOf(ReadStatus status) { return ResultOf(status, ResultDecodeFailed); }

// ---- Opening and the read-ahead ------------------------------------------------

// Both exports read the header through a small read-ahead on the stack.
// The decoder then reads the raster through a larger one on the heap,
// page-aligned and no larger than the file needs; should that allocation
// fail, through the small one. Either way an export keeps its own stack
// use to a few KiB.
//
// A larger read-ahead means fewer system calls, and 256 KiB still stays in
// the processor's second-level cache. But a block the heap maps afresh on
// every allocation costs its mapping and a fault per page on every decode,
// so below kLongFileBytes of file the read-ahead is no larger than the heap
// keeps (LargestKeptHeapBlock, less the slack for its alignment); a block
// sized to a small file stays on the allocators' fast path. Where the heap
// would map the full 256 KiB afresh, a raster of raw lines that fill their
// rows takes it from the host's buffer instead (DecodeRasterInHostBuffer).
// Figures in docs/performance.md, The constants' measurements.
constexpr std::size_t kHeaderBufferSize = 4096;
constexpr std::size_t kDecodeBufferSize = 256 * 1024;
constexpr std::uint64_t kLongFileBytes = 20u << 20;

// The decoder trusts only the record the host sized its buffer from: a file
// that changed since the query must not be written with other dimensions.
bool HeaderMatchesInfo(const PnmHeader& header, const FormatInfo& info) {
  return header.width == info.width && header.height == info.height && header.bitsPerPixel == info.bitsPerPixel;
}

// The decoder's read-ahead: page-aligned on the heap, or, when that
// allocation fails, the small block the caller has on its stack.
struct ReadAhead {
  std::uint8_t* data;
  std::size_t capacity;
  void* block;  // what malloc returned, to be freed; null for the caller's block
};

// The largest read-ahead for a file of this length, in whole pages.
std::size_t LargestReadAheadFor(std::uint64_t fileLength) {
  if (fileLength >= kLongFileBytes) return kDecodeBufferSize;
  const std::size_t kept = (LargestKeptHeapBlock() - (kPageSize - 1)) / kPageSize * kPageSize;
  return std::clamp(kept, 2 * kPageSize, kDecodeBufferSize);
}

// Whole pages with room for one byte past the file's end, so that the
// first read already meets the end; at least the two pages a page-aligned
// stream needs, at most the largest read-ahead.
std::size_t ReadAheadSizeFor(std::uint64_t fileLength) {
  const std::size_t largest = LargestReadAheadFor(fileLength);
  if (fileLength >= largest) return largest;
  const std::size_t pages = (static_cast<std::size_t>(fileLength) + kPageSize) / kPageSize;
  return std::max<std::size_t>(pages, 2) * kPageSize;
}

// Through malloc, which answers a shortage with null on every system (an
// aligned operator new may raise an exception inside, and raising one
// needs memory too), with room to start at the first page boundary inside.
// All null when there is no memory for it.
ReadAhead AllocateReadAhead(std::size_t size) {
  void* block = std::malloc(size + kPageSize - 1);
  if (block == nullptr) return ReadAhead{nullptr, 0, nullptr};
  const std::size_t skip = (kPageSize - reinterpret_cast<std::uintptr_t>(block) % kPageSize) % kPageSize;
  return ReadAhead{static_cast<std::uint8_t*>(block) + skip, size, block};
}

void ReleaseReadAhead(const ReadAhead& readAhead) { std::free(readAhead.block); }

// Where the heap would map a full read-ahead afresh, a file long enough may
// be read through the host's buffer. Its header is read through the small
// read-ahead, so that nothing is allocated before the header says whether;
// any other file through the heap's from the first byte, which takes a
// small file whole in one read.
bool MayReadInHostBuffer(std::uint64_t fileLength) {
  return LargestKeptHeapBlock() < kDecodeBufferSize + kPageSize - 1 && fileLength >= kHostReadAheadImageBytes;
}

// ---- The work of the exports ----------------------------------------------------

// Reads the header and the raster into the host's buffer from a stream at
// the start of a file of `length` bytes. A stream on the small read-ahead
// gets the heap's for the raster, unless the host's buffer takes it.
std::int32_t DecodeStream(PnmStream& stream, std::uint64_t length, const FormatInfo& info, PixelBuffer* pixels,
                          Palette* palette, ReadAhead& readAhead) {
  PnmHeader header{};
  const ReadStatus status = ReadHeader(stream, header);
  if (status != ReadStatus::Read) return DecodeResultOf(status);
  if (!HeaderSizeFitsRecords(header) || !HeaderMatchesInfo(header, info)) return ResultDecodeFailed;
  WritePalette(header, palette);
  const RowStores stores = RowStoresForImage(header);
  if (readAhead.data == nullptr && MayReadInHostBuffer(length) && CanDecodeInHostBuffer(stream, header, length))
    return DecodeResultOf(DecodeRasterInHostBuffer(stream, header, pixels, stores));
  if (readAhead.data == nullptr) {
    readAhead = AllocateReadAhead(ReadAheadSizeFor(length));
    if (readAhead.data != nullptr) MovePnmStreamTo(stream, readAhead.data, readAhead.capacity);
  }
  return DecodeResultOf(DecodeRaster(stream, header, pixels, stores));
}

// Reads the header and the raster of the open file into the host's buffer.
std::int32_t DecodeOpenFile(const InputFile& file, const FormatInfo& info, PixelBuffer* pixels, Palette* palette) {
  const std::uint64_t length = file.length;
  std::uint8_t small[kHeaderBufferSize];
  ReadAhead readAhead =
      MayReadInHostBuffer(length) ? ReadAhead{nullptr, 0, nullptr} : AllocateReadAhead(ReadAheadSizeFor(length));
  PnmStream stream = readAhead.data != nullptr ? MakePnmStream(file, readAhead.data, readAhead.capacity)
                                               : MakePnmStream(file, small, sizeof small);
  const std::int32_t result = DecodeStream(stream, length, info, pixels, palette, readAhead);
  ReleaseReadAhead(readAhead);
  return result;
}

// Writes the image into a save begun for it and completes or drops the save.
std::int32_t SaveImage(PendingSave* save, const FormatInfo& info, const PixelBuffer* pixels, const Palette* palette,
                       std::uint8_t* block) {
  if (!WriteImageFile(SaveStream(save), info, pixels, palette, block)) {
    AbandonSave(save);
    return ResultEncodeFailed;
  }
  return CommitSave(save) ? ResultOk : ResultEncodeFailed;
}

}  // namespace

extern "C" {

std::int32_t Dll_GetPlugInInfo(PlugInInfo* info) {
  if (info == nullptr || info->interfaceVersion != kPlugInInterfaceVersion) return 0;
  info->interfaceVersion = kPlugInInterfaceVersion;
  CopyText(info->formatName, kFormatName);
  CopyText(info->defaultExtension, kDefaultExtension);
  CopyText(info->extensionList, kExtensionList);
  CopyText(info->filterDescription, kFilterDescription);
  CopyText(info->filterPattern, kFilterPattern);
  for (std::uint32_t& flag : info->enableFlags) flag = 1;
  // "Mmm dd yyyy", a one-digit day padded with a space, as __DATE__ has it.
  FormatTextToField(info->versionText, std::size(info->versionText), kVersionFormat, PNM_BUILD_DATE);
  CopyText(info->authorText, kAuthorText);
  CopyText(info->webText, kWebText);
  return 1;
}

std::int32_t Dll_GetPlugInFiles(Utf16Char* buffer, std::int32_t capacity) {
  if (buffer == nullptr) return 0;
  if (capacity == 0) return 1;
  if (capacity < 0) {
    buffer[0] = 0;
    return 1;
  }
  CopyTextToField(buffer, static_cast<std::size_t>(capacity), kModuleFileName);
  return 1;
}

std::int32_t Dll_IsFormat(const std::uint8_t* data, std::uint64_t offset, std::uint64_t size) {
  // Written so that an offset near 2^64 cannot wrap the bound and send the
  // read outside the data.
  if (data == nullptr || size < 4 || offset > size - 4) return 0;
  const std::uint8_t letter = data[offset];
  const std::uint8_t digit = data[offset + 1];
  return letter == 'P' && digit >= '0' && digit <= '9' ? 1 : 0;
}

std::int32_t Dll_GetFormatInfo(const Utf16Char* path, FormatInfo* info) {
  if (info == nullptr || path == nullptr || info->size != kFormatInfoSize) return ResultInvalidArgument;
  const InputFile file = OpenInputFile(path);
  if (!IsOpen(file)) return ResultOpenReadFailed;
  std::uint8_t buffer[kHeaderBufferSize];
  PnmStream stream = MakePnmStream(file, buffer, sizeof buffer);
  PnmHeader header{};
  const ReadStatus status = ReadHeader(stream, header);
  CloseInputFile(file);
  if (status != ReadStatus::Read) return QueryResultOf(status);
  // Rows the records cannot describe would make the host's buffer arithmetic wrap.
  if (!HeaderSizeFitsRecords(header)) return ResultBadHeader;
  info->width = header.width;
  info->height = header.height;
  info->bitsPerPixel = header.bitsPerPixel;
  info->clearedAt16 = 0;
  info->clearedAt32 = 0;
  info->clearedAt44 = 0;
  return ResultOk;
}

std::int32_t Dll_DecodeFormat(const Utf16Char* path, const FormatInfo* info, PixelBuffer* pixels, Palette* palette) {
  if (info == nullptr || path == nullptr || pixels == nullptr || info->size != kFormatInfoSize)
    return ResultInvalidArgument;
  const InputFile file = OpenInputFile(path);
  if (!IsOpen(file)) return ResultOpenReadFailed;
  const std::int32_t result = DecodeOpenFile(file, *info, pixels, palette);
  CloseInputFile(file);
  return result;
}

std::int32_t Dll_DecodeFormatPreview(...) { return ResultNotSupported; }

std::int32_t Dll_EncodeFormat(const Utf16Char* path, const FormatInfo* info, const PixelBuffer* pixels,
                              const Palette* palette) {
  // Everything that can be checked is checked here, once, and everything
  // the save needs is obtained before a file is created, so that a refused
  // or starved save never touches an existing file.
  if (path == nullptr || info == nullptr || pixels == nullptr || !ImageIsWritable(*info, palette))
    return ResultInvalidArgument;
  auto* block = static_cast<std::uint8_t*>(std::malloc(LineBlockBytes(*info)));
  if (block == nullptr) return ResultOpenWriteFailed;
  bool noRoom = false;
  PendingSave* save = BeginSave(path, FileLength(*info), noRoom);
  const std::int32_t result = save != nullptr ? SaveImage(save, *info, pixels, palette, block)
                              : noRoom        ? ResultEncodeFailed
                                              : ResultOpenWriteFailed;
  std::free(block);
  return result;
}

}  // extern "C"
