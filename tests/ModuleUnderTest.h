// The module under test, loaded from beside the test program by its file
// name, with every export resolved by its plain name, as the host does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "PlugInInterface.h"

// The module's own exports.
struct ModuleExports {
  std::int32_t (*getPlugInInfo)(PlugInInfo*);
  std::int32_t (*getPlugInFiles)(Utf16Char*, std::int32_t);
  std::int32_t (*isFormat)(const std::uint8_t*, std::uint64_t, std::uint64_t);
  std::int32_t (*getFormatInfo)(const Utf16Char*, FormatInfo*);
  std::int32_t (*decodeFormat)(const Utf16Char*, const FormatInfo*, PixelBuffer*, Palette*);
  std::int32_t (*decodeFormatPreview)(...);
  std::int32_t (*encodeFormat)(const Utf16Char*, const FormatInfo*, const PixelBuffer*, const Palette*);
};

// The module is loaded and its exports resolved once for the whole run; a
// missing export is null here.
const ModuleExports& Module();

// The fixture of every test that calls the module: it stops the test before
// its body, naming what is missing, when the module did not load or lacks an
// export, so that the bodies call `module` without checking it.
class ModuleTest : public testing::Test {
 protected:
  void SetUp() override;

  const ModuleExports& module = Module();
};
