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
  void* address = FindExport(module, name);
  if (address == nullptr) ADD_FAILURE() << "the module does not export " << name;
  return address;
}

const ModuleExports& Module() {
  static const ModuleExports exports = {
      ResolveExport<decltype(ModuleExports::getPlugInInfo)>("Dll_GetPlugInInfo"),
      ResolveExport<decltype(ModuleExports::getPlugInFiles)>("Dll_GetPlugInFiles"),
      ResolveExport<decltype(ModuleExports::isFormat)>("Dll_IsFormat"),
  };
  return exports;
}
