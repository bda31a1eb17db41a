// The module under test, loaded from beside the test program by its file
// name, with every export resolved by its plain name, as the host does it.
#pragma once

#include <cstdint>

#include "PlugInInterface.h"

// Returns the address of the export `name` of the loaded module, or null.
// The module stays loaded for the whole test run.
void* ModuleExport(const char* name);

template <typename Function>
Function ResolveExport(const char* name) {
  return reinterpret_cast<Function>(ModuleExport(name));
}

// The module's own exports, resolved once per call site.
struct ModuleExports {
  std::int32_t (*getPlugInInfo)(PlugInInfo*);
  std::int32_t (*getPlugInFiles)(Utf16Char*, std::int32_t);
  std::int32_t (*isFormat)(const std::uint8_t*, std::uint64_t, std::uint64_t);
  std::int32_t (*getFormatInfo)(const Utf16Char*, FormatInfo*);
  std::int32_t (*decodeFormat)(const Utf16Char*, const FormatInfo*, PixelBuffer*, Palette*);
  std::int32_t (*decodeFormatPreview)(...);
  std::int32_t (*encodeFormat)(const Utf16Char*, const FormatInfo*, const PixelBuffer*, const Palette*);
};

// Every export resolved; a missing one is null, and the test that needs it
// asserts that it is there.
const ModuleExports& Module();
