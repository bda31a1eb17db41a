// Our module, driven exactly as the image application drives it: loaded by
// path, each export found by its plain name, every buffer owned here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchImages.h"
#include "HostMemory.h"
#include "ModuleLoader.h"
#include "PlugInInterface.h"
#include "HostText.h"

using GetFormatInfoFunction = std::int32_t (*)(const Utf16Char*, FormatInfo*);
using DecodeFormatFunction = std::int32_t (*)(const Utf16Char*, const FormatInfo*, PixelBuffer*, Palette*);
using EncodeFormatFunction = std::int32_t (*)(const Utf16Char*, const FormatInfo*, const PixelBuffer*, const Palette*);

HostPath HostPathOf(const std::filesystem::path& path);

struct OurModule {
  ModuleHandle handle = nullptr;
  std::string loadError;
  GetFormatInfoFunction getFormatInfo = nullptr;
  DecodeFormatFunction decodeFormat = nullptr;
  EncodeFormatFunction encodeFormat = nullptr;
};

// The buffers a host keeps for one image: the record, the rows and the
// palette, sized from the query.
struct HostBuffers {
  FormatInfo info{};
  HostBlock pixels;
  Bytes palette;
};

OurModule LoadOurModule(const std::u16string& path);

// Empty when the module can decode (or encode); otherwise why not.
std::string MissingDecodeExports(const OurModule& module);
std::string MissingEncodeExport(const OurModule& module);

// The host's query, then its allocation of rowStride * height bytes (at
// `placement`, uninitialised) and, for indexed depths, a palette of
// 2^bitsPerPixel entries. Empty on success; otherwise what failed.
std::string QueryAndAllocate(const OurModule& module, const HostPath& path, Placement placement, HostBuffers& buffers);

// The two calls the host makes for every file it opens, into buffers that
// are already big enough; returns the first non-zero result code, or 0.
// Buffers too small for the query's answer give -1 without decoding.
std::int32_t QueryAndDecode(const OurModule& module, const HostPath& path, HostBuffers& buffers);

// The host opening an image: the query, new buffers for it (the old ones
// freed first), the decode. Returns the first non-zero result code, -1 when
// the allocation fails, or 0.
std::int32_t QueryAllocateAndDecode(const OurModule& module, const HostPath& path, Placement placement,
                                    HostBuffers& buffers);

// The decoded rows in the comparable form; the palette is checked apart.
DecodedImage DecodedFromHost(const HostBuffers& buffers);
// Empty when the palette is the one the module must write for this file.
std::string CompareHostPalette(const SourceImage& image, const HostBuffers& buffers);

std::int32_t EncodeWithModule(const OurModule& module, const HostPath& path, const HostImage& host);
