#include "ModuleUnderTest.h"

#include <gtest/gtest.h>

#include <string>

#include "ModuleLoader.h"

void* ModuleExport(const char* name) {
  static ModuleHandle module = [] {
    std::string error;
    ModuleHandle handle = LoadModule(PathBesideExecutable(NativeModuleFileName()), error);
    if (handle == nullptr) ADD_FAILURE() << "cannot load the module: " << error;
    return handle;
  }();
  if (module == nullptr) return nullptr;
  return FindExport(module, name);
}

const ModuleExports& Module() {
  static const ModuleExports exports = {
      ResolveExport<decltype(ModuleExports::getPlugInInfo)>("Dll_GetPlugInInfo"),
      ResolveExport<decltype(ModuleExports::getPlugInFiles)>("Dll_GetPlugInFiles"),
      ResolveExport<decltype(ModuleExports::isFormat)>("Dll_IsFormat"),
      ResolveExport<decltype(ModuleExports::getFormatInfo)>("Dll_GetFormatInfo"),
      ResolveExport<decltype(ModuleExports::decodeFormat)>("Dll_DecodeFormat"),
      ResolveExport<decltype(ModuleExports::decodeFormatPreview)>("Dll_DecodeFormatPreview"),
      ResolveExport<decltype(ModuleExports::encodeFormat)>("Dll_EncodeFormat"),
  };
  return exports;
}
