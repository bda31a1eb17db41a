#include "PlugInInterface.h"

#include <iterator>

#include "PnmVersion.h"
#include "Text.h"

#ifndef PNM_WEB_ADDRESS
#error "PNM_WEB_ADDRESS is set by the build"
#endif

namespace {

constexpr char16_t kFormatName[] = u"PNM - Portable Any Map";
constexpr char16_t kDefaultExtension[] = u"pnm";
// The two lists order the extensions differently; hosts rely on both as they are.
constexpr char16_t kExtensionList[] = u"pnm|ppm|pgm|pbm";
constexpr char16_t kFilterDescription[] = u"PNM - Portable Any Map (*.pnm;*.pbm;*.ppm;*.pgm)";
constexpr char16_t kFilterPattern[] = u"*.pnm;*.pbm;*.ppm;*.pgm";
constexpr char16_t kVersionFormat[] = u"QEL PNM Codec " PNM_VERSION_MAJOR_MINOR_TEXT " (%s)";
constexpr char16_t kAuthorText[] = u"Tovelmar";
constexpr char16_t kWebText[] = u"" PNM_WEB_ADDRESS;

template <std::size_t N>
void CopyText(Utf16Char (&field)[N], const char16_t* text) {
  CopyTextToField(field, N, text);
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

}  // extern "C"
