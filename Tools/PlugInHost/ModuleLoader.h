// Loads a codec plug-in the way the image application does: by the module's
// file path, and each function by its plain export name. With HostFiles, the
// only platform-specific part of the host and of the tests that drive a
// module.
#pragma once

#include <string>

// An opaque handle of a loaded module; null when loading failed.
using ModuleHandle = void*;

// Loads the module at `path` (UTF-16). A relative path is taken from the
// current folder, never searched for (a bare name would otherwise find the
// DLL beside the host first), and the module's own folder is where the
// system looks for the DLLs it needs. On failure returns null and puts the
// system's reason, in words, into `error`.
ModuleHandle LoadModule(const std::u16string& path, std::string& error);

// The address of the export named exactly `name`, or null.
void* FindExport(ModuleHandle module, const char* name);

void UnloadModule(ModuleHandle module);

// `path` made absolute against the current folder (unchanged if it is
// absolute already, or if the system cannot say).
std::u16string AbsolutePath(const std::u16string& path);

// The full path of the file the system loaded for `module`, or empty.
std::u16string LoadedModulePath(ModuleHandle module);

// The raw bytes of the module's version block (VS_VERSION_INFO) into
// `bytes`; false when it has none (as no native module has).
bool ModuleVersionBlock(ModuleHandle module, std::string& bytes);

// The path of `fileName` in the folder of the running executable: where the
// build puts the module beside the host and the tests.
std::u16string PathBesideExecutable(const std::u16string& fileName);

// The name of the module that this build produces: QEL_PNM.dll or QEL_PNM.so.
std::u16string NativeModuleFileName();
