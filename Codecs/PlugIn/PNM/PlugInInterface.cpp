// The seven exports: each checks the host's records, calls into the reader,
// the writer and the platform, and turns what they report into the host's
// result codes, all in this file.
#include "PlugInInterface.h"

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

// The query reads the header through a small read-ahead on the stack. A
// decode offers the reader that block and the host's buffer, and the
// reader places the read-ahead: on the heap from the first byte, or, for
// a file long enough, the header through the small block and the raster
// through the host's buffer where its lines allow (DecodeReadAhead).
// Either way an export keeps its own stack use to a few KiB.
constexpr std::size_t kHeaderBufferSize = 4096;

// The decoder trusts only the record the host sized its buffer from: a file
// that changed since the query must not be written with other dimensions.
bool HeaderMatchesInfo(const PnmHeader& header, const FormatInfo& info) {
  return header.width == info.width && header.height == info.height && header.bitsPerPixel == info.bitsPerPixel;
}

// ---- The work of the exports ----------------------------------------------------

// A file opened unexamined that gave no header is asked what it is: a FIFO,
// terminal or device then gets the "cannot open" that Windows gives it at
// the open, and a file its header's verdict.
bool IsRefusedNonFile(ReadStatus headerStatus, InputFile& file) {
  return headerStatus != ReadStatus::Read && !ExamineInputFile(file);
}

// Reads the header and the raster into the host's buffer from a stream at
// the start of the file.
std::int32_t DecodeStream(PnmStream& stream, const FormatInfo& info, PixelBuffer* pixels, Palette* palette,
                          DecodeReadAhead& readAhead) {
  PnmHeader header{};
  const ReadStatus status = ReadHeader(stream, header);
  if (IsRefusedNonFile(status, stream.file)) return ResultOpenReadFailed;
  if (status != ReadStatus::Read) return DecodeResultOf(status);
  if (!HeaderSizeFitsRecords(header) || !HeaderMatchesInfo(header, info)) return ResultDecodeFailed;
  WritePalette(header, palette);
  return DecodeResultOf(DecodeRaster(stream, header, pixels, RowStoresForImage(header), &readAhead));
}

// The bytes of the host's buffer as the record gives them; 0 for a record
// no header can match, which the decode then refuses.
std::uint64_t ImageBytesOf(const FormatInfo& info) {
  return ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel)
             ? BufferSize(info.width, info.height, info.bitsPerPixel)
             : 0;
}

// Reads the header and the raster of the open file into the host's buffer.
// Only a raster that may read ahead in the host's buffer needs the file's
// length before the first read.
std::int32_t DecodeOpenFile(InputFile& file, const FormatInfo& info, PixelBuffer* pixels, Palette* palette) {
  const std::uint64_t imageBytes = ImageBytesOf(info);
  if (HostBufferMayTakeReadAhead(imageBytes) && !KnowsLength(file) && !ExamineInputFile(file))
    return ResultOpenReadFailed;
  std::uint8_t small[kHeaderBufferSize];
  DecodeReadAhead readAhead{file.length, true, imageBytes};
  PnmStream stream = OpenDecodeStream(file, small, sizeof small, readAhead);
  const std::int32_t result = DecodeStream(stream, info, pixels, palette, readAhead);
  ReleaseDecodeReadAhead(readAhead);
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
  InputFile file = OpenInputFileUnexamined(path);
  if (!IsOpen(file)) return ResultOpenReadFailed;
  std::uint8_t buffer[kHeaderBufferSize];
  PnmStream stream = MakePnmStream(file, buffer, sizeof buffer);
  PnmHeader header{};
  const ReadStatus status = ReadHeader(stream, header);
  const bool refused = IsRefusedNonFile(status, file);
  CloseInputFile(file);
  if (refused) return ResultOpenReadFailed;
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
  InputFile file = OpenInputFileUnexamined(path);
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
