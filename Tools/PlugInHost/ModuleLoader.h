// Loads a codec plug-in the way the image application does: by the module's
// file path, and each function by its plain export name. The only
// platform-specific part of the host and of the tests that drive a module.
#pragma once

#include <string>

// An opaque handle of a loaded module; null when loading failed.
using ModuleHandle = void*;

// Loads the module at `path` (UTF-16). On failure returns null and puts the
// system's reason into `error`.
ModuleHandle LoadModule(const std::u16string& path, std::string& error);

// The address of the export named exactly `name`, or null.
void* FindExport(ModuleHandle module, const char* name);

void UnloadModule(ModuleHandle module);

// The path of `fileName` in the folder of the running executable: where the
// build puts the module beside the host and the tests.
std::u16string PathBesideExecutable(const std::u16string& fileName);

// The name of the module that this build produces: QEL_PNM.dll or QEL_PNM.so.
std::u16string NativeModuleFileName();
